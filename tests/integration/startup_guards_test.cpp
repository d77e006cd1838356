// Start-up against what a data directory may hold besides a healthy store: other starts at the same
// moment, a FIFO where the identity key file belongs, and an emptied database beside a key file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "db/db.hpp"
#include "db/users.hpp"
#include "lib/app.hpp"
#include "lib/config.hpp"
#include "security/identity/keychain.hpp"
#include "support/log_capture.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace bc::test {
namespace {

// Owned by BusEnvironment and non-null only between its SetUp and TearDown, so nothing may use it
// during static initialisation.
SessionBus* g_bus = nullptr;
class BusEnvironment : public ::testing::Environment {
public:
  void SetUp() override { g_bus = new SessionBus(/*with_keyring=*/true); }
  void TearDown() override {
    delete g_bus;
    g_bus = nullptr;
  }
};
// Registration has to happen before RUN_ALL_TESTS, which a namespace-scope initialiser ensures.
// GoogleTest takes ownership of the environment, so it must not be deleted here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

struct Run {
  // Exit code of the run, or -1 if it did not exit normally.
  int status;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts one headless run of the program per command line, all at once, and collects them.
// `bus` is the session bus they see ("" for none); a run that has not ended after a minute is
// killed (status 124), so a start that hangs fails the test instead of holding it.
std::vector<Run> invoke_together(const fs::path& data, const std::vector<std::string>& commands,
                                 const std::string& bus) {
  std::vector<FILE*> pipes;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // The shell parses this line, so each command brings its own quoting, as the JSON argument of
    // setup_identity does. Error output goes to err.0, err.1 and so on in the parent of `data`,
    // which must exist already; `data` itself need not.
    const std::string cmd =
        "env -u DISPLAY DBUS_SESSION_BUS_ADDRESS=" + (bus.empty() ? "unix:path=/nonexistent" : bus) +
        " timeout 60 " BC_BINARY_DIR "/tools/bc-invoke --data-dir " + data.string() + " " + commands[i] + " 2>" +
        data.parent_path().string() + "/err." + std::to_string(i);
    // popen returns without waiting for the command, so all runs are started before the first one
    // is read.
    pipes.push_back(popen(cmd.c_str(), "r"));
  }
  std::vector<Run> runs;
  for (std::size_t i = 0; i < pipes.size(); ++i) {
    std::string out;
    std::array<char, 4096> buf{};
    while (auto n = fread(buf.data(), 1, buf.size(), pipes[i])) out.append(buf.data(), n);
    // The pipe is read to its end first because pclose waits for the child, and a child blocked on
    // a full pipe would not finish.
    const int status = pclose(pipes[i]);
    runs.push_back(
        {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, slurp(data.parent_path() / ("err." + std::to_string(i)))});
  }
  return runs;
}

Run invoke(const fs::path& data, const std::string& command) { return invoke_together(data, {command}, "")[0]; }

// Gives -1 when the statement cannot be prepared, fails or yields no row. No COUNT(*) can equal
// that, so a failed query cannot pass for a result.
std::int64_t count(const db::Pool& pool, std::string_view sql) {
  auto c = pool.acquire();
  auto st = (*c)->prepare(sql);
  return st && st->step().value_or(false) ? st->int64(0) : -1;
}

}  // namespace

TEST(StartupGuards, StartsAtOnceOnAnEmptyDirectoryMakeOneStoreAndOneIdentity) {
  ASSERT_TRUE(g_bus && g_bus->ok());
  // How the starts interleave varies from run to run, so the race is repeated, each time in a
  // fresh directory.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const auto runs = invoke_together(data, std::vector<std::string>(6, "key_status"), g_bus->address());
    for (const auto& r : runs) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "{\"state\":\"unlocked\"}\n") << r.err;
    }
    // Opened only after every run has been collected, so the counts below see the final state.
    auto pool = db::open((data / config::kDatabaseFile).string());
    ASSERT_TRUE(pool) << pool.error().display();
    EXPECT_EQ(count(*pool, "SELECT COUNT(*) FROM _schema_migrations WHERE success = 1"), 9);
    EXPECT_EQ(count(*pool, "SELECT COUNT(*) FROM teams WHERE is_personal = 1"), 1);
    EXPECT_EQ(count(*pool, "SELECT COUNT(*) FROM users"), 1);
    auto user = db::users::get_app_setting(*pool, "identity.user_id");
    ASSERT_TRUE(user && *user);
    // The counts alone would miss a store that names one identity while the keychain holds only
    // another's key. Loading by the stored user id shows that the two belong together.
    auto kept = security::OsKeychain(std::string(config::kAppIdentifier)).load_identity_key(**user);
    EXPECT_TRUE(kept && *kept);
    pool->close();
  }
}

TEST(StartupGuards, AFifoAsTheIdentityKeyFileEndsInAnErrorNotAHang) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  // No keychain: set-up keeps the identity in the key file.
  ASSERT_EQ(invoke(data, "setup_identity '{\"password\":null}'").out, "{\"state\":\"unlocked\"}\n");
  // mkfifo fails if the path already exists, so the real key file has to go first.
  fs::remove(data / "identity.key");
  ASSERT_EQ(::mkfifo((data / "identity.key").c_str(), 0600), 0);

  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes. A hang
  // would show here as status 124 with no output.
  const auto r = invoke(data, "key_status");
  // The failure is reported in the JSON on standard output, so the exit code is still 0.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"state\":\"error\",\"message\":\"io error: not a regular file\"}\n") << r.err;
}

TEST(StartupGuards, AnEmptiedStoreBesideAKeyFileIsRefusedAndLeftAsItIs) {
  struct Case {
    const char* name;
    bool key_file;
    bool refused;
  };
  // The second case is the control: the same zero-length database without a key file must start
  // normally.
  const Case cases[] = {{"beside a key file", true, true}, {"alone: a first launch", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db_path = dir.path() / config::kDatabaseFile;
    // SQLite takes a zero-length file for a new database, so opening it would not by itself reveal
    // that the contents are gone.
    std::ofstream(db_path).close();
    if (c.key_file) std::ofstream(dir.path() / "identity.key") << "{\"protection\":\"none\"}";

    // Must exist before setup runs, or the error line checked below would not be captured.
    LogCapture log;
    app::SetupOptions o;
    o.data_dir = dir.path();
    o.start_network = false;
    o.io_threads = 1;
    o.blocking_threads = 1;
    auto state = app::setup(std::move(o));
    if (!c.refused) {
      ASSERT_TRUE(state) << state.error().display();
      // Shut down before the end of the iteration, when TempDir goes out of scope.
      app::shutdown(**state);
      continue;
    }
    ASSERT_FALSE(state);
    const std::string text = "database error: the database file " + db_path.string() +
                             " is empty, but identity.key beside it belongs to an existing identity; both were "
                             "left as they are";
    EXPECT_EQ(state.error().display(), text);
    const auto errors = log.lines();
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        "brindlecrest_lib|error|could not open the database in " + dir.path().string() + ": " + text),
              errors.end());
    EXPECT_EQ(fs::file_size(db_path), 0u);
    EXPECT_EQ(slurp(dir.path() / "identity.key"), "{\"protection\":\"none\"}");
    // SQLite creates these side files in WAL mode; one left behind would mean the refused start
    // had changed the directory.
    EXPECT_FALSE(fs::exists(db_path.string() + "-wal"));
    EXPECT_FALSE(fs::exists(db_path.string() + "-shm"));
  }
}

}  // namespace bc::test
