// Modules are layers: a file under src/<module>/ includes only its own module and the modules
// below it. The order is kept here, one line per module, bottom to top; a new module gets its
// line where it belongs before anything may include it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kOrder = {
    "util",      // Result/AppError, bytes, clocks, runtime, notifier, page channels
    "sshkey",    // SSH wire encoding, public keys, certificates, OpenSSH private keys
    "vault",     // the sealing keys
    "db",        // SQLite layer and stores
    "oplog",     // the signed operation log
    "settings",  // user settings
    "net",       // peers and sync
    "state",     // AppState: the shared state every command and task gets
    "security",  // identity, unlock, key files
    "ssh",       // sessions, forwards, SFTP, transfers
    "updates",   // the updater's state
    "lib",       // start-up, exit, signing: the assembly of everything above
    "commands",  // the command table
    "shell",     // the window and the bridge
};

const fs::path kSrc = fs::path(BC_SOURCE_DIR) / "src";

int rank_of(const std::string& module) {
  auto it = std::find(kOrder.begin(), kOrder.end(), module);
  return it == kOrder.end() ? -1 : static_cast<int>(it - kOrder.begin());
}

bool is_source(const fs::path& p) { return p.extension() == ".cpp" || p.extension() == ".hpp"; }

TEST(Layering, EveryModuleHasItsLineInTheOrder) {
  for (const auto& entry : fs::directory_iterator(kSrc)) {
    if (!entry.is_directory()) continue;
    const std::string module = entry.path().filename().string();
    EXPECT_NE(rank_of(module), -1) << "src/" << module << " has no line in the layer order";
  }
  for (const auto& module : kOrder) EXPECT_TRUE(fs::is_directory(kSrc / module)) << "no src/" << module;
}

TEST(Layering, NoIncludePointsUp) {
  const std::regex include(R"(^\s*#\s*include\s*"([A-Za-z0-9_]+)/)");
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kSrc)) {
    if (!entry.is_regular_file() || !is_source(entry.path())) continue;
    const fs::path rel = fs::relative(entry.path(), kSrc);
    if (rel.begin() == rel.end() || std::next(rel.begin()) == rel.end()) continue;  // src/main.cpp: the program
    const std::string from = rel.begin()->string();
    const int from_rank = rank_of(from);
    if (from_rank < 0) continue;  // reported by the test above
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::string to = m[1].str();
      const int to_rank = rank_of(to);
      if (to_rank < 0) continue;  // not a module (a generated header, a library)
      EXPECT_LE(to_rank, from_rank) << "src/" << rel.generic_string() << ":" << number << ": " << from
                                    << " includes " << to << ", which sits above it: " << line;
    }
  }
  EXPECT_GT(files, 100) << "read too few sources under " << kSrc;
}

}  // namespace
