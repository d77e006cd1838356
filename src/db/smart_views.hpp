#pragma once
// Saved smart views: named filter texts of the connection list. Device-local: no workspace, hard
// deletes, never in the change log and never signed. The query text is stored, not read.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_types.hpp"
#include "db/pool.hpp"

namespace bc::db::smart_views {

// "Smart view name is required" when the trimmed name is empty.
Status validate_input(std::string_view name);
// The view with that id, or NotFound "smart view".
Result<SmartView> get_smart_view(const Pool& pool, std::string_view id);

// By position, then creation time.
Result<std::vector<SmartView>> list_smart_views(const Pool& pool);
// Without a position the view goes after the last one (0 in an empty table).
Result<SmartView> create_smart_view(const Pool& pool, const SmartViewInput& input);
// A missing position keeps the stored one; an unknown id is NotFound "smart view".
Result<SmartView> update_smart_view(const Pool& pool, std::string_view id, const SmartViewInput& input);
// Removes the view for good; an unknown id is not an error.
Status delete_smart_view(const Pool& pool, std::string_view id);

}  // namespace bc::db::smart_views
