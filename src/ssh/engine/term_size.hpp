#pragma once
// The size of a session's terminal in columns and rows, for the shell's pty request and its
// window changes. On its own so that the command table can read it without the engine.
#include <cstdint>

namespace bc::ssh {

struct TermSize {
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
};

}  // namespace bc::ssh
