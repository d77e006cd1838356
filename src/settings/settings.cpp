/*
 * Loads, saves and converts the two interface settings. Loading starts from the defaults and
 * overwrites what the store holds, while saving writes both values in one transaction and then
 * loads them again, so the caller gets what was stored. The JSON reader is separate from the
 * store: it either builds a complete Settings or returns the message for the first problem it
 * meets.
 */
#include "settings/settings.hpp"

#include <fmt/format.h>

#include "db/users.hpp"
#include "util/json_refusal.hpp"
#include "util/log.hpp"

namespace bc::settings {
namespace {

using json = nlohmann::ordered_json;

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

template <class Exec>
Result<Settings> load_from(Exec& exec) {
  Settings s;
  BC_TRY(s.os_detection, read_bool(exec, kOsDetectionKey, Settings::defaults().os_detection));
  BC_TRY(auto theme, db::users::get_app_setting(exec, kThemeKey));
  // Tests whether a row exists, not whether its text is empty: a stored empty theme replaces the
  // default.
  if (theme) s.theme = std::move(*theme);
  return s;
}

}  // namespace

Result<Settings> Settings::load(const db::Pool& pool) {
  BC_TRY(auto c, pool.acquire());
  return load_from(*c);
}

Result<Settings> Settings::load(db::Connection& c) { return load_from(c); }

json to_json(const Settings& s) {
  json j = json::object();
  j["osDetection"] = s.os_detection;
  j["theme"] = s.theme;
  return j;
}

std::expected<Settings, std::string> from_json(const json& v) {
  Settings s;
  // Both readers return the error text, or nullopt once the value has been taken over.
  auto read_os = [&](const json& x) -> std::optional<std::string> {
    if (!x.is_boolean()) return invalid_type(x, "a boolean");
    s.os_detection = x.get<bool>();
    return std::nullopt;
  };
  auto read_theme = [&](const json& x) -> std::optional<std::string> {
    if (!x.is_string()) return invalid_type(x, "a string");
    s.theme = x.get<std::string>();
    return std::nullopt;
  };
  // Wrong types are reported while walking the members, before missing ones are looked for:
  // {"theme": 5} complains about the type of theme, not about the absent osDetection.
  if (v.is_object()) {
    bool seen_os = false, seen_theme = false;
    for (const auto& [key, value] : v.items()) {
      if (key == "osDetection") {
        if (auto e = read_os(value)) return std::unexpected(*e);
        seen_os = true;
      } else if (key == "theme") {
        if (auto e = read_theme(value)) return std::unexpected(*e);
        seen_theme = true;
      }
    }
    if (!seen_os) return std::unexpected(std::string("missing field `osDetection`"));
    if (!seen_theme) return std::unexpected(std::string("missing field `theme`"));
    return s;
  }
  if (v.is_array()) {
    // Elements are checked before the length, so [1] fails for its type and [true] for its length
    // of 1.
    if (v.size() >= 1)
      if (auto e = read_os(v[0])) return std::unexpected(*e);
    if (v.size() >= 2)
      if (auto e = read_theme(v[1])) return std::unexpected(*e);
    if (v.size() < 2)
      return std::unexpected(fmt::format("invalid length {}, expected struct Settings with 2 elements", v.size()));
    if (v.size() > 2)
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    return s;
  }
  return std::unexpected(invalid_type(v, "struct Settings"));
}

std::string debug_string(const Settings& s) {
  return fmt::format("Settings {{ os_detection: {}, theme: {} }}", s.os_detection, debug_quoted(s.theme));
}

Result<bool> read_bool(db::Connection& c, std::string_view key, bool fallback) {
  BC_TRY(auto v, db::users::get_app_setting(c, key));
  if (!v) return fallback;
  return *v == "true";
}

Result<bool> read_bool(const db::Pool& pool, std::string_view key, bool fallback) {
  BC_TRY(auto c, pool.acquire());
  return read_bool(*c, key, fallback);
}

Result<Settings> get_settings(const db::Pool& pool) { return Settings::load(pool); }

Result<Settings> save_settings(const db::Pool& pool, const Settings& s) {
  {
    // The block ends the transaction and its connection before Settings::load acquires one.
    BC_TRY(auto c, pool.acquire());
    BC_TRY(auto tx, db::Transaction::begin(*c));
    // read_bool compares with exactly this "true", so the spelling must match there.
    BC_TRY_VOID(db::users::set_app_setting(tx.conn(), kOsDetectionKey, s.os_detection ? "true" : "false"));
    BC_TRY_VOID(db::users::set_app_setting(tx.conn(), kThemeKey, s.theme));
    BC_TRY_VOID(tx.commit());
  }
  // Logged only once the commit has succeeded.
  logger("brindlecrest_lib::settings")->info("settings saved: {}", debug_string(s));
  return Settings::load(pool);
}

}  // namespace bc::settings
