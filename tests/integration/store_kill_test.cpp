// Crash safety of the store: a writer process (tools/store_writer.cpp) that creates connections
// and signs the change log is killed with SIGKILL at random points, again and again on the same
// database. After every kill the file must reopen (raw SQLite and the program's own open),
// pass the integrity and foreign-key checks, hold every change the writer acknowledged, and
// every connection row must be recorded exactly once, in the outbox or in the signed log: a
// change is never half written. BC_KILL_TRIALS sets the number of trials (20 by default; 100
// for the long run) and BC_KILL_SEED the random seed (printed, to replay a failure).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

struct Trial {
  std::vector<std::string> acked;
  std::size_t flushes = 0;
  bool exited_by_itself = false;
};

// Runs the writer and kills it after `delay`; returns what it acknowledged before the kill.
Trial run_and_kill(const std::string& db_path, const std::string& prefix, std::chrono::milliseconds delay) {
  Trial t;
  int out[2];
  if (::pipe(out) != 0) return t;
  const std::string writer = std::string(BC_BINARY_DIR) + "/tools/bc-store-writer";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(writer.c_str(), writer.c_str(), db_path.c_str(), prefix.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  const auto kill_at = std::chrono::steady_clock::now() + delay;
  bool killed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - std::chrono::steady_clock::now());
    if (!killed && left <= 0ms) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    pollfd p{out[0], POLLIN, 0};
    ::poll(&p, 1, killed ? 1000 : static_cast<int>(std::max<long long>(left.count(), 0)));
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    const auto n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  t.exited_by_itself = !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Each line is one write of a few bytes to a pipe: it arrives whole or not at all.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    if (nl == std::string::npos) break;
    const std::string line = text.substr(pos, nl - pos);
    if (line.starts_with("ack ")) t.acked.push_back(line.substr(4));
    if (line.starts_with("flushed ")) ++t.flushes;
    pos = nl + 1;
  }
  return t;
}

std::vector<std::string> column(sqlite3* db, const char* sql) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return out;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    const auto* v = sqlite3_column_text(st, 0);
    out.emplace_back(v ? reinterpret_cast<const char*>(v) : "NULL");
  }
  sqlite3_finalize(st);
  return out;
}

}  // namespace

TEST(StoreCrashSafety, SurvivesSigkillAtRandomPointsWithEveryAcknowledgedChange) {
  const char* trials_env = std::getenv("BC_KILL_TRIALS");
  const char* seed_env = std::getenv("BC_KILL_SEED");
  const int trials = trials_env ? std::atoi(trials_env) : 20;
  const unsigned seed = seed_env ? static_cast<unsigned>(std::strtoul(seed_env, nullptr, 10)) : std::random_device{}();
  std::printf("kill trials: %d, seed %u\n", trials, seed);
  std::mt19937 rng(seed);
  // Most kills land in the write loop; some during the open, the migrations and the first writes.
  std::uniform_int_distribution<int> delay_ms(0, 400);

  bc::test::TempDir dir;
  const std::string path = (dir.path() / "brindlecrest.db").string();
  std::set<std::string> acked;
  std::size_t flushes = 0;
  for (int i = 0; i < trials; ++i) {
    const int delay = i == 0 ? 5 : delay_ms(rng);
    auto t = run_and_kill(path, "t" + std::to_string(i), std::chrono::milliseconds(delay));
    ASSERT_FALSE(t.exited_by_itself) << "trial " << i << ": the writer stopped before it was killed";
    acked.insert(t.acked.begin(), t.acked.end());
    flushes += t.flushes;

    // Killed before the store was created: nothing can have been acknowledged.
    if (!std::filesystem::exists(path)) {
      EXPECT_TRUE(acked.empty()) << "trial " << i;
      continue;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << "trial " << i;
    EXPECT_EQ(column(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << "trial " << i;
    EXPECT_TRUE(column(db, "PRAGMA foreign_key_check").empty()) << "trial " << i;
    // Killed before the migrations committed: tables missing, and nothing acknowledged yet.
    const bool migrated = column(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
                                     "('connections', 'oplog_outbox', 'operations_log')")
                              .size() == 3;
    if (!migrated) EXPECT_TRUE(acked.empty()) << "trial " << i;
    if (migrated) {
      const auto ids = column(db, "SELECT id FROM connections WHERE name LIKE 't%-%' ORDER BY id");
      const std::set<std::string> rows(ids.begin(), ids.end());
      for (const auto& id : acked)
        EXPECT_TRUE(rows.contains(id)) << "trial " << i << ": acknowledged " << id << " lost";
      // Each connection's creation is recorded once: waiting in the outbox or signed in the log.
      const auto waiting = column(db, "SELECT record_id FROM oplog_outbox WHERE target_table = 'connections'");
      const auto signed_ = column(db, "SELECT record_id FROM operations_log WHERE target_table = 'connections' AND "
                                      "action = 'INSERT'");
      std::multiset<std::string> recorded(waiting.begin(), waiting.end());
      recorded.insert(signed_.begin(), signed_.end());
      for (const auto& id : rows) EXPECT_EQ(recorded.count(id), 1u) << "trial " << i << ": " << id;
      for (const auto& id : recorded) EXPECT_TRUE(rows.contains(id)) << "trial " << i << ": a record of no row " << id;
    }
    sqlite3_close(db);

    // The program's own open: quick check, migrations, seed rows.
    auto pool = bc::db::open(path);
    ASSERT_TRUE(pool) << "trial " << i << ": " << pool.error().display();
    pool->close();
  }
  std::printf("kill trials: %d, acknowledged changes: %zu, signings: %zu\n", trials, acked.size(), flushes);
  EXPECT_GT(acked.size(), 0u);
}
