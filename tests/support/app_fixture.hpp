#pragma once
// An application state over a fresh migrated database, with a runtime to run command tasks on, and
// a way to call commands through the real command table and wait for their answers.
//
//   class MyTest : public bc::test::AppTest {};
//   TEST_F(MyTest, X) { unlock(); auto r = call("list_tags", {}); ASSERT_TRUE(r) << r.error().display(); }
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "commands/dispatch.hpp"
#include "commands/table.hpp"
#include "support/db_fixture.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"
#include "util/ulid.hpp"
#include "vault/vault.hpp"

namespace bc::test {

using json = nlohmann::ordered_json;

class AppTest : public ::testing::Test {
protected:
  AppTest() {
    if (sodium_init() < 0) std::abort();
    state = std::make_shared<AppState>();
    state->db = db.pool;
    state->vault = vault::Vault::create();
    state->runtime = std::make_shared<Runtime>(4, 2);
    personal = db.personal_team_id();
    set_setting("identity.user_id", user_id);
  }
  ~AppTest() override { state->runtime->stop(); }

  // Starts one command through the command table; task commands run concurrently on the runtime.
  std::future<Result<json>> start(std::string name, json args = json::object()) {
    auto done = std::make_shared<std::promise<Result<json>>>();
    auto answer = done->get_future();
    commands::Call c;
    c.name = std::move(name);
    c.args = std::move(args);
    commands::dispatch(commands::CommandTable::instance(), state, std::move(c),
                       [done](Result<json> r) { done->set_value(std::move(r)); });
    return answer;
  }

  // Runs one command and waits for its answer.
  Result<json> call(std::string name, json args = json::object()) {
    return start(std::move(name), std::move(args)).get();
  }

  // The display text of a failed call ("" when it succeeded).
  static std::string error_text(const Result<json>& r) { return r ? std::string() : r.error().display(); }

  // Unlocks the vault with a fresh identity and gives the Personal workspace a vault key. The
  // device id is a valid clock node (letters and digits), so flushed operations carry clocks that
  // another device accepts.
  void unlock() {
    std::array<std::uint8_t, 64> secret{};
    randombytes_buf(secret.data(), secret.size());
    state->vault->unlock(vault::KeySet::from_secret(user_id, "DEVICE1", secret));
    give_key(personal);
  }

  void give_key(const std::string& team_id, std::uint32_t version = 1) {
    std::array<std::uint8_t, 32> key{};
    randombytes_buf(key.data(), key.size());
    ASSERT_TRUE(state->vault->insert_team_key(team_id, version, key));
  }

  // A live team in which the local user holds `role` ("ADMIN", "EDITOR", "READER"), or none.
  std::string add_team(std::string_view role) {
    const std::string id = new_ulid();
    auto c = db.conn();
    const auto now = now_ms();
    EXPECT_TRUE(c->run("INSERT INTO teams (team_id, name, created_at, updated_at) VALUES (?, ?, ?, ?)", id,
                       "Team " + id, now, now));
    if (!role.empty()) {
      std::array<std::uint8_t, 32> k{};
      EXPECT_TRUE(c->run("INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, "
                         "x25519_pubkey, created_at, updated_at) VALUES (?, ?, 'Me', ?, ?, ?, ?, ?)",
                         id, user_id, role, std::vector<std::uint8_t>(k.begin(), k.end()),
                         std::vector<std::uint8_t>(k.begin(), k.end()), now, now));
    }
    return id;
  }

  void set_setting(std::string_view key, std::string_view value) {
    auto c = db.conn();
    ASSERT_TRUE(c->run("INSERT INTO app_settings (key, value) VALUES (?, ?) "
                       "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                       key, value));
  }

  // Runs a statement on the test's own connection (fixture set-up and tampering).
  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    auto c = db.conn();
    auto r = c->run(sql, args...);
    ASSERT_TRUE(r) << r.error().display() << " in " << sql;
  }

  // A count from a query with bound parameters.
  template <class... A>
  std::int64_t count(std::string_view sql, const A&... args) {
    auto c = db.conn();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return -1;
    st->bind_all(args...);
    auto row = st->step();
    EXPECT_TRUE(row) << row.error().display();
    return row && *row ? st->int64(0) : 0;
  }

  template <class... A>
  std::string text(std::string_view sql, const A&... args) {
    auto c = db.conn();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return {};
    st->bind_all(args...);
    auto row = st->step();
    return row && *row ? st->text(0) : std::string();
  }

  TestDb db;
  std::shared_ptr<AppState> state;
  std::string personal;
  std::string user_id = "01HUSER0000000000000000000";
};

}  // namespace bc::test
