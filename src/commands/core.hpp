#pragma once
// Pieces of the core commands that tests reach directly.
#include <string>
#include <string_view>

namespace bc::commands {

// A log line from the page as written to the log: its first 2000 Unicode scalar values with
// control characters and backslashes made visible (text::visible), so it stays one line.
std::string ui_log_text(std::string_view message);

}  // namespace bc::commands
