#pragma once
// Reading a small file that may hold a secret (a private key, the identity key file) from a path
// somebody else may have put anything at: only a regular file is read, opening never waits (a FIFO
// or a device would otherwise hang the reader for ever), and no more than the limit is read, however
// large the file is or grows while it is read.
#include <cstddef>
#include <filesystem>
#include <optional>

#include "util/error.hpp"
#include "util/secret.hpp"

namespace bc {

// The whole file in wiping storage; none when it holds more than `limit` bytes. Io errors: the
// operating system's text when it cannot be opened or read, "not a regular file" for anything else
// at the path (FIFO, socket, device, directory).
Result<std::optional<SecretBytes>> read_small_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace bc
