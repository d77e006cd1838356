#include "membership/remote_ops.hpp"

#include "membership/team_keys.hpp"

// g++ 12 reports Asio's awaitable frames (allocated by its recycling allocator and freed by the
// matching operator delete) as mismatched once it inlines them; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bc::oplog {

asio::awaitable<Result<ApplyOutcome>> apply_remote(db::Pool pool, std::shared_ptr<vault::Vault> vault,
                                                   std::vector<Op> ops, std::string source_node) {
  BC_CO_TRY(auto outcome, co_await apply_batch(pool, vault, std::move(ops), std::move(source_node)));
  if (!outcome.teams_to_maintain.empty())
    BC_CO_TRY_VOID(co_await membership::maintain_keys(pool, vault, outcome.teams_to_maintain));
  co_return outcome;
}

}  // namespace bc::oplog
