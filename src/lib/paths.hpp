#pragma once
// Per-user directories, named after the application identifier:
//   data: $XDG_DATA_HOME/<id>        (default ~/.local/share/<id>)
//   logs: $XDG_STATE_HOME/<id>/logs  (default ~/.local/state/<id>/logs)
// Relative XDG values are ignored, as the XDG base-directory rules require.
#include <filesystem>

#include "util/error.hpp"

namespace bc::paths {

Result<std::filesystem::path> data_dir();
Result<std::filesystem::path> log_dir();

}  // namespace bc::paths
