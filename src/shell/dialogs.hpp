#pragma once
// Shell operations the page reaches through the bridge besides the command table: the native file
// dialogs. Page-side contract:
//   "dialog_open" {title, multiple, directory, folder, filter}: the chosen absolute paths as a list
//                 (one entry when `multiple` is false), or null when cancelled; `folder` (optional)
//                 is where the dialog starts when it exists;
//   "dialog_save" {title, defaultName, filter}: the chosen absolute path, or null when cancelled
//                 (the dialog itself asks before replacing a file);
//   `filter` (optional) {name, extension}: the files with that extension are offered first;
//   "home_folder": the user's home folder, for paths the user types as "~/...".
// Page alert() and confirm() boxes are shown as native message dialogs.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string_view>

#include "commands/table.hpp"

namespace bc::shell {

// True when `name` is a shell operation; it then answers through `reply` once the user is done.
bool run_shell_operation(GtkWindow* parent, std::string_view name, const commands::json& args,
                         std::function<void(Result<commands::json>)> reply);

// Shows the page's alert and confirm boxes as native message dialogs.
void use_native_script_dialogs(WebKitWebView* view);

#ifdef BC_TEST_BUILD
// Test builds only: the next file dialog answers `answer` at once instead of showing itself
// (end-to-end tests cannot reach a native dialog through the page). Main thread only.
void queue_test_dialog_answer(commands::json answer);
#endif

}  // namespace bc::shell
