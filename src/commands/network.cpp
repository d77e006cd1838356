// Commands of the peers, sync and pairing area. Placeholder registrations until the area is built: each name
// answers with a clear "not available" error, never a fake success.
#include "commands/table.hpp"

namespace bc::commands {

void register_network_commands(CommandTable& t) {
  add_unavailable(t, "list_peers");
  add_unavailable(t, "add_peer");
  add_unavailable(t, "remove_peer");
  add_unavailable(t, "contact_peer");
  add_unavailable(t, "net_status");
  add_unavailable(t, "net_configure");
  add_unavailable(t, "sync_now");
  add_unavailable(t, "show_pairing_code");
  add_unavailable(t, "cancel_pairing", /*main_thread=*/true);
  add_unavailable(t, "pair_device");
}

}  // namespace bc::commands
