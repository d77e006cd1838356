/*
 * Reads the node's network settings from a stored JSON object. read_settings() starts from the
 * defaults and overwrites the members it knows, each through a strict converter; one bad value
 * discards the whole text, so settings are never half applied. load_settings() falls back to the
 * defaults when nothing is stored or the text doesn't read, but passes a database error on.
 */
#include "net/settings.hpp"

#include <vector>

#include "db/users.hpp"
#include "util/strict_json.hpp"

namespace bc::net {
namespace {

std::optional<bool> as_bool(std::string_view raw) {
  if (raw == "true") return true;
  if (raw == "false") return false;
  return std::nullopt;
}

std::optional<RelayMode> relay_named(std::string_view name) {
  if (name == "off") return RelayMode::Off;
  if (name == "public") return RelayMode::Public;
  if (name == "custom") return RelayMode::Custom;
  return std::nullopt;
}

// "custom", or the variant written as an object {"custom": null}.
std::optional<RelayMode> as_relay(std::string_view raw) {
  if (auto text = strict_json::as_string(raw)) return relay_named(text->view());
  std::vector<strict_json::Member> members;
  // Any mode name works in this form, but the object must have exactly one member and its value
  // must be null.
  if (!strict_json::read_object(raw, members) || members.size() != 1 || !strict_json::is_null(members[0].raw))
    return std::nullopt;
  return relay_named(members[0].name);
}

}  // namespace

std::optional<NetSettings> read_settings(std::string_view text) {
  std::vector<strict_json::Member> members;
  if (!strict_json::read_object(text, members)) return std::nullopt;
  NetSettings s;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& [name, raw] = members[i];
    // Covers unknown names as well: they are otherwise ignored, yet a repeated one still fails the
    // text.
    for (std::size_t j = 0; j < i; ++j)
      if (members[j].name == name) return std::nullopt;
    if (name == "enabled" || name == "discovery") {
      auto b = as_bool(raw);
      if (!b) return std::nullopt;
      (name == "enabled" ? s.enabled : s.discovery) = *b;
    } else if (name == "relay") {
      auto relay = as_relay(raw);
      if (!relay) return std::nullopt;
      s.relay = *relay;
    } else if (name == "relayUrl") {
      auto url = strict_json::as_string(raw);
      if (!url) return std::nullopt;
      s.relay_url = std::string(url->view());
    } else if (name == "port") {
      auto port = strict_json::as_u32(raw);
      // Tested before the cast, which would turn 65536 into 0. Port 0 itself is accepted.
      if (!port || *port > 65535) return std::nullopt;
      s.port = static_cast<std::uint16_t>(*port);
    }
  }
  return s;
}

Result<NetSettings> load_settings(const db::Pool& pool) {
  BC_TRY(auto stored, db::users::get_app_setting(pool, kSettingsKey));
  if (!stored) return NetSettings{};
  return read_settings(*stored).value_or(NetSettings{});
}

}  // namespace bc::net
