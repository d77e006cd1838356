#pragma once
// Change-log test helpers: a migrated database with a local identity (users row and the
// "identity.user_id" setting), an unlocked vault, deterministic key sets for other users, team ids
// with a founder digest, and hand-made signed operations stored as if a peer delivered them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "oplog/access.hpp"
#include "oplog/flush.hpp"
#include "oplog/op.hpp"
#include "support/db_fixture.hpp"
#include "util/hex.hpp"
#include "util/hlc.hpp"
#include "vault/vault.hpp"

namespace bc::test {

// A key set whose secret is 64 bytes of `seed`, with user and device ids derived from a name.
inline vault::KeySet make_keys(const std::string& name, std::uint8_t seed) {
  std::vector<std::uint8_t> secret(64, seed);
  return vault::KeySet::from_secret("U" + name, "D" + name, secret);
}

// A team id whose founder digest names `founder`'s signing key.
inline std::string team_id_for(const vault::KeySet& founder, const std::string& ulid = "01HZXTEAM00000000000000000") {
  return ulid + "." + oplog::access::founder_digest(founder.signing_public());
}

inline std::string hlc_text(std::uint64_t wall, const vault::KeySet& author, std::uint16_t counter = 0) {
  return oplog::Hlc{wall, counter, author.device_id()}.to_string();
}

// A signed operation of `author` at wall time `wall`.
inline oplog::Op make_op(const vault::KeySet& author, const std::string& op_id, const std::string& team_id,
                         const std::string& table, const std::string& record_id, const std::string& action,
                         const nlohmann::json& payload, std::uint64_t wall) {
  oplog::Op op;
  op.op_id = op_id;
  op.team_id = team_id;
  op.target_table = table;
  op.record_id = record_id;
  op.action = action;
  op.payload_json = payload.dump();
  op.hlc = hlc_text(wall, author);
  op.sign_with(author);
  return op;
}

// Payload of a member row as its admin writes it.
inline nlohmann::json member_payload(const vault::KeySet& member, const std::string& role, const std::string& by) {
  return {{"display_name", member.user_id()},
          {"role", role},
          {"ed25519_pubkey", hex_encode(member.signing_public())},
          {"x25519_pubkey", hex_encode(member.encryption_public())},
          {"added_by", by},
          {"created_at", 1},
          {"is_deleted", 0}};
}

class OplogTest : public ::testing::Test {
protected:
  OplogTest() : local(make_keys("LOCAL", 0x11)), vault(vault::Vault::create()) {
    auto c = db.conn();
    expect_ok(c->run("INSERT INTO app_settings (key, value) VALUES ('identity.user_id', ?)", local.user_id()));
    add_user(*c, local, "Local User");
    vault->unlock(make_keys("LOCAL", 0x11));
  }

  template <class R>
  static void expect_ok(const R& r) {
    if (!r) ADD_FAILURE() << r.error().display();
  }

  static void add_user(db::Connection& c, const vault::KeySet& k, const std::string& name) {
    expect_ok(c.run("INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at) "
                    "VALUES (?, ?, ?, ?, 1, 1)",
                    k.user_id(), name, std::span<const std::uint8_t>(k.signing_public()),
                    std::span<const std::uint8_t>(k.encryption_public())));
  }

  std::size_t flush() {
    auto n = oplog::flush_outbox(db.pool, *vault);
    if (!n) {
      ADD_FAILURE() << n.error().display();
      return 0;
    }
    return *n;
  }

  // Stores operations as a peer would deliver them (no checks), in the given order.
  void store(const std::vector<oplog::Op>& ops, db::Connection& c) {
    for (const auto& op : ops) expect_ok(oplog::insert_op(c, op, std::string("peer")));
  }

  // Every column of one row as text (blobs as hex), for byte-for-byte row comparisons.
  static std::string row_dump(db::Connection& c, const std::string& sql, const std::string& id) {
    auto st = c.prepare(sql);
    if (!st) return "prepare failed: " + st.error().display();
    st->bind(1, id);
    auto row = st->step();
    if (!row || !*row) return "<no row>";
    std::string out;
    for (int i = 0; i < st->columns(); ++i) {
      out += st->column_name(i) + "=";
      switch (sqlite3_column_type(st->raw(), i)) {
        case SQLITE_NULL: out += "NULL"; break;
        case SQLITE_BLOB: out += "x'" + hex_encode(st->blob(i)) + "'"; break;
        case SQLITE_INTEGER: out += std::to_string(st->int64(i)); break;
        default: out += "'" + st->text(i) + "'";
      }
      out += ";";
    }
    return out;
  }

  TestDb db;
  vault::KeySet local;
  std::shared_ptr<vault::Vault> vault;
};

}  // namespace bc::test
