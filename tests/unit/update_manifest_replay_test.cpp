// Replays the seed corpus of the release-document fuzz target (fuzz/update_manifest.cpp, linked
// into this test) so every ordinary test run exercises it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

TEST(UpdateManifestFuzzReplay, EverySeedRunsClean) {
  const std::filesystem::path dir = std::filesystem::path(BC_SOURCE_DIR) / "fuzz" / "corpus" / "update_manifest";
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0) << entry.path();
    ++seeds;
  }
  EXPECT_GE(seeds, 10);
}
