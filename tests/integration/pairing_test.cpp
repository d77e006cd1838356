// Pairing a second device over real QUIC on loopback: two whole programs (start-up, identity,
// database, peer node) with their own data directories. The new device types the code shown on
// the first, adopts its identity and syncs its Personal workspace; devices that must not adopt
// keep their database exactly as it was, and a failure inside the adoption's transaction leaves
// the old identity working with its data intact.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "db/peers.hpp"
#include "db/users.hpp"
#include "net/network.hpp"
#include "net/quic.hpp"
#include "net/settings.hpp"
#include "security/key_store.hpp"
#include "support/identity_app.hpp"
#include "util/runtime.hpp"
#include "vault/vault.hpp"

namespace bc::test {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Stands in for the system's keychain with a map from user id to key bytes. The Device holds it by
// shared pointer, so a test can count the entries while the program uses the same store. Each
// method takes the mutex for its whole body, so calls from different threads cannot interleave.
class MemoryKeyStore final : public security::KeyStore {
public:
  Status store_identity_key(std::string_view user_id, const SecretBytes& s) override {
    std::lock_guard lock(mu);
    // Storing again for the same user replaces the old bytes, so size() counts identities, not
    // writes.
    entries[std::string(user_id)] = std::string(s.view());
    return {};
  }
  Result<std::optional<SecretBytes>> load_identity_key(std::string_view user_id) override {
    std::lock_guard lock(mu);
    auto it = entries.find(std::string(user_id));
    // A missing key is a successful result holding an empty optional, not an error, so callers
    // have to check both levels.
    if (it == entries.end()) return std::optional<SecretBytes>();
    return std::optional<SecretBytes>(SecretBytes::from(it->second));
  }
  void delete_identity_key(std::string_view user_id) override {
    std::lock_guard lock(mu);
    entries.erase(std::string(user_id));
  }
  std::optional<SecretString> load_legacy_vault_key() override { return std::nullopt; }
  std::size_t size() {
    std::lock_guard lock(mu);
    return entries.size();
  }
  std::mutex mu;
  std::map<std::string, std::string> entries;
};

// One whole program with its own key store. The constructor must set the key store before
// app.start(), and only then does a database exist in which the user can be given the device's
// name. The helpers go through s() on each call instead of caching the state, so they also work
// after app.restart().
struct Device {
  explicit Device(const std::string& name) {
    app.key_store = keys;
    app.start();
    auto c = app.state->db.acquire();
    // There is no WHERE clause: every row of users gets the name, which suits a database that has
    // just been set up for one identity.
    EXPECT_TRUE(c && (*c)->run("UPDATE users SET display_name = ?", name));
  }
  AppState& s() { return *app.state; }
  template <class T>
  T run(asio::awaitable<T> task) {
    return s().runtime->block_on(std::move(task));
  }
  Result<json> call(std::string name, json args = json::object()) { return app.call(std::move(name), std::move(args)); }

  // Peer networking on, on loopback only, at a port of the system's choice.
  void online() {
    // Both the loopback flag and the stored setting have to be in place before net::start reads
    // them. A fatal assertion here ends only online(), not the test that called it.
    s().net->loopback_only = true;
    ASSERT_TRUE(db::users::set_app_setting(s().db, net::kSettingsKey, R"({"enabled":true,"port":0})"));
    ASSERT_TRUE(run(net::start(*s().net)));
    ASSERT_EQ(s().net->status().state, net::NetState::Online);
  }
  // Gives an empty string when no node is running, so a comparison fails instead of crashing.
  std::string node_id() {
    auto n = run(net::running_node(*s().net));
    return n ? n->endpoint->node_id() : std::string();
  }
  // Call this only while the node runs, because the result is dereferenced unchecked. The port has
  // to be asked of the live QUIC endpoint, since the setting holds 0.
  std::string address() {
    auto n = run(net::running_node(*s().net));
    auto quic = std::dynamic_pointer_cast<net::QuicEndpoint>(n->endpoint);
    return "127.0.0.1:" + std::to_string(*quic->port_v4());
  }
  // Needs an unlocked vault, as the keys are dereferenced unchecked. After a restart of a device
  // with a master password, unlock first.
  std::string user_id() { return (*s().vault->keys())->user_id(); }
  // First column of the first row. A query without rows gives an empty string, while one that
  // cannot be prepared also records a test failure.
  std::string text(std::string_view sql) {
    auto c = s().db.acquire();
    auto st = (*c)->prepare(sql);
    EXPECT_TRUE(st) << st.error().display();
    if (!st || !*st->step()) return {};
    return st->text(0);
  }
  std::int64_t number(std::string_view sql) {
    auto c = s().db.acquire();
    auto st = (*c)->prepare(sql);
    EXPECT_TRUE(st) << st.error().display();
    // -1 cannot be mistaken for a count, as COUNT(*) gives a row even for an empty table, with 0
    // in it.
    if (!st || !*st->step()) return -1;
    return st->int64(0);
  }
  // Every row of the tables an adoption may touch, as text.
  std::string snapshot() {
    // Each query folds one table into a single line, so two snapshots can be compared as plain
    // strings. The inner ORDER BY keeps the text stable between calls, and operations_log is taken
    // in rowid order, so a reordered log would show as well. For the outbox only the number of
    // rows is compared.
    std::string out;
    for (
        const char* sql : {
            "SELECT group_concat(user_id || display_name, ';') FROM (SELECT * FROM users ORDER BY user_id)",
            "SELECT group_concat(team_id || name || is_deleted, ';') FROM (SELECT * FROM teams ORDER BY team_id)",
            "SELECT group_concat(team_id || key_version || recipient_user_id || hex(wrapped_key), ';') "
            "FROM (SELECT * FROM team_keys ORDER BY team_id, key_version, recipient_user_id)",
            "SELECT group_concat(op_id, ';') FROM (SELECT op_id FROM operations_log ORDER BY rowid)",
            "SELECT group_concat(id || team_id || name || host, ';') FROM (SELECT * FROM connections ORDER BY id)",
            "SELECT group_concat(id || team_id || hex(encrypted_secret), ';') FROM (SELECT * FROM credentials ORDER BY id)",
            "SELECT group_concat(id || team_id, ';') FROM (SELECT * FROM tags ORDER BY id)",
            "SELECT group_concat(key || '=' || value, ';') FROM (SELECT * FROM app_settings WHERE key LIKE 'identity.%' "
            "ORDER BY key)",
            "SELECT COUNT(*) FROM oplog_outbox",
        }) {
      auto c = s().db.acquire();
      auto st = (*c)->prepare(sql);
      EXPECT_TRUE(st) << st.error().display();
      // group_concat over no rows gives NULL, which becomes "-", so an empty table still has its
      // own line and the lines after it keep their place.
      if (st && *st->step()) out += (st->is_null(0) ? std::string("-") : st->text(0)) + "\n";
    }
    return out;
  }
  std::string add_connection(const std::string& name) {
    auto r =
        call("create_connection", {{"input", {{"name", name}, {"host", name + ".example"}, {"username", "root"}}}});
    EXPECT_TRUE(r) << r.error().display();
    return r ? (*r)["id"].get<std::string>() : std::string();
  }
  std::string add_password(const std::string& name, const std::string& password) {
    auto r =
        call("create_credential",
             {{"input", {{"name", name}, {"credType", "PASSWORD"}, {"username", "root"}, {"password", password}}}});
    EXPECT_TRUE(r) << r.error().display();
    return r ? (*r)["id"].get<std::string>() : std::string();
  }
  std::vector<std::string> connection_names() {
    std::vector<std::string> out;
    auto r = call("list_connections");
    EXPECT_TRUE(r) << r.error().display();
    if (r)
      for (const auto& c : *r) out.push_back(c["name"]);
    // Sorted so that expectations don't depend on the order in which local and synced rows
    // arrived.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared before app: it exists when the constructor hands it over, and it is destroyed after
  // the program that uses it.
  std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
  IdentityApp app;
};

// The code as a person might type it: lower case, blanks between the groups.
std::string typed(const json& shown) {
  std::string code = shown["code"];
  // "AB-7C", for instance, becomes "ab 7c". The cast to unsigned char matters because std::tolower
  // is undefined for negative values other than EOF.
  for (char& c : code) c = c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return code;
}

// A shows the code and B types it, so B is always the device whose identity changes. GoogleTest
// builds a new fixture for each test, so both devices start with fresh data.
class PairingTest : public ::testing::Test {
protected:
  void SetUp() override {
    a.online();
    b.online();
    // B knows where A listens, as after adding it by its address.
    ASSERT_TRUE(db::peers::add_manual(b.s().db, a.node_id(), {a.address()}));
  }
  json show_code() {
    auto shown = a.call("show_pairing_code");
    EXPECT_TRUE(shown) << shown.error().display();
    return shown ? *shown : json();
  }
  // Runs the command on B with no password field at all; the master password test builds its own
  // calls for that reason.
  Result<json> pair(const std::string& code, bool keep_data) {
    return b.call("pair_device", {{"nodeId", a.node_id()}, {"code", code}, {"keepData", keep_data}});
  }

  Device a{"Alice"};
  Device b{"Bob's laptop"};
};

TEST_F(PairingTest, TheRightCodePairsAndTheNewDeviceSyncsThePersonalWorkspace) {
  a.add_connection("alpha");
  b.add_connection("mine");
  const std::string secret_id = b.add_password("db", "s3cret");
  const std::string b_node_before = b.node_id();

  const json shown = show_code();
  // A wrong code is refused by B and costs one of A's tries.
  std::string wrong = typed(shown);
  // Picks a character that surely differs: a leading 7 becomes 8, and anything else becomes 7. The
  // length and grouping stay valid, so the code is refused for its value and not for its form.
  wrong[0] = wrong[0] == '7' ? '8' : '7';
  auto refused = pair(wrong, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "That code doesn't match the one on Alice. Check the code, and that you picked the device showing it.");
  // Four left after one wrong code means that A allows five. The same code is therefore still good
  // for the next attempt.
  EXPECT_EQ((*a.call("net_status"))["pairing"]["triesLeft"], 4);

  auto paired = pair(typed(shown), true);
  ASSERT_TRUE(paired) << paired.error().display();
  // The counts cover B's own data, "mine" and "db"; "alpha" on A is not among them. The dump is
  // compared as text, so the order of the fields counts too.
  EXPECT_EQ(paired->dump(), R"({"displayName":"Alice","connections":1,"credentials":1,"secretsLost":0})");

  // B is now Alice's device, unlocked and online under its new node id.
  EXPECT_EQ(b.user_id(), a.user_id());
  // The line above asks the vault in memory, this one the database, and both have to name the new
  // identity.
  EXPECT_EQ(b.text("SELECT value FROM app_settings WHERE key = 'identity.user_id'"), a.user_id());
  EXPECT_EQ(b.app.status(), R"({"state":"unlocked"})");
  EXPECT_EQ(b.s().net->status().state, net::NetState::Online);
  EXPECT_NE(b.node_id(), b_node_before);
  EXPECT_EQ(b.number("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(b.keys->size(), 1u) << "the old identity's keychain entry is gone";
  auto status = a.call("net_status");
  EXPECT_EQ((*status)["lastPaired"]["displayName"], "Bob's laptop");
  EXPECT_TRUE((*status)["pairing"].is_null()) << "a code is good for one grant";

  // B's own data moved with its secret re-sealed, and the Personal workspace syncs both ways.
  auto synced = b.call("sync_now");
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(b.connection_names(), (std::vector<std::string>{"alpha", "mine"}));
  EXPECT_EQ(b.call("reveal_credential", {{"id", secret_id}})->dump(), R"({"password":"s3cret"})");
  EXPECT_EQ(a.connection_names(), (std::vector<std::string>{"alpha", "mine"}));
  // Only B called sync_now, so a single run carried changes both ways. A can open the secret,
  // which shows it was sealed again for a key that A holds.
  EXPECT_EQ(a.call("reveal_credential", {{"id", secret_id}})->dump(), R"({"password":"s3cret"})");
}

// B never learnt where A listens: A added B by its address and contacted it, so B knows A only
// from that connection. Adopting restarts B's node, which forgets where A came from, and a later
// start of the program begins afresh; B still reaches A where the pairing reached it.
TEST_F(PairingTest, TheNewDeviceKeepsReachingADeviceItKnewOnlyFromItsContact) {
  // Undoes the manual entry made by SetUp, which would otherwise give B the address this test
  // needs it to lack.
  ASSERT_TRUE(db::peers::forget(b.s().db, a.node_id()));
  auto added = a.call("add_peer", {{"address", b.node_id() + "@" + b.address()}});
  ASSERT_TRUE(added) << added.error().display();
  // lastError tells whether the contact itself worked, and B can only have heard of A if it did.
  ASSERT_TRUE((*added)["lastError"].is_null()) << added->dump();
  auto heard = db::peers::get_peer(b.s().db, a.node_id());
  ASSERT_TRUE(heard && *heard) << "B recorded A's hello";
  // Confirms the starting point: with an address already stored, the checks after pairing would
  // prove nothing.
  EXPECT_EQ((*heard)->addresses, "[]");
  EXPECT_FALSE((*heard)->is_manual);

  a.add_connection("alpha");
  auto paired = pair(typed(show_code()), true);
  ASSERT_TRUE(paired) << paired.error().display();
  auto kept = db::peers::get_peer(b.s().db, a.node_id());
  ASSERT_TRUE(kept && *kept);
  EXPECT_TRUE((*kept)->is_manual) << "a device of B's own now, not pruned";
  EXPECT_EQ((*kept)->addresses, R"([")" + a.address() + R"("])");

  // True only when exactly one device was synced, without errors; A is the only one B knows. It
  // uses EXPECT because the fatal assertions cannot be used in a function that returns a value.
  const auto synced_with_a = [this] {
    auto synced = b.call("sync_now");
    EXPECT_TRUE(synced) << synced.error().display();
    return synced ? (*synced)["synced"].get<int>() == 1 && (*synced)["errors"].empty() : false;
  };
  EXPECT_TRUE(synced_with_a());
  EXPECT_EQ(b.connection_names(), std::vector<std::string>{"alpha"});

  // The whole program again, its node on a port picked afresh: B still finds A.
  b.app.restart();
  // A was not restarted, so its port, and with it the address B stored, still holds.
  b.online();
  // Created after the restart, so it can reach B only through a new connection and not from data B
  // already had.
  a.add_connection("beta");
  EXPECT_TRUE(synced_with_a());
  EXPECT_EQ(b.connection_names(), (std::vector<std::string>{"alpha", "beta"}));
}

TEST_F(PairingTest, WithoutKeepDataTheDevicesOwnDataIsDeleted) {
  a.add_connection("alpha");
  b.add_connection("mine");
  b.add_password("db", "s3cret");
  auto paired = pair(typed(show_code()), false);
  ASSERT_TRUE(paired) << paired.error().display();
  EXPECT_EQ(paired->dump(), R"({"displayName":"Alice","connections":0,"credentials":0,"secretsLost":0})");
  // These counts have to be read before sync_now, which brings "alpha" into the same table.
  EXPECT_EQ(b.number("SELECT COUNT(*) FROM connections"), 0);
  EXPECT_EQ(b.number("SELECT COUNT(*) FROM credentials"), 0);
  EXPECT_EQ(b.number("SELECT COUNT(*) FROM oplog_outbox"), 0);
  ASSERT_TRUE(b.call("sync_now"));
  EXPECT_EQ(b.connection_names(), std::vector<std::string>{"alpha"});
}

TEST_F(PairingTest, ADeviceInATeamIsRefusedWithItsDatabaseUnchanged) {
  b.add_connection("mine");
  ASSERT_TRUE(b.call("create_team", {{"name", "Ops"}, {"description", ""}}));
  // Taken after the team exists and before the attempt, so that the refusal is the only thing that
  // could make a difference.
  const std::string before = b.snapshot();
  const std::string user = b.user_id();

  auto refused = pair(typed(show_code()), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::validation("This device belongs to a team workspace, so it can't be paired"));
  EXPECT_EQ(b.snapshot(), before);
  EXPECT_EQ(b.user_id(), user);
  EXPECT_EQ(b.s().net->status().state, net::NetState::Online);
}

TEST_F(PairingTest, AFailureInsideTheSwitchLeavesTheOldIdentityWorking) {
  b.add_connection("mine");
  const std::string secret_id = b.add_password("db", "s3cret");
  {
    // The switch's last write inside its transaction fails.
    auto c = b.s().db.acquire();
    // ABORT undoes only the failing statement and leaves the transaction open, so the earlier
    // writes of the switch vanish only if the program rolls back. The unchanged snapshot below is
    // what proves that.
    ASSERT_TRUE((*c)->exec("CREATE TRIGGER fail_switch BEFORE UPDATE ON app_settings "
                           "WHEN NEW.key = 'identity.user_id' BEGIN SELECT RAISE(ABORT, 'injected failure'); END"));
  }
  const std::string before = b.snapshot();
  const std::string user = b.user_id();
  const std::string node = b.node_id();

  auto failed = pair(typed(show_code()), true);
  ASSERT_FALSE(failed);
  // Looks for the trigger's own text, so that an earlier refusal for some other reason cannot pass
  // as this failure.
  EXPECT_NE(failed.error().display().find("injected failure"), std::string::npos) << failed.error().display();
  {
    auto c = b.s().db.acquire();
    // Dropped before going on, so that the rest of the test runs against the ordinary schema.
    ASSERT_TRUE((*c)->exec("DROP TRIGGER fail_switch"));
  }
  EXPECT_EQ(b.snapshot(), before);
  EXPECT_EQ(b.user_id(), user);
  EXPECT_EQ(b.app.status(), R"({"state":"unlocked"})");
  EXPECT_EQ(b.s().net->status().state, net::NetState::Online);
  // The same node id means that the node runs with its old key again, not merely that some node is
  // online.
  EXPECT_EQ(b.node_id(), node);
  // The old identity still reads its secrets and signs new changes.
  EXPECT_EQ(b.call("reveal_credential", {{"id", secret_id}})->dump(), R"({"password":"s3cret"})");
  b.add_connection("after");
  EXPECT_EQ(b.number("SELECT COUNT(*) FROM oplog_outbox"), 0);
  // The highest rowid is the newest entry, so this reads the author of the change just made by
  // add_connection.
  EXPECT_EQ(b.text("SELECT author_user_id FROM operations_log ORDER BY rowid DESC LIMIT 1"), user);
  EXPECT_EQ(b.connection_names(), (std::vector<std::string>{"after", "mine"}));
  // A restart finds the same identity.
  b.app.restart();
  EXPECT_EQ(b.app.status(), R"({"state":"unlocked"})");
  EXPECT_EQ(b.user_id(), user);
}

TEST_F(PairingTest, AMasterPasswordDeviceNeedsItsPasswordAndKeepsItForTheNewIdentity) {
  ASSERT_TRUE(b.call("set_master_password", {{"password", "thirteen char"}}));
  // Guards the premise: the identity must now be kept under the password, or the refusals below
  // would test nothing.
  ASSERT_EQ(b.text("SELECT value FROM app_settings WHERE key = 'identity.storage'"), "password");
  const std::string user = b.user_id();

  const std::string code = typed(show_code());
  auto missing =
      b.call("pair_device", {{"nodeId", a.node_id()}, {"code", code}, {"keepData", true}, {"password", nullptr}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::validation("Enter this device's master password to pair it"));
  EXPECT_EQ(b.user_id(), user);

  // Both refusals compare the whole error and then the user id, so neither attempt may have begun
  // the switch.
  auto wrong =
      b.call("pair_device",
             {{"nodeId", a.node_id()}, {"code", typed(show_code())}, {"keepData", true}, {"password", "not the one"}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), AppError::validation("Wrong master password"));
  EXPECT_EQ(b.user_id(), user);

  auto paired = b.call(
      "pair_device",
      {{"nodeId", a.node_id()}, {"code", typed(show_code())}, {"keepData", true}, {"password", "thirteen char"}});
  ASSERT_TRUE(paired) << paired.error().display();
  EXPECT_EQ(b.user_id(), a.user_id());
  EXPECT_FALSE(std::filesystem::exists(b.app.dir.path() / ("identity.key." + a.user_id())))
      << "the staged key file was promoted";
  // After a restart the new identity opens with the same master password.
  b.app.restart();
  // Locked, where the devices without a master password come back unlocked: the adopted identity
  // took over B's way of storing its key. user_id() can be asked only after the unlock that
  // follows.
  EXPECT_EQ(b.app.status(), R"({"state":"locked"})");
  EXPECT_EQ(IdentityApp::text(b.app.call("unlock", {{"password", "thirteen char"}})), R"({"state":"unlocked"})");
  EXPECT_EQ(b.user_id(), a.user_id());
}

}  // namespace
}  // namespace bc::test
