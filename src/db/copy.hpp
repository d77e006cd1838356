#pragma once
// Copying connections into another workspace: the selected connections with every jump host their
// chains reach, the credentials they use (secrets sealed anew for the target workspace and bound to
// the new credential ids) and their tags (matched by name in the target, or created there). The
// sources are not changed. Nothing here signs the change log; the command does.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "db/connection_types.hpp"
#include "db/pool.hpp"

namespace bc::vault {
class Vault;
}

namespace bc::db::copy {

// Fails before writing anything when the target is not a live, writable workspace or nothing is
// left to copy ("Those connections are already in that workspace"). Tags are created before the
// main transaction and stay when a later step fails; credentials and connections are inserted in
// one transaction.
Result<CopyResult> copy_connections(const Pool& pool, const std::shared_ptr<vault::Vault>& vault,
                                    std::span<const std::string> ids, std::string_view target_team_id);

}  // namespace bc::db::copy
