#pragma once
// The jump-host chain of a saved connection, and the hop list of a session built from it.
#include <string_view>
#include <vector>

#include "db/connection_types.hpp"
#include "db/pool.hpp"
#include "ssh/engine/engine.hpp"
#include "util/error.hpp"

namespace bc::vault {
class Vault;
}

namespace bc::ssh::hops {

inline constexpr std::size_t kMaxJumpHosts = 7;

// The target first, then its jump host, and so on (at most the target and 7 jump hosts). A loop
// is refused before the length; a deleted jump host ends the chain early; a missing target is
// NotFound "connection".
Result<std::vector<db::connections::Connection>> resolve_chain(const db::Pool& pool, std::string_view connection_id);

// The hops of a session: the chain reversed (outermost jump host first, target last), each with
// its credential summary and stored authentication material read through the vault.
Result<std::vector<HopSpec>> build_hops(const db::Pool& pool, const vault::Vault& vault,
                                        const std::vector<db::connections::Connection>& chain);

}  // namespace bc::ssh::hops
