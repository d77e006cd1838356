// Commands of the connections, tags and smart views area. Placeholder registrations until the area is built: each name
// answers with a clear "not available" error, never a fake success.
#include "commands/table.hpp"

namespace bc::commands {

void register_connection_commands(CommandTable& t) {
  add_unavailable(t, "list_connections");
  add_unavailable(t, "create_connection");
  add_unavailable(t, "update_connection");
  add_unavailable(t, "delete_connections");
  add_unavailable(t, "restore_connections");
  add_unavailable(t, "set_favorites");
  add_unavailable(t, "set_os_override");
  add_unavailable(t, "copy_connections");
  add_unavailable(t, "list_tags");
  add_unavailable(t, "create_tag");
  add_unavailable(t, "update_tag");
  add_unavailable(t, "delete_tag");
  add_unavailable(t, "merge_tags");
  add_unavailable(t, "rename_tag_key");
  add_unavailable(t, "bulk_tag_connections");
  add_unavailable(t, "list_smart_views");
  add_unavailable(t, "create_smart_view");
  add_unavailable(t, "update_smart_view");
  add_unavailable(t, "delete_smart_view");
}

}  // namespace bc::commands
