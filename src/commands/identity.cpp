// Commands of the identity, profile and credentials area. Placeholder registrations until the area is built: each name
// answers with a clear "not available" error, never a fake success.
#include "commands/table.hpp"

namespace bc::commands {

void register_identity_commands(CommandTable& t) {
  add_unavailable(t, "unlock");
  add_unavailable(t, "key_status", /*main_thread=*/true);
  add_unavailable(t, "setup_identity");
  add_unavailable(t, "set_master_password");
  add_unavailable(t, "remove_master_password");
  add_unavailable(t, "get_profile");
  add_unavailable(t, "update_profile");
  add_unavailable(t, "list_credentials");
  add_unavailable(t, "create_credential");
  add_unavailable(t, "update_credential");
  add_unavailable(t, "delete_credential");
  add_unavailable(t, "reveal_credential");
  add_unavailable(t, "load_private_key_file");
}

}  // namespace bc::commands
