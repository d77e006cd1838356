// Nodes syncing over the in-memory transport: joining a team by invite, a large log moved in
// pages, an interrupted sync resumed, a change relayed through a device, and the back-off.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "db/peers.hpp"
#include "db/teams.hpp"
#include "net/join.hpp"
#include "net/sync.hpp"
#include "support/net_nodes.hpp"
#include "support/net_wire.hpp"

namespace bc::test {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The helpers mix two failure styles. EXPECT in a helper that returns a value records the failure
// and carries on with an empty string, while ASSERT can only be used in one that returns void.
class PeerSyncTest : public NetTest {
protected:
  PeerSyncTest() {
    server_options.read_deadline = 5s;
    server_options.close_grace = 200ms;
  }

  // Returns the new team's id, or an empty string when the command fails. The error text is read
  // only on failure, because gtest evaluates the streamed message only then.
  std::string create_team(PeerNode& admin) {
    auto team = admin.call("create_team", {{"name", "Ops"}, {"description", ""}});
    EXPECT_TRUE(team) << team.error().display();
    return team ? (*team)["teamId"].get<std::string>() : std::string();
  }

  // Each call makes a new EDITOR invite and returns its token. Tests that need a second joiner
  // call it again, since one invite serves one joiner.
  std::string invite(PeerNode& admin, const std::string& team) {
    auto created = admin.call("create_invite", {{"teamId", team}, {"role", "EDITOR"}, {"hours", 24}});
    EXPECT_TRUE(created) << created.error().display();
    return created ? (*created)["token"].get<std::string>() : std::string();
  }

  // A failed ASSERT here returns from join only, not from the test that called it, so the test
  // goes on with a member that is not in the team.
  void join(PeerNode& admin, PeerNode& member, const std::string& team) {
    auto joined = member.call("join_team", {{"token", invite(admin, team)}});
    ASSERT_TRUE(joined) << joined.error().display();
    EXPECT_EQ((*joined)["teamId"], team);
  }

  // Runs the coroutine to its end and returns its outcome. `from` opens the exchange, but changes
  // move both ways: what `from` has written reaches `to` in the same call.
  Result<net::sync::DeviceOutcome> sync(PeerNode& from, const PeerNode& to) {
    return run(net::sync::sync_device(from.endpoint, from.ctx, to.node_id(), sync_options()));
  }
};

TEST_F(PeerSyncTest, JoinTeamByInviteEndToEnd) {
  auto a = node("Alice");
  auto b = node("Bob");
  const auto team = create_team(*a);
  // Made before B joins, so B can only open it if joining also hands over the key that older
  // records were encrypted with.
  auto secret =
      a->call("create_credential",
              {{"input", {{"teamId", team}, {"name", "db"}, {"credType", "PASSWORD"}, {"password", "s3cret!"}}}});
  ASSERT_TRUE(secret) << secret.error().display();

  const int events_before = *b->data_changed;
  const auto token = invite(*a, team);
  auto joined = b->call("join_team", {{"token", token}});
  ASSERT_TRUE(joined) << joined.error().display();
  EXPECT_EQ((*joined)["teamId"], team);
  EXPECT_EQ((*joined)["name"], "Ops");
  EXPECT_GT(*b->data_changed, events_before);

  // B holds the team's current key and opens the credential made on A.
  auto holds = db::teams::holds_current_key(b->db.pool, team, b->user_id());
  // Two separate checks: the result says whether the query ran, the value inside it whether the
  // key is held.
  ASSERT_TRUE(holds);
  EXPECT_TRUE(*holds);
  auto revealed = b->call("reveal_credential", {{"id", (*secret)["id"]}});
  ASSERT_TRUE(revealed) << revealed.error().display();
  // The whole reply is searched as text, so the check does not depend on which field carries the
  // password.
  EXPECT_NE(revealed->dump().find("s3cret!"), std::string::npos);

  // The inviting device is remembered as a manual peer with its identity; A knows B from its Hello.
  auto row = db::peers::get_peer(b->db.pool, a->node_id());
  // The lookup can fail, or succeed and find no row. Both are ruled out before the row is
  // dereferenced twice.
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->is_manual);
  EXPECT_EQ((*row)->user_id, a->user_id());
  EXPECT_EQ(a->count("SELECT COUNT(*) FROM peers WHERE user_id IS NOT NULL"), 1);

  // The invite is spent for anyone else, and a second device of A's user sees B's edit.
  auto c = node("Carol");
  auto used = c->call("join_team", {{"token", token}});
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().display(), "This invite was already used. Ask for a new one.");
  // This device never redeems an invite. It gets the team from the sync with A alone, as another
  // device of the same user.
  auto a2 = node("Alice", a.get());
  add_connections(*b, team, 1, "from-bob");
  // B must reach A first: A2 syncs only with A, so without this step there would be no edit from
  // Bob for it to receive.
  ASSERT_TRUE(sync(*b, *a));
  auto second = sync(*a2, *a);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(records(*a2, team), records(*b, team));
  // Equal records would also be found if both sides lacked the edit, so its presence is checked on
  // its own.
  EXPECT_NE(records(*a2, team).find("from-bob0"), std::string::npos);
}

TEST_F(PeerSyncTest, JoinRefusals) {
  auto a = node("Alice");
  auto b = node("Bob");
  const auto team = create_team(*a);
  const auto token = invite(*a, team);
  // One's own invite, on the device that made it.
  auto own = a->call("join_team", {{"token", token}});
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().display(), "That invite was made on this device");
  // A revoked invite: the inviting device's message reaches the user unchanged.
  const auto id = (*a->call("list_invites", {{"teamId", team}}))[0]["id"].get<std::string>();
  ASSERT_TRUE(a->call("revoke_invite", {{"id", id}}));
  auto revoked = b->call("join_team", {{"token", token}});
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().display(), "This invite was revoked. Ask for a new one.");
  // With the node off.
  b->state->net->node = nullptr;
  // A fresh invite, because the first one is revoked and would be refused for that reason instead.
  auto off = b->call("join_team", {{"token", invite(*a, team)}});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().display(), "Turn on peer networking first, so you can reach the team");
}

TEST_F(PeerSyncTest, TenThousandOperationsInPagesThenNothing) {
  auto a = node("Alice");
  auto b = node("Bob");
  const auto team = create_team(*a);
  join(*a, *b, team);
  // Written after the join, so the sync below has to carry all of them.
  add_connections(*a, team, 10'000);

  auto first = sync(*b, *a);
  ASSERT_TRUE(first) << first.error().display();
  // A lower bound, since the log may hold operations other than the connections.
  EXPECT_GE(first->received, 10'000u);
  EXPECT_EQ(records(*b, team), records(*a, team));
  // B's side has no filter while A's leaves out its personal workspace, so the counts match only
  // if B has no connections of its own and none arrived twice.
  EXPECT_EQ(b->count("SELECT COUNT(*) FROM connections"),
            a->count("SELECT COUNT(*) FROM connections WHERE team_id IN "
                     "(SELECT team_id FROM teams WHERE is_personal = 0)"));

  auto again = sync(*b, *a);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->received, 0u);
  EXPECT_EQ(again->sent, 0u);
  // A workspace with nothing to move in either direction still counts as synced.
  EXPECT_EQ(again->synced_teams, std::vector<std::string>{team});
}

TEST_F(PeerSyncTest, InterruptedPullResumesWithoutDuplicates) {
  auto a = node("Alice");
  auto b = node("Bob");
  const auto team = create_team(*a);
  join(*a, *b, team);
  add_connections(*a, team, 2'000);
  // Taken after the join, which leaves operations of its own in the log. Later counts subtract
  // this, so they show only what the two pulls stored.
  const auto before = b->count("SELECT COUNT(*) FROM operations_log");
  const auto pulled_before = (*db::peers::cursors(b->db.pool, a->node_id(), team)).first;

  // Exchange 1 is the Hello; 2 and 3 bring pages; the answer of 4 is lost mid-way.
  auto breaking = std::make_shared<BreakingEndpoint>(b->endpoint, 4);
  auto cut = run(net::sync::sync_device(breaking, b->ctx, a->node_id(), sync_options()));
  ASSERT_FALSE(cut);
  // The two pages that arrived whole hold 1000 operations together; the broken answer adds none.
  EXPECT_EQ(breaking->counters().ops_received, 1000);
  EXPECT_EQ(b->count("SELECT COUNT(*) FROM operations_log") - before, 1000);
  // The pull cursor moved along with the stored pages although the sync as a whole failed. This is
  // what lets the next pull start after them.
  EXPECT_GT((*db::peers::cursors(b->db.pool, a->node_id(), team)).first, pulled_before);

  // With 0 no exchange is cut off, and the wrapper serves only to count.
  auto counting = std::make_shared<BreakingEndpoint>(b->endpoint, 0);
  auto resumed = run(net::sync::sync_device(counting, b->ctx, a->node_id(), sync_options()));
  ASSERT_TRUE(resumed) << resumed.error().display();
  // Only what had not arrived was sent again: every operation received was a new one.
  EXPECT_GE(counting->counters().ops_received, 1000);
  // An operation sent twice would be counted twice but stored once, making the left side larger
  // than the growth of the log.
  EXPECT_EQ(breaking->counters().ops_received + counting->counters().ops_received,
            b->count("SELECT COUNT(*) FROM operations_log") - before);
  EXPECT_EQ(records(*b, team), records(*a, team));
}

TEST_F(PeerSyncTest, AChangeTravelsOnThroughADevice) {
  auto a = node("Alice");
  auto b = node("Bob");
  auto c = node("Carol");
  const auto team = create_team(*a);
  join(*a, *b, team);
  join(*a, *c, team);
  // B learns of C as a member from A, then C introduces itself to B. A and C never sync.
  ASSERT_TRUE(sync(*b, *a));
  ASSERT_TRUE(sync(*c, *b));
  // Written after both syncs, so neither B nor C has it when the round starts.
  add_connections(*a, team, 1, "relayed");
  while (b->ctx->sync->trigger.has_permit()) run(b->ctx->sync->trigger.wait());

  auto round = run(net::sync::run_round(b->endpoint, b->ctx, false, sync_options()));
  EXPECT_EQ(round.peers, 2u) << round.to_json().dump();
  EXPECT_TRUE(round.errors.empty()) << round.to_json().dump();
  EXPECT_GE(round.pulled, 1u);
  // Received from one of two devices: another round is due.
  EXPECT_TRUE(b->ctx->sync->trigger.has_permit());
  // The first round may have dealt with C before A's change was in. This one passes on what B
  // received, and B is the only way it can reach C.
  auto next = run(net::sync::run_round(b->endpoint, b->ctx, false, sync_options()));
  EXPECT_TRUE(next.errors.empty()) << next.to_json().dump();
  EXPECT_NE(records(*c, team).find("relayed0"), std::string::npos);
  EXPECT_EQ(records(*c, team), records(*a, team));
}

TEST_F(PeerSyncTest, BackOffOnTheClockAndSyncNowBypassesIt) {
  auto a = node("Alice");
  auto b = node("Bob");
  const auto team = create_team(*a);
  join(*a, *b, team);
  a->endpoint->shut();

  // Waits in seconds: 30 doubled after each failure and capped at 600. The sixth would be 960 and
  // becomes 600; the seventh shows that it stays there.
  const std::int64_t expected[] = {30, 60, 120, 240, 480, 600, 600};
  for (std::uint32_t n = 1; n <= 7; ++n) {
    auto round = run(net::sync::run_round(b->endpoint, b->ctx, false, sync_options()));
    ASSERT_EQ(round.peers, 1u) << n;
    EXPECT_EQ(round.synced, 0u);
    ASSERT_EQ(round.errors.size(), 1u);
    const auto entry = b->ctx->sync->backoff.at(a->node_id());
    EXPECT_EQ(entry.failures, n);
    // The clock counts milliseconds. For n = 3 the wait is 120 s, so the next attempt is due
    // 120000 after now.
    EXPECT_EQ(entry.next_attempt, clock->load() + expected[n - 1] * 1000) << n;
    // Still waiting a second before it is due: left out.
    *clock += expected[n - 1] * 1000 - 1000;
    // A device left out is not counted as a peer, and its failures do not grow. The last second
    // then brings the clock exactly to the due time, at which the next pass expects an attempt.
    EXPECT_EQ(run(net::sync::run_round(b->endpoint, b->ctx, false, sync_options())).peers, 0u) << n;
    *clock += 1000;
  }
  auto row = db::peers::get_peer(b->db.pool, a->node_id());
  ASSERT_TRUE(row && *row && (*row)->sync_error);

  // sync_now tries at once, whatever the back-off, and a success ends it.
  *clock -= 1000;
  a->endpoint->reopen();
  // The clock now stands one second before A is due, so an ordinary round would skip it.
  auto now = b->call("sync_now");
  ASSERT_TRUE(now) << now.error().display();
  EXPECT_EQ((*now)["peers"], 1);
  EXPECT_EQ((*now)["synced"], 1);
  // Success removes the entry rather than setting its count to zero.
  EXPECT_FALSE(b->ctx->sync->backoff.contains(a->node_id()));
  row = db::peers::get_peer(b->db.pool, a->node_id());
  EXPECT_FALSE((*row)->sync_error);
  EXPECT_TRUE((*row)->last_sync_at);
}

TEST_F(PeerSyncTest, SchedulerRunsSoonAfterAWakeUp) {
  auto a = node("Alice");
  auto b = node("Bob");
  const auto team = create_team(*a);
  join(*a, *b, team);
  auto options = sync_options();
  // With an hour between timed rounds, the interval cannot be what brings the change within the
  // wait below.
  options.interval = std::chrono::hours(1);
  options.settle = 50ms;
  asio::cancellation_signal stop;
  std::promise<void> ended;
  asio::co_spawn(runtime->executor(), net::sync::scheduler(b->endpoint, b->ctx, options),
                 asio::bind_cancellation_slot(stop.slot(), [&ended](std::exception_ptr) { ended.set_value(); }));
  add_connections(*a, team, 1, "woken");
  b->ctx->sync->trigger.notify();
  bool arrived = false;
  // Polls for about five seconds at most, 100 times 50 ms, and stops as soon as the change is
  // there.
  for (int i = 0; i < 100 && !arrived; ++i) {
    std::this_thread::sleep_for(50ms);
    arrived = records(*b, team).find("woken0") != std::string::npos;
  }
  // EXPECT rather than ASSERT: leaving the test here would destroy `stop` and `ended` while the
  // scheduler still uses them.
  EXPECT_TRUE(arrived);
  // A cancellation signal is not thread-safe, so it is emitted on the runtime's executor and not
  // on the test's thread.
  asio::post(runtime->executor(), [&stop] { stop.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(PeerSyncTest, StatusPeersAndSettingsCommands) {
  auto a = node("Alice");
  auto b = node("Bob");
  const auto team = create_team(*a);
  join(*a, *b, team);
  // A round records its outcome per device and workspace.
  auto round = run(net::sync::run_round(b->endpoint, b->ctx, true, sync_options()));
  ASSERT_EQ(round.synced, 1u) << round.to_json().dump();

  auto status = b->call("net_status");
  ASSERT_TRUE(status) << status.error().display();
  // The state follows the running node and not the saved settings, which still say `enabled` is
  // false.
  EXPECT_EQ((*status)["state"], "online");
  EXPECT_EQ((*status)["nodeId"], b->node_id());
  // This transport reports no addresses of its own: the share address is the node id alone.
  EXPECT_EQ((*status)["shareAddress"], b->node_id());
  EXPECT_EQ((*status)["addresses"], json::array());
  // Compared as text, which fixes the order of the keys as well as their values.
  EXPECT_EQ((*status)["settings"].dump(),
            R"({"enabled":false,"discovery":true,"relay":"off","relayUrl":"","port":47474})");
  // Entry 0 is B's Personal workspace, shared with no device; entry 1 is the team, where A is the
  // one other device.
  ASSERT_EQ((*status)["workspaces"].size(), 2u);
  EXPECT_EQ((*status)["workspaces"][1]["teamId"], team);
  EXPECT_EQ((*status)["workspaces"][1]["devices"], 1);
  EXPECT_TRUE((*status)["workspaces"][1]["lastSyncAt"].is_number());
  EXPECT_EQ((*status)["workspaces"][0]["devices"], 0);

  auto peers = b->call("list_peers");
  ASSERT_TRUE(peers) << peers.error().display();
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0]["nodeId"], a->node_id());
  EXPECT_EQ((*peers)[0]["trust"], "knownUser");
  EXPECT_EQ((*peers)[0]["isManual"], true);
  EXPECT_TRUE((*peers)[0]["fingerprint"].get<std::string>().starts_with("SHA256:"));
  EXPECT_TRUE((*peers)[0]["lastSyncAt"].is_number());
  EXPECT_TRUE((*peers)[0]["syncError"].is_null());

  struct Case {
    json settings;
    std::string error;
  };
  // Blanks alone get the same message as a missing scheme, while a scheme with no host gets its
  // own.
  const Case refused[] = {
      {{{"enabled", true}, {"relay", "custom"}, {"relayUrl", "relay.example"}},
       "Enter the relay's URL, starting with https://"},
      {{{"enabled", true}, {"relay", "custom"}, {"relayUrl", "   "}}, "Enter the relay's URL, starting with https://"},
      {{{"enabled", true}, {"relay", "custom"}, {"relayUrl", "https://"}}, "That relay URL isn't valid"},
  };
  for (const auto& c : refused) {
    auto r = b->call("net_configure", {{"settings", c.settings}});
    ASSERT_FALSE(r) << c.settings.dump();
    EXPECT_EQ(r.error().display(), c.error);
  }
  // A refused configuration leaves no settings row behind.
  EXPECT_EQ(b->count("SELECT COUNT(*) FROM app_settings WHERE key = 'net.settings'"), 0);
  // Saved trimmed, whatever the case of the scheme; turning networking off stops the node.
  auto saved =
      b->call("net_configure",
              {{"settings", {{"enabled", false}, {"relay", "custom"}, {"relayUrl", "  HTTPS://relay.example  "}}}});
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ((*saved)["state"], "off");
  EXPECT_TRUE((*saved)["nodeId"].is_null());
  // Only the outer spaces are removed; the scheme keeps the case it was typed in.
  EXPECT_EQ((*saved)["settings"]["relayUrl"], "HTTPS://relay.example");
  // With the node off this is an error, not a round that reports zero peers.
  auto off = b->call("sync_now");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().display(), "Peer networking is off");
}

}  // namespace
}  // namespace bc::test
