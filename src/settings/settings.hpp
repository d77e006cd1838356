#pragma once
// The user-interface settings: two device-local preferences kept in app_settings (never in a file,
// never in the change log), with their defaults, reading, saving and JSON forms.
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "db/pool.hpp"

namespace bc::settings {

inline constexpr std::string_view kOsDetectionKey = "settings.os_detection";
inline constexpr std::string_view kThemeKey = "settings.theme";

struct Settings {
  bool os_detection = true;
  std::string theme = "midnight";  // free text: which themes exist is the page's business

  // The defaults: OS detection on, theme "midnight".
  static Settings defaults() { return {}; }
  // Reads both keys; a missing row gives that field's default. The first error ends the load.
  static Result<Settings> load(const db::Pool& pool);
  static Result<Settings> load(db::Connection& c);

  bool operator==(const Settings&) const = default;
};

// {"osDetection": ..., "theme": ...}, in that order.
nlohmann::ordered_json to_json(const Settings& s);

// Reads a received Settings: an object with both members (others ignored) or the two values as an
// array [osDetection, theme]. On failure, the reader's message ("missing field `theme`",
// "invalid length 1, expected struct Settings with 2 elements", ...) for the bridge's
// invalid-arguments answer. Repeated members must be refused by the caller's JSON parser, which
// is the only place that still sees them.
std::expected<Settings, std::string> from_json(const nlohmann::ordered_json& value);

// The debug form used in the log: Settings { os_detection: true, theme: "midnight" }.
std::string debug_string(const Settings& s);

// One boolean setting: exactly "true" is true, any other stored text false, no row `fallback`.
Result<bool> read_bool(const db::Pool& pool, std::string_view key, bool fallback);
Result<bool> read_bool(db::Connection& c, std::string_view key, bool fallback);

// The logic of the get_settings command: the settings as stored (defaults where nothing is).
Result<Settings> get_settings(const db::Pool& pool);

// The logic of the save_settings command: writes both keys in one transaction (both change or
// neither), logs "settings saved: {}", and answers with the settings read back from the store.
Result<Settings> save_settings(const db::Pool& pool, const Settings& s);

}  // namespace bc::settings
