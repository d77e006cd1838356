/*
 * Builds each per-user directory from an environment variable, or from HOME plus a fallback; only
 * the path is computed, nothing is created.
 */
#include "lib/paths.hpp"

#include <cstdlib>
#include <string>

#include "lib/config.hpp"

namespace bc::paths {
namespace {

Result<std::filesystem::path> base(const char* var, const char* fallback) {
  // An unset, empty or relative value falls through to HOME: with XDG_DATA_HOME=data and
  // HOME=/home/u the base is /home/u/.local/share.
  if (const char* v = std::getenv(var); v && *v && v[0] == '/') return std::filesystem::path(v);
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/')
    return fail(AppError::validation(std::string("could not resolve the directory: neither ") + var +
                                     " nor HOME is set to an absolute path"));
  return std::filesystem::path(home) / fallback;
}

}  // namespace

Result<std::filesystem::path> data_dir() {
  BC_TRY(auto b, base("XDG_DATA_HOME", ".local/share"));
  return b / config::kAppIdentifier;
}

Result<std::filesystem::path> log_dir() {
  BC_TRY(auto b, base("XDG_STATE_HOME", ".local/state"));
  return b / config::kAppIdentifier / "logs";
}

}  // namespace bc::paths
