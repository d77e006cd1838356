// Fuzz target: MobaXterm session-file text through its reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "import/mobaxterm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)bc::import::mobaxterm::parse(text, std::filesystem::path("/home/fuzz"));
  (void)bc::import::mobaxterm::parse(text, std::nullopt);
  return 0;
}
