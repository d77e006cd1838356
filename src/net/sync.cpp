/*
 * Runs sync rounds between this device and its trusted peers. The scheduler starts a round on each
 * tick or trigger; run_round picks the devices, spawns one sync_device task for each and collects
 * their results through a shared inbox. A task connects, checks the peer's identity, then pulls
 * and pushes workspace by workspace, storing its position after each page. The back-off table in
 * SyncControl is read and changed under backoff_lock, which a round holds from start to end, so
 * rounds don't overlap.
 */
#include "net/sync.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>

#include "db/peers.hpp"
#include "membership/remote_ops.hpp"
#include "membership/teams.hpp"
#include "net/server.hpp"
#include "net/within.hpp"
#include "oplog/flush.hpp"
#include "util/log.hpp"
#include "util/notifier.hpp"
#include "util/time.hpp"
#include "vault/vault.hpp"

// g++ 12 reports Asio's awaitable frames (allocated by its recycling allocator and freed by the
// matching operator delete) as mismatched once it inlines them; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bc::net::sync {
namespace {

namespace req = protocol::req;
namespace resp = protocol::resp;

constexpr std::uint64_t kDoneCode = 0;
constexpr std::string_view kDoneReason = "done";

auto log() { return logger("brindlecrest_lib::net"); }

std::int64_t wall_now(const SyncOptions& o) { return o.now ? o.now() : now_ms(); }

struct Candidate {
  std::string node_id;
};

// A peer without a stored user id or key is skipped, as is this node itself. One failed trust
// lookup fails the whole list, and with it the round.
Result<std::vector<Candidate>> candidates(const NodeContext& ctx) {
  BC_TRY(auto peers, db::peers::list(ctx.db));
  std::vector<Candidate> out;
  for (const auto& p : peers) {
    if (!p.user_id || !p.user_key || p.node_id == ctx.node_id) continue;
    BC_TRY(const PeerTrust trust, server::peer_trust(ctx, *p.user_id, *p.user_key));
    if (trust == PeerTrust::SameUser || trust == PeerTrust::KnownUser) out.push_back({p.node_id});
  }
  return out;
}

// What one device task reports back to its round.
struct Finished {
  // A device task's completion handler fills this in. When ended_abnormally is set the task threw,
  // and the result carries no meaning.
  std::string node_id;
  bool ended_abnormally = false;
  Result<DeviceOutcome> result = fail(AppError::net("not run"));
};

// The handlers may run on several threads, hence the mutex. Each holds a shared pointer to the
// inbox, so it stays alive until the last task has reported. An entry is queued before the
// wake-up, so the woken round can find it.
struct Inbox {
  std::mutex mu;
  std::deque<Finished> done;
  Notify wake;
  void put(Finished f) {
    {
      std::lock_guard lock(mu);
      done.push_back(std::move(f));
    }
    wake.notify();
  }
  std::deque<Finished> take() {
    std::lock_guard lock(mu);
    return std::exchange(done, {});
  }
};

asio::awaitable<Result<DeviceOutcome>> sync_teams(std::shared_ptr<const NodeContext> ctx, client::Connected& peer,
                                                  const SyncOptions& options) {
  DeviceOutcome outcome;
  const db::peers::HelloRecord record{peer.peer.cert.node_id, peer.peer.cert.user_id, peer.peer.cert.device_id,
                                      peer.peer.cert.display_name, peer.peer.signing_key};
  BC_CO_TRY_VOID(db::peers::record_hello(ctx->db, record, ctx->notifier.get()));
  // Trust is judged again here on the identity this connection presented, because the choice of
  // candidates rested on the stored one, which may differ.
  BC_CO_TRY(const PeerTrust trust, server::peer_trust(*ctx, peer.peer.cert.user_id, peer.peer.signing_key));
  if (trust == PeerTrust::Unknown || trust == PeerTrust::KeyMismatch)
    co_return fail(AppError::net(std::string(kIdentityChangedText)));
  BC_CO_TRY(auto keys, ctx->vault->keys());
  BC_CO_TRY(auto local, local_teams(ctx->db, keys->user_id()));
  BC_CO_TRY(auto forgotten, membership::forgotten_teams(ctx->db));
  const std::set<std::string> mine(local.begin(), local.end());
  const std::string peer_node = peer.peer.cert.node_id;
  for (const auto& team : peer.shared_teams) {
    // A workspace this user already takes part in is synced with any peer that passed the trust
    // check. One that is new here is taken up only from another device of the same user, and not
    // if it was forgotten on this device; otherwise a peer could bring it back by listing it.
    const bool chosen = mine.contains(team) ||
                        (trust == PeerTrust::SameUser && oplog::team_founder_digest(team) && !forgotten.contains(team));
    if (!chosen) continue;
    // An error leaves the function at once and the outcome gathered so far is lost, so no
    // workspace counts as synced for this device. The positions stored by finished pages remain,
    // and the next attempt goes on from them.
    BC_CO_TRY(const auto received, co_await pull_team(ctx, peer.connection, peer_node, team, options.deadlines));
    if (received > 0 && ctx->notifier) (*ctx->notifier)(true);
    outcome.received += received;
    BC_CO_TRY(const auto sent, co_await push_team(ctx, peer.connection, peer_node, team, options.deadlines));
    outcome.sent += sent;
    outcome.synced_teams.push_back(team);
  }
  co_return outcome;
}

// Checks a whole page before anything of it is applied.
Status check_page(const resp::Log& page, std::string_view team_id, std::int64_t position, std::uint32_t asked) {
  if (page.ops.size() > asked) return fail(AppError::net(std::string(kTooManyText)));
  for (const auto& op : page.ops)
    if (op.team_id != team_id) return fail(AppError::net(std::string(kOtherWorkspaceText)));
  // A page that promises more must move forward, or the pull would ask for the same page forever.
  // At position 100, next 100 is fine on the last page but fails when more is set; next 99 fails
  // either way.
  if (page.next < position || (page.more && page.next <= position))
    return fail(AppError::net(std::string(kWentBackwardsText)));
  return {};
}

}  // namespace

nlohmann::ordered_json SyncSummary::to_json() const {
  nlohmann::ordered_json j;
  j["peers"] = peers;
  j["synced"] = synced;
  j["pulled"] = pulled;
  j["pushed"] = pushed;
  j["errors"] = errors;
  return j;
}

std::int64_t backoff_seconds(std::uint32_t failures) {
  // Zero is handled apart because subtracting 1 from an unsigned 0 would wrap. The limit of 5
  // keeps the shift small: 4 failures give 30 << 3 = 240, while 6 give 30 << 5 = 960, cut to 600.
  const std::uint32_t doublings = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 5);
  return std::min<std::int64_t>(30LL << doublings, 600);
}

Result<std::vector<std::string>> local_teams(const db::Pool& pool, std::string_view user_id) {
  BC_TRY(auto conn, pool.acquire());
  // The key must be of the workspace's current version: a user left with only an older key counts
  // just when still a live member. Both placeholders take the same user id.
  BC_TRY(auto st, conn->prepare(
                      "SELECT t.team_id FROM teams t WHERE t.is_deleted = 0 AND ("
                      "EXISTS (SELECT 1 FROM team_keys k WHERE k.team_id = t.team_id AND k.key_version = t.key_version "
                      "AND k.recipient_user_id = ?) OR "
                      "EXISTS (SELECT 1 FROM team_members m WHERE m.team_id = t.team_id AND m.user_id = ? "
                      "AND m.is_deleted = 0)) ORDER BY t.team_id"));
  st.bind_all(user_id, user_id);
  std::vector<std::string> out;
  for (;;) {
    BC_TRY(const bool row, st.step());
    if (!row) break;
    out.push_back(st.text(0));
  }
  return out;
}

asio::awaitable<Result<std::uint64_t>> pull_team(std::shared_ptr<const NodeContext> ctx,
                                                 std::shared_ptr<Connection> connection, std::string peer_node_id,
                                                 std::string team_id, client::Deadlines deadlines) {
  std::uint64_t applied = 0;
  BC_CO_TRY(auto cursors, db::peers::cursors(ctx->db, peer_node_id, team_id));
  std::int64_t position = cursors.first;
  for (;;) {
    protocol::Request ask = req::SyncLog{team_id, position, kPageSize};
    BC_CO_TRY(auto answer, co_await client::request(connection, std::move(ask), deadlines.request));
    auto* page = std::get_if<resp::Log>(&answer);
    if (!page) co_return fail(client::unexpected_answer(answer));
    BC_CO_TRY_VOID(check_page(*page, team_id, position, kPageSize));
    if (!page->ops.empty()) {
      auto ops = oplog::ops_from_wire(std::move(page->ops));
      BC_CO_TRY(auto outcome, co_await oplog::apply_remote(ctx->db, ctx->vault, std::move(ops), peer_node_id));
      applied += outcome.applied;
      // Refused operations are logged and do not stop the pull. The position still moves past
      // them, so they are not asked for again from this peer.
      if (!outcome.rejected.empty()) {
        std::string reasons;
        for (const auto& [id, why] : outcome.rejected) {
          if (!reasons.empty()) reasons += ", ";
          reasons += "(" + id + ", " + why + ")";
        }
        log()->warn("refused {} operations from {}: [{}]", outcome.rejected.size(), peer_node_id, reasons);
      }
    }
    position = std::max(position, page->next);
    // The position is stored after the page was applied. If applying fails, the same page is asked
    // for again next time instead of being skipped.
    BC_CO_TRY_VOID(db::peers::advance_pulled(ctx->db, peer_node_id, team_id, position));
    if (!page->more) break;
  }
  co_return applied;
}

asio::awaitable<Result<std::uint64_t>> push_team(std::shared_ptr<const NodeContext> ctx,
                                                 std::shared_ptr<Connection> connection, std::string peer_node_id,
                                                 std::string team_id, client::Deadlines deadlines) {
  // The flush comes before the log is read, so that what it writes there can go out in this same
  // push.
  BC_CO_TRY_VOID(co_await oplog::flush(ctx->db, ctx->vault));
  std::uint64_t applied = 0;
  BC_CO_TRY(auto cursors, db::peers::cursors(ctx->db, peer_node_id, team_id));
  std::int64_t position = cursors.second;
  for (;;) {
    BC_CO_TRY(auto page, server::log_page(ctx->db, team_id, position, peer_node_id, kPageSize));
    if (page.next <= position) break;
    // A page may hold no operations and yet move the position. Then nothing is sent, but the new
    // position is stored so that the same stretch isn't read again.
    if (!page.ops.empty()) {
      req::SyncPush push{team_id, {}, page.next};
      push.ops.reserve(page.ops.size());
      for (const auto& op : page.ops) push.ops.push_back(op.to_wire());
      protocol::Request message = std::move(push);
      BC_CO_TRY(auto answer, co_await client::request(connection, std::move(message), deadlines.request));
      auto* pushed = std::get_if<resp::Pushed>(&answer);
      if (!pushed) co_return fail(client::unexpected_answer(answer));
      applied += pushed->applied;
    }
    // Stored only after the peer has answered. If the answer is lost, the page is sent once more,
    // so the receiver has to cope with operations it already has.
    BC_CO_TRY_VOID(db::peers::advance_pushed(ctx->db, peer_node_id, team_id, page.next));
    position = page.next;
    if (!page.more) break;
  }
  co_return applied;
}

asio::awaitable<Result<DeviceOutcome>> sync_device(std::shared_ptr<Endpoint> endpoint,
                                                   std::shared_ptr<const NodeContext> ctx, std::string node_id,
                                                   SyncOptions options) {
  BC_CO_TRY(auto peer, co_await client::connect(endpoint, ctx, node_id, options.deadlines));
  // The outcome is kept as a value instead of returned early on error, so that the connection is
  // closed after a failed sync too.
  auto outcome = co_await sync_teams(ctx, peer, options);
  peer.connection->close(kDoneCode, kDoneReason);
  co_return outcome;
}

asio::awaitable<SyncSummary> run_round(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<const NodeContext> ctx,
                                       bool force, SyncOptions options) {
  SyncControl& control = *ctx->sync;
  // Held until the return. A forced round and a scheduled one wait for each other here, and the
  // back-off entries can be changed below without another lock.
  auto guard = co_await control.backoff_lock.lock();
  control.syncing = true;
  if (ctx->notifier) (*ctx->notifier)(false);
  SyncSummary summary;

  auto listed = candidates(*ctx);
  // Without the vault's keys each device would fail for the same reason. Turning the list into a
  // failure gives one error for the round and leaves the back-off of the devices untouched.
  if (auto keys = ctx->vault->keys(); !keys) listed = fail(keys.error());
  if (!listed) {
    log()->error("sync round failed: {}", listed.error().display());
    summary.errors.push_back(listed.error().display());
  } else {
    std::vector<Candidate> chosen = std::move(*listed);
    if (!force && !control.backoff.empty()) {
      const std::int64_t now = wall_now(options);
      // A device whose next attempt is exactly now takes part. Those removed here are not counted
      // in summary.peers.
      std::erase_if(chosen, [&](const Candidate& c) {
        auto it = control.backoff.find(c.node_id);
        return it != control.backoff.end() && it->second.next_attempt > now;
      });
    }
    summary.peers = chosen.size();
    auto inbox = std::make_shared<Inbox>();
    auto ex = co_await asio::this_coro::executor;
    for (const auto& c : chosen) {
      asio::co_spawn(ex, sync_device(endpoint, ctx, c.node_id, options),
                     [inbox, node = c.node_id](std::exception_ptr e, Result<DeviceOutcome> r) {
                       Finished f{node, static_cast<bool>(e), std::move(r)};
                       inbox->put(std::move(f));
                     });
    }
    // Each spawned task puts exactly one entry in the inbox, whether it succeeded, failed or
    // threw, so counting entries down ends the loop. An entry that isn't counted would leave the
    // round waiting with the lock held.
    std::size_t remaining = chosen.size();
    while (remaining > 0) {
      auto batch = inbox->take();
      if (batch.empty()) {
        co_await inbox->wake.wait();
        continue;
      }
      for (auto& f : batch) {
        --remaining;
        // A task that threw counts neither as synced nor as an error, and its back-off stays as it
        // was.
        if (f.ended_abnormally) continue;
        if (f.result) {
          control.backoff.erase(f.node_id);
          ++summary.synced;
          summary.pulled += f.result->received;
          summary.pushed += f.result->sent;
          if (auto r =
                  db::peers::record_sync_result(ctx->db, f.node_id, db::peers::SyncSuccess{f.result->synced_teams});
              !r)
            log()->error("could not record a sync result: {}", r.error().display());
        } else {
          const std::string text = f.result.error().display();
          auto it = control.backoff.find(f.node_id);
          // With two failures on record n becomes 3, and the next attempt is set
          // backoff_seconds(3) * 1000 = 120000 ms ahead. A success erases the entry, so the count
          // starts again at 1.
          const std::uint32_t n = it == control.backoff.end() ? 1 : it->second.failures + 1;
          log()->warn("sync with {} failed ({} in a row): {}", f.node_id, n, text);
          control.backoff[f.node_id] = Backoff{n, wall_now(options) + backoff_seconds(n) * 1000};
          summary.errors.push_back(text);
          if (auto r = db::peers::record_sync_result(ctx->db, f.node_id, db::peers::SyncFailure{text}); !r)
            log()->error("could not record a sync result: {}", r.error().display());
        }
      }
    }
    // Changes received from one device may be new to the others, whose push may already be over.
    // The trigger asks the scheduler for another round to pass them on; with a single device there
    // is nobody to pass them to. The chain stops once a round applies nothing new.
    if (summary.pulled > 0 && summary.peers > 1) control.trigger.notify();
  }
  if (summary.pulled + summary.pushed > 0)
    log()->info("sync round: {} of {} devices, {} changes received, {} sent", summary.synced, summary.peers,
                summary.pulled, summary.pushed);
  control.syncing = false;
  if (ctx->notifier) (*ctx->notifier)(false);
  co_return summary;
}

asio::awaitable<void> scheduler(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<const NodeContext> ctx,
                                SyncOptions options) {
  using Clock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  auto next_tick = Clock::now();  // the first round runs at once
  for (;;) {
    const auto now = Clock::now();
    if (now >= next_tick) {
      // Ticks are counted from the planned time, not from now, so they don't drift. Missed ticks
      // are made up: with 60 s intervals, a first round lasting 150 s leaves ticks 60 and 120 due,
      // and two rounds follow without a wait.
      next_tick += options.interval;
    } else {
      auto woke = co_await within(ctx->sync->trigger.wait(), next_tick - now);
      // A wake-up leaves next_tick alone, so the regular round still comes at its planned time.
      if (woke) {
        // Let a burst of changes settle so that it travels together.
        asio::steady_timer settle(ex, options.settle);
        co_await settle.async_wait(asio::use_awaitable);
      } else {
        // The wait ended because the tick came, and its round runs below. Without this step the
        // next pass would find the same tick due and run a second round at once.
        next_tick += options.interval;
      }
    }
    (void)co_await run_round(endpoint, ctx, false, options);
  }
}

NodeTask make_scheduler(SyncOptions options) {
  return [options](std::shared_ptr<const NodeContext> ctx, std::shared_ptr<Endpoint> endpoint) {
    return scheduler(std::move(endpoint), std::move(ctx), options);
  };
}

}  // namespace bc::net::sync
