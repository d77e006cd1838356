// Modules are layers: a file under src/<module>/ includes only its own module and the modules
// below it. The order is kept here, one line per module, bottom to top; a new module gets its
// line where it belongs before anything may include it. The folders of src/ssh are layers of
// the same kind, with an order of their own.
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
    "util",        // Result/AppError, bytes, clocks, runtime, notifier, page channels
    "sshkey",      // SSH wire encoding, public keys, certificates, OpenSSH private keys
    "vault",       // the sealing keys
    "db",          // SQLite layer and stores
    "oplog",       // the signed operation log
    "membership",  // team vault keys and their maintenance; applying remote operations
    "settings",    // user settings
    "net",         // peers and sync
    "relay",       // the relay server that forwards nodes' datagrams
    "state",       // AppState: the shared state every command and task gets
    "security",    // identity, unlock, key files
    "ssh",         // sessions, forwards, SFTP, transfers
    "import",      // import readers (OpenSSH configuration, MobaXterm, export file), preview, apply, export
    "updates",     // the updater's state
    "lib",         // start-up, exit, signing: the assembly of everything above
    "commands",    // the command table
    "shell",       // the window and the bridge
};

// Inside src/ssh: the session thread's side (engine) sits below the application side that drives
// it from the runtime (session); both use the SFTP client and the forwards beneath them, and the
// session side also runs the transfers.
const std::vector<std::string> kSshOrder = {
    "sftp",      // the SFTP client: the protocol state machine and its awaitable facade
    "forward",   // the forward list, its start and stop, SOCKS5
    "transfer",  // file transfers over the SFTP client
    "engine",    // the session thread: event loop, engine, authentication, channels
    "session",   // the runtime side: registry, hooks, hops, host keys, forward and SFTP slots
};

const fs::path kSrc = fs::path(BC_SOURCE_DIR) / "src";

int rank_in(const std::vector<std::string>& order, const std::string& name) {
  auto it = std::find(order.begin(), order.end(), name);
  return it == order.end() ? -1 : static_cast<int>(it - order.begin());
}

bool is_source(const fs::path& p) { return p.extension() == ".cpp" || p.extension() == ".hpp"; }

// Every folder of `dir` has its line in `order`, and every line its folder.
void expect_every_folder_listed(const fs::path& dir, const std::vector<std::string>& order) {
  const std::string shown = fs::relative(dir, kSrc.parent_path()).generic_string();
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_directory()) continue;
    const std::string folder = entry.path().filename().string();
    EXPECT_NE(rank_in(order, folder), -1) << shown << "/" << folder << " has no line in the layer order";
  }
  for (const auto& folder : order) EXPECT_TRUE(fs::is_directory(dir / folder)) << "no " << shown << "/" << folder;
}

// Reads the sources in the folders of `dir`: an include whose first captured part names a folder
// of `order` must not name one above the file's own. Returns how many files were read.
int expect_no_include_points_up(const fs::path& dir, const std::vector<std::string>& order, const std::regex& include) {
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || !is_source(entry.path())) continue;
    const fs::path rel = fs::relative(entry.path(), dir);
    if (rel.begin() == rel.end() || std::next(rel.begin()) == rel.end()) continue;  // not in a folder
    const std::string from = rel.begin()->string();
    const int from_rank = rank_in(order, from);
    if (from_rank < 0) continue;  // reported by expect_every_folder_listed
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::string to = m[1].str();
      const int to_rank = rank_in(order, to);
      if (to_rank < 0) continue;  // not a layer (a generated header, a library)
      EXPECT_LE(to_rank, from_rank) << fs::relative(entry.path(), kSrc.parent_path()).generic_string() << ":" << number
                                    << ": " << from << " includes " << to << ", which sits above it: " << line;
    }
  }
  return files;
}

TEST(Layering, EveryModuleHasItsLineInTheOrder) { expect_every_folder_listed(kSrc, kOrder); }

TEST(Layering, NoIncludePointsUp) {
  // src/main.cpp, the program, sits in no module.
  const std::regex include(R"(^\s*#\s*include\s*"([A-Za-z0-9_]+)/)");
  EXPECT_GT(expect_no_include_points_up(kSrc, kOrder, include), 100) << "read too few sources under " << kSrc;
}

TEST(Layering, EverySshFileSitsInAFolderWithItsLineInTheOrder) {
  const fs::path ssh = kSrc / "ssh";
  expect_every_folder_listed(ssh, kSshOrder);
  for (const auto& entry : fs::directory_iterator(ssh))
    EXPECT_FALSE(entry.is_regular_file() && is_source(entry.path()))
        << "src/ssh/" << entry.path().filename().string() << " belongs in one of the folders of src/ssh";
}

TEST(Layering, NoIncludePointsUpInsideSsh) {
  const std::regex include(R"(^\s*#\s*include\s*"ssh/([A-Za-z0-9_]+)/)");
  EXPECT_GT(expect_no_include_points_up(kSrc / "ssh", kSshOrder, include), 30) << "read too few sources under src/ssh";
}

}  // namespace
