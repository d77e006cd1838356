#pragma once
#include <cstddef>
#include <string_view>

namespace bc {

// A file compiled into the program by tools/embed.cpp.
struct EmbeddedFile {
  std::string_view path;      // relative to its source folder, '/'-separated
  std::string_view data;      // stored bytes (brotli-compressed for web assets)
  std::size_t original_size;  // size before compression
};

}  // namespace bc
