#pragma once
// Importing connections in two steps. Preview reads a source (OpenSSH client configuration, a
// MobaXterm session file or the program's own export file) into candidates, marks those that look
// like connections the user already has, and writes nothing. Apply creates one connection per
// chosen candidate in one workspace, with its tags and the extra tags, optionally a key credential
// read from its identity file, and its jump host linked by name; it reports what it created and
// why it skipped anything. Apply does not sign the change log; its command does, afterwards.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "import/candidate.hpp"
#include "util/error.hpp"

namespace bc::vault {
class Vault;
}

namespace bc::import {

enum class ImportSource { SshConfig, Mobaxterm, Json };
std::optional<ImportSource> read_import_source(const json& v);
std::string_view source_text(ImportSource s);

struct ImportPreview {
  ImportSource source = ImportSource::SshConfig;
  std::optional<std::string> path;
  std::vector<ImportCandidate> candidates;
  std::vector<std::string> warnings;
  json to_json() const;
};

struct ImportRequest {
  std::optional<std::string> team_id;
  std::vector<ImportCandidate> candidates;
  std::vector<std::string> extra_tags;
  bool import_identity_files = false;
};
// Requires `candidates`; the error is a message for the bridge's invalid-arguments text.
std::expected<ImportRequest, std::string> read_import_request(const json& v);

struct ImportResult {
  std::int64_t created = 0;
  std::int64_t credentials_created = 0;
  std::vector<std::string> warnings;
  json to_json() const;
};

// The largest import file read (configuration, session or export file).
inline constexpr std::size_t kMaxImportFile = 16u << 20;

// The candidates of the program's own export file, or the reader's error text (syntax, a missing
// or repeated member, a wrong type, nesting deeper than the format has). "format" is checked by
// the caller.
struct ExportFileContent {
  std::string format;
  std::vector<ImportCandidate> candidates;
};
std::expected<ExportFileContent, std::string> read_export_file(std::string_view text);

// The candidates of one source's text, without duplicate marks. `path` is where the text came
// from (Include lines resolve against its folder). Refuses only an export file that does not
// read.
Result<ImportPreview> read_source(ImportSource source, std::string_view text, const std::optional<std::string>& path,
                                  const std::optional<std::filesystem::path>& home);

// The preview command's work: reads `content`, else the file at `path`, then marks duplicates
// against every live connection.
Result<ImportPreview> preview(const db::Pool& pool, ImportSource source, const std::optional<std::string>& path,
                              const std::optional<std::string>& content,
                              const std::optional<std::filesystem::path>& home);

Result<ImportResult> apply(const db::Pool& pool, const vault::Vault& vault, const ImportRequest& request,
                           const std::optional<std::filesystem::path>& home);

// The user's home directory: $HOME when it is absolute, else the password database's entry.
std::optional<std::filesystem::path> home_dir();

// The user's ~/.ssh/config when something is there (following links), else none.
std::optional<std::string> default_ssh_config_path(const std::optional<std::filesystem::path>& home);

}  // namespace bc::import
