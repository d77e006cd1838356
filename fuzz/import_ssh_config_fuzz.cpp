// Fuzz target: OpenSSH client configuration text through the reader and the candidate builder
// (pasted text: no Include is followed), and the wildcard matcher on the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "import/ssh_config.hpp"
#include "import/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<bc::import::ssh_config::HostBlock> blocks;
  std::vector<std::string> warnings;
  bc::import::ssh_config::parse(text, std::nullopt, std::filesystem::path("/home/fuzz"), 0, blocks, warnings);
  (void)bc::import::ssh_config::candidates(blocks, std::filesystem::path("/home/fuzz"), warnings);
  const auto cut = text.find('\n');
  if (cut != std::string_view::npos) (void)bc::import::glob_match(text.substr(0, cut), text.substr(cut + 1));
  return 0;
}
