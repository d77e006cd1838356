// Fuzz target: the program's own export file through its reader, as the preview reads it (bytes
// that are not UTF-8 are replaced first, as a file read from disk would be).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "import/import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = bc::import::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)bc::import::read_source(bc::import::ImportSource::Json, text, std::nullopt, std::nullopt);
  return 0;
}
