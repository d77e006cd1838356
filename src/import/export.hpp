#pragma once
// Exporting saved connections as the program's own JSON file (importable again) or as OpenSSH
// client configuration text. Neither carries a credential, secret, key path, workspace or record
// id; the OpenSSH form leaves out the notes too. In the OpenSSH form no stored value can change
// the meaning of the file: aliases are unique and made of safe characters only, a value with white space,
// "#" or a leading "-" or "=" is quoted, and a value that no quoting makes safe (a control
// character, a double quote) is left out with a comment saying so.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection_types.hpp"
#include "db/pool.hpp"
#include "util/error.hpp"

namespace bc::import {

enum class ExportFormat { SshConfig, Json };
// "ssh_config" or "json", or the one-member object of either name with a null value.
std::optional<ExportFormat> read_export_format(const nlohmann::ordered_json& v);

// "key:value", or the value alone for a plain tag.
std::string tag_label(const db::tags::Tag& tag);

struct Rendered {
  std::string text;
  std::size_t count = 0;  // connections selected
};

// Pure rendering over already listed connections (name order) and tags; `ids` selects (none: all).
Rendered render(ExportFormat format, const std::vector<db::connections::Connection>& connections,
                const std::vector<db::tags::Tag>& tags, const std::optional<std::vector<std::string>>& ids,
                std::int64_t exported_at);

// Reads every live connection and tag and renders them. Writes nothing.
Result<Rendered> render_export(const db::Pool& pool, ExportFormat format,
                               const std::optional<std::vector<std::string>>& ids);

// Renders and writes the text to `path` in one whole-file write; the number of connections.
Result<std::size_t> write_export(const db::Pool& pool, ExportFormat format,
                                 const std::optional<std::vector<std::string>>& ids, const std::string& path);

// A stored value as an OpenSSH configuration argument: as it is, in double quotes, or none when it
// cannot be written safely at all.
std::optional<std::string> config_argument(std::string_view value);
// The alias base of a connection name: white-space runs become "-", lower case, safe characters
// only ("host" when nothing is left).
std::string alias_base(std::string_view name);

}  // namespace bc::import
