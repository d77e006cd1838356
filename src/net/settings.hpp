#pragma once
// The device's peer-network settings: one record kept as compact JSON in the device-local app
// setting "net.settings" (never synced). The node reads it afresh at every start; while
// `enabled` is false the node stays off.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "util/error.hpp"

namespace bc::net {

inline constexpr std::string_view kSettingsKey = "net.settings";

enum class RelayMode { Off, Public, Custom };

struct NetSettings {
  bool enabled = false;
  bool discovery = true;
  RelayMode relay = RelayMode::Off;
  std::string relay_url;  // used only with RelayMode::Custom
  std::uint16_t port = 47474;

  bool operator==(const NetSettings&) const = default;
};

// Reads a stored record: an object whose members are all optional (a missing one takes its
// default, unknown ones are ignored); "relay" is "off", "public" or "custom", or an object with
// exactly one of those names holding null. Any fault (another kind of value, a wrong type, a port
// past 65535, a repeated member, text after the object) makes the whole record invalid: none.
std::optional<NetSettings> read_settings(std::string_view text);

// The stored settings: the defaults when there is no row or its text is not a valid record.
// Fails only with the database's error. Never logs.
Result<NetSettings> load_settings(const db::Pool& pool);

}  // namespace bc::net
