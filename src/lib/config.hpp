#pragma once
// The program's fixed identity: names, version and the identifier that names its per-user
// directories and its keychain entries.
#include <string_view>

namespace bc::config {

inline constexpr std::string_view kProductName = "Brindlecrest";
inline constexpr std::string_view kVersion = BC_VERSION;
// Names the data and log directories and is the service of every keychain entry: never change it,
// or existing installations lose their data directory and keychain entries.
inline constexpr std::string_view kAppIdentifier = "com.brindlecrest.desktop";
inline constexpr std::string_view kDatabaseFile = "brindlecrest.db";
inline constexpr std::string_view kLogFileStem = "brindlecrest";

}  // namespace bc::config
