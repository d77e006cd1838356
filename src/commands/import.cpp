// Commands of the import and export area. Placeholder registrations until the area is built: each name
// answers with a clear "not available" error, never a fake success.
#include "commands/table.hpp"

namespace bc::commands {

void register_import_commands(CommandTable& t) {
  add_unavailable(t, "default_ssh_config_path");
  add_unavailable(t, "preview_import");
  add_unavailable(t, "apply_import");
  add_unavailable(t, "render_export");
  add_unavailable(t, "write_export");
}

}  // namespace bc::commands
