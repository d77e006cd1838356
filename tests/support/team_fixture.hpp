#pragma once
// Teams through the command table on a real database and vault: an unlocked local identity with
// its users row, teams founded with create_team, and other people added the way an invite adds
// them (an invite made with a share address standing in for the peer node, redeemed for them).
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "membership/invites.hpp"
#include "membership/redeem.hpp"
#include "support/app_fixture.hpp"
#include "support/oplog_fixture.hpp"
#include "util/hex.hpp"

namespace bc::test {

// The share address an invite carries while no peer node runs in tests.
inline const std::optional<std::string> kTestShareAddress =
    "6b1f9c2a4e7d3b5a8c0e1f2d3c4b5a69788796a5b4c3d2e1f0a9b8c7d6e5f4a3@127.0.0.1:47474";

// What a peer's device certificate says of its user.
inline membership::InvitePeer peer_of(const vault::KeySet& keys, std::string display_name) {
  return {keys.user_id(), std::move(display_name), hex_encode(keys.signing_public()),
          hex_encode(keys.encryption_public())};
}

// The secret of an invite link.
inline std::string link_secret(const std::string& token) {
  const auto at = token.find("&secret=");
  return at == std::string::npos ? std::string() : token.substr(at + 8, 32);
}

class TeamTest : public AppTest {
protected:
  void SetUp() override {
    // A device id of the real form: clocks stamped with it read back as clocks.
    std::array<std::uint8_t, 64> secret{};
    randombytes_buf(secret.data(), secret.size());
    state->vault->unlock(vault::KeySet::from_secret(user_id, new_ulid(), secret));
    give_key(personal);
    me = *state->vault->keys();
    exec("INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at) "
         "VALUES (?, 'Me', ?, ?, 1, 1)",
         user_id, std::span<const std::uint8_t>(me->signing_public()),
         std::span<const std::uint8_t>(me->encryption_public()));
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return state->runtime->block_on(std::move(task));
  }

  // A new team with the local user as its admin.
  std::string found_team(const std::string& name = "Ops") {
    auto r = call("create_team", {{"name", name}, {"description", ""}});
    EXPECT_TRUE(r) << error_text(r);
    return r ? (*r)["teamId"].get<std::string>() : std::string();
  }

  // An invite of the team made through the store, as if peer networking were on.
  membership::CreatedInvite invite(const std::string& team, db::teams::Role role, std::int64_t hours = 24) {
    auto created = membership::create_invite(db.pool, *state->vault, kTestShareAddress, team, role, hours);
    EXPECT_TRUE(created) << created.error().display();
    return created ? std::move(*created) : membership::CreatedInvite{};
  }

  Result<membership::RedeemAnswer> redeem(const membership::InvitePeer& peer, membership::JoinRequest request) {
    return run(membership::redeem_invite(db.pool, state->vault, peer, std::move(request)));
  }

  // The peer's user added to the team by redeeming a fresh invite for it.
  void add_member(const std::string& team, const vault::KeySet& keys, const std::string& name,
                  db::teams::Role role = db::teams::Role::Editor) {
    const auto created = invite(team, role);
    auto answer = redeem(peer_of(keys, name), {team, created.invite.id, link_secret(created.token)});
    ASSERT_TRUE(answer) << answer.error().display();
    ASSERT_TRUE(std::holds_alternative<membership::Joined>(*answer)) << std::get<membership::Refused>(*answer).message;
  }

  std::shared_ptr<const vault::KeySet> me;
};

}  // namespace bc::test
