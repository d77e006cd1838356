// Costs of the connection store on a real database file:
//   list_connections over 10,000 connections with 3 tags each (the store read, then with the JSON
//   answer built and written out as the bridge used to send it, and the answer text written
//   straight from the records beside that tree, as a ratio),
//   bulk tagging of 10,000 connections, copying 1,000 connections into a team, and renaming a
//   key across 1,000 tags.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "db/connection_types.hpp"
#include "db/connections.hpp"
#include "db/copy.hpp"
#include "db/tags.hpp"
#include "support/db_fixture.hpp"
#include "util/time.hpp"
#include "util/ulid.hpp"
#include "vault/vault.hpp"

namespace {

using namespace bc;

void check(const Status& s) {
  if (!s) {
    std::fprintf(stderr, "bench set-up failed: %s\n", s.error().display().c_str());
    std::abort();
  }
}

// `n` connections in `team`, each linked to `tags_each` of a pool of 50 tags.
std::vector<std::string> seed(test::TestDb& db, const std::string& team, int n, int tags_each) {
  std::vector<std::string> tag_ids, ids;
  auto conn = db.conn();
  auto tx = db::Transaction::begin(*conn, db::Transaction::Mode::Immediate);
  check(tx ? Status() : fail(tx.error()));
  const auto now = now_ms();
  for (int i = 0; i < 50; ++i) {
    tag_ids.push_back(new_ulid());
    check(conn->run("INSERT INTO tags (id, team_id, key, value, created_at, updated_at) VALUES (?, ?, 'k', ?, ?, ?)",
                    tag_ids.back(), team, "v" + std::to_string(i), now, now));
  }
  for (int i = 0; i < n; ++i) {
    ids.push_back(new_ulid());
    check(conn->run("INSERT INTO connections (id, team_id, name, host, port, username, notes, port_forwards, "
                    "created_at, updated_at) VALUES (?, ?, ?, ?, 22, 'root', '', ?, ?, ?)",
                    ids.back(), team, "server-" + std::to_string(i * 7919 % n), "10.0." + std::to_string(i % 250),
                    i % 10 == 0 ? R"([{"kind":"local","bindHost":"","bindPort":8080,"destHost":"web","destPort":80}])"
                                : "[]",
                    now, now));
    for (int t = 0; t < tags_each; ++t)
      check(conn->run("INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES (?, ?, ?, ?)",
                      ids.back(), tag_ids[(i + t * 17) % 50], team, now));
  }
  check(conn->run("DELETE FROM oplog_outbox"));
  check(tx->commit());
  return ids;
}

std::string add_team(test::TestDb& db) {
  const std::string id = new_ulid();
  auto conn = db.conn();
  check(conn->run("INSERT INTO teams (team_id, name, created_at, updated_at) VALUES (?, 'Team', 1, 1)", id));
  check(conn->run("INSERT INTO app_settings (key, value) VALUES ('identity.user_id', 'me')"));
  const std::vector<std::uint8_t> key(32, 1);
  check(conn->run("INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, "
                  "created_at, updated_at) VALUES (?, 'me', 'Me', 'EDITOR', ?, ?, 1, 1)",
                  id, key, key));
  return id;
}

void BM_ListConnections(benchmark::State& state) {
  test::TestDb db;
  seed(db, db.personal_team_id(), 10'000, 3);
  for (auto _ : state) {
    auto list = db::connections::list_connections(db.pool, std::nullopt);
    benchmark::DoNotOptimize(list);
    if (!list || list->size() != 10'000) std::abort();
  }
}
BENCHMARK(BM_ListConnections)->Unit(benchmark::kMillisecond);

// As the command answers: the list and its JSON array (the command's result) ...
void BM_ListConnectionsJson(benchmark::State& state) {
  test::TestDb db;
  seed(db, db.personal_team_id(), 10'000, 3);
  for (auto _ : state) {
    auto list = db::connections::list_connections(db.pool, std::nullopt);
    db::json out = db::json::array();
    auto& arr = out.get_ref<db::json::array_t&>();
    arr.reserve(list->size());
    for (auto& c : *list) arr.push_back(db::connections::to_json(std::move(c)));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ListConnectionsJson)->Unit(benchmark::kMillisecond);

// ... and the text the bridge sends to the page.
void BM_ListConnectionsJsonText(benchmark::State& state) {
  test::TestDb db;
  seed(db, db.personal_team_id(), 10'000, 3);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto list = db::connections::list_connections(db.pool, std::nullopt);
    db::json out = db::json::array();
    auto& arr = out.get_ref<db::json::array_t&>();
    arr.reserve(list->size());
    for (auto& c : *list) arr.push_back(db::connections::to_json(std::move(c)));
    auto text = out.dump(-1, ' ', false, db::json::error_handler_t::replace);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListConnectionsJsonText)->Unit(benchmark::kMillisecond);

// The answer text as the command writes it (JsonWriter) against the tree and its dump, taking
// turns over the same records: the ratio is the writer's time over the tree's.
void BM_ListConnectionsWriterVsTree(benchmark::State& state) {
  test::TestDb db;
  seed(db, db.personal_team_id(), 10'000, 3);
  auto list = db::connections::list_connections(db.pool, std::nullopt);
  if (!list) std::abort();
  double tree_s = 0, writer_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    db::json out = db::json::array();
    auto& arr = out.get_ref<db::json::array_t&>();
    arr.reserve(list->size());
    for (const auto& c : *list) arr.push_back(db::connections::to_json(c));
    auto tree_text = out.dump(-1, ' ', false, db::json::error_handler_t::replace);
    auto t1 = std::chrono::steady_clock::now();
    auto text = json_array_text(*list);
    auto t2 = std::chrono::steady_clock::now();
    if (text != tree_text) std::abort();
    tree_s += std::chrono::duration<double>(t1 - t0).count();
    writer_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["tree_ms"] = tree_s / n * 1e3;
  state.counters["writer_ms"] = writer_s / n * 1e3;
  state.counters["writer_to_tree"] = writer_s / tree_s;
}
BENCHMARK(BM_ListConnectionsWriterVsTree)->Unit(benchmark::kMillisecond);

void BM_BulkTag10k(benchmark::State& state) {
  test::TestDb db;
  const auto team = db.personal_team_id();
  auto ids = seed(db, team, 10'000, 0);
  std::vector<std::string> previous;
  int round = 0;
  for (auto _ : state) {
    // Each round links three tags new to every connection and unlinks one linked the round before.
    state.PauseTiming();
    std::vector<std::string> add;
    for (int i = 0; i < 3; ++i) {
      auto t = db::tags::create_tag(db.pool, {std::nullopt, "bulk", std::to_string(round * 3 + i), std::nullopt});
      add.push_back(t->id);
    }
    std::vector<std::string> remove;
    if (!previous.empty()) remove.push_back(previous[0]);
    check(db.conn()->run("DELETE FROM oplog_outbox"));  // the command's signing step empties it
    state.ResumeTiming();
    check(db::tags::bulk_tag_connections(db.pool, ids, add, remove));
    previous = add;
    ++round;
  }
}
BENCHMARK(BM_BulkTag10k)->Unit(benchmark::kMillisecond);

void BM_Copy1000(benchmark::State& state) {
  test::TestDb db;
  const auto team = add_team(db);
  auto ids = seed(db, db.personal_team_id(), 1'000, 2);
  auto vault = vault::Vault::create();
  for (auto _ : state) {
    auto r = db::copy::copy_connections(db.pool, vault, ids, team);
    if (!r || r->connections != 1'000) std::abort();
    state.PauseTiming();
    check(db.conn()->run("DELETE FROM oplog_outbox"));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Copy1000)->Unit(benchmark::kMillisecond);

void BM_RenameKey1000(benchmark::State& state) {
  test::TestDb db;
  const auto team = db.personal_team_id();
  {
    auto conn = db.conn();
    auto tx = db::Transaction::begin(*conn, db::Transaction::Mode::Immediate);
    for (int i = 0; i < 1'000; ++i)
      check(
          conn->run("INSERT INTO tags (id, team_id, key, value, created_at, updated_at) VALUES (?, ?, 'env', ?, 1, 1)",
                    new_ulid(), team, "v" + std::to_string(i)));
    check(tx->commit());
  }
  bool flip = false;
  for (auto _ : state) {
    check(db::tags::rename_tag_key(db.pool, std::nullopt, flip ? "stage" : "env", flip ? "env" : "stage"));
    flip = !flip;
    state.PauseTiming();
    check(db.conn()->run("DELETE FROM oplog_outbox"));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RenameKey1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
