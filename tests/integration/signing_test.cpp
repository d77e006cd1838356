// Signing the change log from both of its callers: commands that declare signing at registration,
// and the session code. Both wake the sync scheduler when operations were stored.
#include <gtest/gtest.h>

#include "net/network.hpp"
#include "ssh/session/registry.hpp"
#include "ssh/session/session.hpp"
#include "support/app_fixture.hpp"
#include "util/notifier.hpp"

namespace bc::test {
namespace {

using commands::Args;
using commands::AsyncStoreWork;
using commands::CommandTable;
using commands::Signs;
using commands::StoreWork;

class SigningTest : public AppTest {
protected:
  SigningTest() {
    state->net = std::make_shared<net::Network>(state->db, state->vault, std::make_shared<ChangeNotifier>());
    unlock();  // the fixture's seeded outbox is signed by the first signing
  }

  Notify& trigger() { return state->net->sync->trigger; }

  // Runs `name` of `table` and reports whether the sync scheduler was woken, consuming the wake-up.
  bool woke_after(const CommandTable& table, std::string name, json args, Result<json>* answer = nullptr) {
    std::promise<Result<json>> done;
    commands::Call c{std::move(name), std::move(args), false, {}};
    commands::dispatch(table, state, std::move(c), [&](Result<json> r) { done.set_value(std::move(r)); });
    auto r = done.get_future().get();
    if (answer) *answer = std::move(r);
    const bool woke = trigger().has_permit();
    if (woke) state->runtime->block_on(trigger().wait());
    return woke;
  }
};

// A command whose work writes a synced row and then fails: what it committed is still signed.
Result<StoreWork> rename_then_fail(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto team, a.str("teamId"));
  return StoreWork([s, team]() -> Result<json> {
    BC_TRY(auto c, s->db.acquire());
    if (auto st = c->run("UPDATE teams SET name = name || '!' WHERE team_id = ?", team); !st) return fail(st.error());
    return fail(AppError::validation("the work failed after its write"));
  });
}

// The same work as work that waits.
asio::awaitable<Result<json>> run_later(std::shared_ptr<StoreWork> work) { co_return (*work)(); }

Result<AsyncStoreWork> rename_then_fail_later(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto work, rename_then_fail(s, a));
  return AsyncStoreWork([w = std::make_shared<StoreWork>(std::move(work))] { return run_later(w); });
}

TEST_F(SigningTest, DeclaredSigningRunsAfterTheWorkWhateverItsOutcomeButNotOnRefusedArguments) {
  CommandTable store_table, waiting_table;
  store_table.add_task("signs", rename_then_fail, Signs::Yes);
  store_table.add_task("local", rename_then_fail, Signs::No);
  waiting_table.add_task("signs", rename_then_fail_later, Signs::Yes);
  waiting_table.add_task("local", rename_then_fail_later, Signs::No);
  for (const CommandTable* table : {&store_table, &waiting_table}) {
    const CommandTable& t = *table;
    SCOPED_TRACE(table == &store_table ? "store work" : "work that waits");

    // Arguments that cannot be read: no work, no signing (the seeded outbox stays unsigned).
    Result<json> answer;
    EXPECT_FALSE(woke_after(t, "signs", json::object(), &answer));
    EXPECT_EQ(error_text(answer), "command signs missing required key teamId");

    // Not declared: the write stays in the outbox.
    EXPECT_FALSE(woke_after(t, "local", {{"teamId", personal}}, &answer));
    EXPECT_EQ(error_text(answer), "the work failed after its write");

    // Declared: signed after the failed work, the work's own error is the answer.
    EXPECT_TRUE(woke_after(t, "signs", {{"teamId", personal}}, &answer));
    EXPECT_EQ(error_text(answer), "the work failed after its write");
  }
}

TEST_F(SigningTest, SessionSigningWakesTheScheduler) {
  auto shared = std::make_shared<ssh::SessionShared>(nullptr, state->db, state->vault, state->net->sync);
  state->runtime->block_on(ssh::sign_changes(shared));
  EXPECT_TRUE(trigger().has_permit());
  state->runtime->block_on(trigger().wait());

  // Nothing new in the outbox: no wake-up.
  state->runtime->block_on(ssh::sign_changes(shared));
  EXPECT_FALSE(trigger().has_permit());
}

}  // namespace
}  // namespace bc::test
