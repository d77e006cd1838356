// Commands of the SSH sessions, host trust, forwards and SFTP area. Placeholder registrations until the area is built: each name
// answers with a clear "not available" error, never a fake success.
#include "commands/table.hpp"

namespace bc::commands {

void register_ssh_commands(CommandTable& t) {
  add_unavailable(t, "ssh_open");
  add_unavailable(t, "ssh_write", /*main_thread=*/true);
  add_unavailable(t, "ssh_resize", /*main_thread=*/true);
  add_unavailable(t, "ssh_reply", /*main_thread=*/true);
  add_unavailable(t, "ssh_close", /*main_thread=*/true);
  add_unavailable(t, "system_ssh_command");
  add_unavailable(t, "open_in_system_terminal");
  add_unavailable(t, "list_known_hosts");
  add_unavailable(t, "delete_known_host");
  add_unavailable(t, "add_cert_authority");
  add_unavailable(t, "ssh_forward_add");
  add_unavailable(t, "ssh_forward_start");
  add_unavailable(t, "ssh_forward_stop");
  add_unavailable(t, "ssh_forward_remove");
  add_unavailable(t, "sftp_list");
  add_unavailable(t, "sftp_mkdir");
  add_unavailable(t, "sftp_rename");
  add_unavailable(t, "sftp_remove");
  add_unavailable(t, "sftp_transfer", /*main_thread=*/true);
  add_unavailable(t, "sftp_cancel", /*main_thread=*/true);
}

}  // namespace bc::commands
