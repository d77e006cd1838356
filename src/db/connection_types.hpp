#pragma once
// Records of saved connections, their port forwards, tags, smart views and copy results, with
// their JSON forms. Everything here is pure: no database, no state.
//
// Readers of record arguments return the reader's own message on failure ("missing field `name`",
// "invalid type: ..., expected struct ConnectionInput"); the command wraps it in the bridge's
// invalid-arguments text for the argument's key.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json_writer.hpp"

namespace bc::db {

using json = nlohmann::ordered_json;

template <class T>
using Decoded = std::expected<T, std::string>;

// User text rules shared by connections, tags and smart views.
namespace text {
// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Removes White_Space characters at both ends; inner white space stays.
std::string_view trim(std::string_view s);
// True when `s` holds a White_Space character, a comma or a colon anywhere.
bool has_space_comma_colon(std::string_view s);
}  // namespace text

namespace connections {

// The operating systems a connection can be marked with (besides "none"); detection maps what a
// server reports onto these, and the page keeps a label and icon for each.
inline constexpr std::array<std::string_view, 31> kOsIds = {
    "ubuntu",   "debian",   "rhel",      "fedora",    "centos",  "rocky",       "almalinux", "oracle",
    "amazon",   "opensuse", "suse",      "arch",      "manjaro", "endeavouros", "alpine",    "gentoo",
    "nixos",    "void",     "slackware", "linuxmint", "pop",     "elementary",  "zorin",     "kali",
    "raspbian", "linux",    "macos",     "freebsd",   "openbsd", "netbsd",      "windows"};

enum class ForwardKind { Local, Remote, Dynamic };
std::string_view to_string(ForwardKind k);

// One saved port forward.
struct PortForward {
  ForwardKind kind = ForwardKind::Local;
  std::string bind_host;
  std::uint16_t bind_port = 0;
  std::string dest_host;
  std::uint16_t dest_port = 0;
  bool operator==(const PortForward&) const = default;
};

json to_json(const PortForward& f);
// The same JSON, written as text (the long list answers; see util/json_writer.hpp).
void write_json(JsonWriter& w, const PortForward& f);
// An object or a positional array of the five members; absent hosts read as "", an absent
// destination port as 0; null is a wrong type.
Decoded<PortForward> read_port_forward(const json& v);
// The stored form: one JSON array without white space, every member present.
std::string forwards_to_text(const std::vector<PortForward>& forwards);
// Stored text that cannot be read in full gives an empty list (never a partial one).
std::vector<PortForward> forwards_from_text(std::string_view stored);

// Checks and cleans a host of a forward: trims, drops leading "[" and trailing "]", then allows
// only ASCII letters, digits and . - _ : % * and no leading "-". `label` names the host in the
// refusal ("listening address", "destination host").
Result<std::string> check_forward_host(std::string_view text, std::string_view label);
// The validation of one forward: listening port, listening host, then the destination (cleared
// for a dynamic forward).
Result<PortForward> validate_forward(const PortForward& f);

// The argument of create and update.
struct ConnectionInput {
  std::optional<std::string> team_id;
  std::string name;
  std::string host;
  std::optional<std::uint64_t> port;
  std::optional<std::string> username;
  std::optional<std::string> credential_id;
  std::optional<std::string> jump_host_id;
  std::string notes;
  std::optional<std::vector<PortForward>> port_forwards;
  std::optional<std::vector<std::string>> tag_ids;
};
Decoded<ConnectionInput> read_connection_input(const json& v);

// What validation hands to the store.
struct NormalizedInput {
  std::string name;
  std::string host;
  std::string notes;
  std::optional<std::string> username;
  std::optional<std::string> port_forwards;  // stored form; none when the input had none
  std::uint16_t port = 22;
};

// A saved connection as every reader sees it. The six members from is_favorite to os_override
// are this device's own state.
struct Connection {
  std::string id;
  std::string team_id;
  std::string name;
  std::string host;
  std::int64_t port = 22;
  std::optional<std::string> username;
  std::optional<std::string> credential_id;
  std::optional<std::string> jump_host_id;
  std::string notes;
  std::vector<PortForward> port_forwards;
  std::vector<std::string> tag_ids;  // a set: no defined order
  bool is_favorite = false;
  std::optional<std::int64_t> last_connected_at;
  std::int64_t connect_count = 0;
  std::optional<std::string> os_id;
  std::optional<std::string> os_name;
  std::optional<std::string> os_override;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};
json to_json(const Connection& c);
// The same, moving the texts out of `c` (long lists).
json to_json(Connection&& c);
void write_json(JsonWriter& w, const Connection& c);
// A list of connections in the page bridge's table form (util/json_table.hpp): the records of
// json_array_text, members in the same order.
std::string table_text(std::span<const Connection> list);

// One row of the connection query.
struct ConnectionRow {
  std::string id, team_id, name, host, notes, port_forwards;
  std::int64_t port = 0, created_at = 0, updated_at = 0;
  std::optional<std::string> username, credential_id, jump_host_id;
  bool is_favorite = false;
  std::optional<std::int64_t> last_connected_at;
  std::int64_t connect_count = 0;
  std::optional<std::string> os_id, os_name, os_override;
  std::optional<std::string> tag_ids;  // ids joined by ","
};
// Never fails: unreadable forwards give an empty list.
Connection connection_from_row(ConnectionRow row);

}  // namespace connections

namespace tags {

struct Tag {
  std::string id;
  std::string team_id;
  std::string key;
  std::string value;
  std::optional<std::string> color;
};
json to_json(const Tag& t);
void write_json(JsonWriter& w, const Tag& t);

struct TagInput {
  std::optional<std::string> team_id;
  std::string key;
  std::string value;
  std::optional<std::string> color;
};
Decoded<TagInput> read_tag_input(const json& v);

// "key:value", or the value alone for a plain tag.
std::string label(std::string_view key, std::string_view value);

}  // namespace tags

namespace smart_views {

struct SmartView {
  std::string id;
  std::string name;
  std::string query;
  std::int64_t position = 0;
};
json to_json(const SmartView& v);
void write_json(JsonWriter& w, const SmartView& v);

struct SmartViewInput {
  std::string name;
  std::string query;
  std::optional<std::int64_t> position;
};
Decoded<SmartViewInput> read_smart_view_input(const json& v);

}  // namespace smart_views

namespace copy {

struct CopyResult {
  std::uint64_t connections = 0;
  std::uint64_t credentials = 0;
  std::uint64_t tags = 0;
};
json to_json(const CopyResult& r);

}  // namespace copy

}  // namespace bc::db
