#pragma once
// Replays a fuzz target's seed corpus (fuzz/corpus/<target>/) in the ordinary test build, so the
// parsers of outside bytes meet their corpora on every test run, not only under libFuzzer. Every
// prefix of every seed is fed as well: cut-off input is the commonest hostile shape.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bc::test {

using FuzzEntry = int (*)(const std::uint8_t*, std::size_t);

inline void replay_corpus(const std::string& target, FuzzEntry entry) {
  const std::filesystem::path dir = std::filesystem::path(BC_SOURCE_DIR) / "fuzz" / "corpus" / target;
  std::size_t seeds = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    ++seeds;
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
      // A copy of exactly n bytes: reading past it is caught by the sanitizer builds.
      const std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_EQ(entry(part.data(), part.size()), 0) << e.path() << " cut at " << n;
    }
  }
  EXPECT_GT(seeds, 0u) << "no seeds in " << dir;
}

}  // namespace bc::test
