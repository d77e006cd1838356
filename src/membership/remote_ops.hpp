#pragma once
// Applying a batch of operations received from a peer, with the key maintenance that follows it.
// The body of the batch is the change log's (oplog/apply.hpp); the maintenance sits above the log,
// so the whole step lives here, under the change log's name.
#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "oplog/apply.hpp"
#include "util/error.hpp"

namespace bc::vault {
class Vault;
}

namespace bc::oplog {

// Applies the batch under the change-log lock (oplog::apply_batch), then, with the lock released,
// maintains the keys of the teams whose membership, keys or team row changed
// (membership::maintain_keys). An error of either fails the call.
asio::awaitable<Result<ApplyOutcome>> apply_remote(db::Pool pool, std::shared_ptr<vault::Vault> vault,
                                                   std::vector<Op> ops, std::string source_node);

}  // namespace bc::oplog
