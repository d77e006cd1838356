#pragma once
// The record every import reader produces: one connection proposed for import, with its JSON
// form (the preview writes every member; apply reads the four required ones and defaults the
// rest), and the small helpers the readers share.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection_types.hpp"

namespace bc::import {

using json = nlohmann::ordered_json;
using db::connections::PortForward;

struct ImportCandidate {
  std::string name;
  std::string host;
  std::int64_t port = 22;
  std::optional<std::string> username;
  std::vector<std::string> tags;  // labels: "key:value" or a plain value
  std::optional<std::string> identity_file;
  std::optional<std::string> proxy_jump;
  std::string notes;
  std::vector<PortForward> port_forwards;
  std::optional<std::string> duplicate_of;
  bool operator==(const ImportCandidate&) const = default;
};

// {name, host, port, username, tags, identityFile, proxyJump, notes, portForwards, duplicateOf}.
json to_json(const ImportCandidate& c);
// Requires name, host, port (an integer) and tags; the others default; other members are
// ignored. The error is a message for the bridge's invalid-arguments text.
std::expected<ImportCandidate, std::string> read_candidate(const json& v);

// "{host lower}|{port}|{user lower}", the key by which a candidate is matched to an existing
// connection.
std::string duplicate_key(std::string_view host, std::int64_t port, const std::optional<std::string>& username);

// A leading "~/" (or "~\") becomes the home directory joined with the rest; everything else, and
// everything without a home directory, is returned unchanged.
std::string expand_home(std::string_view path, const std::optional<std::filesystem::path>& home);

// One forward endpoint: "[host]:port", "host:port" (split at the last ":") or "port". The port is
// 0 to 65535 with an optional "+"; anything else gives none.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text);

// Reads a file for import: a regular file of at most `limit` bytes, decoded as UTF-8 with every
// invalid sequence replaced by U+FFFD. The error is the operating system's text, "not a regular
// file", or "larger than {n} bytes".
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path, std::size_t limit);
// Text from a file: UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A signed decimal integer with an optional sign, nothing else; none when it does not read.
std::optional<std::int64_t> parse_i64(std::string_view text);

// ASCII white space trimmed at both ends (the configuration formats' own notion).
std::string_view trim_ascii(std::string_view s);
// Unicode White_Space trimmed at both ends.
std::string_view trim_unicode(std::string_view s);

}  // namespace bc::import
