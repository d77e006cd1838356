#pragma once
// Browsing a server's files over a session's SFTP client: listing (with links to directories
// shown as directories), creating, renaming and removing, and the listing's JSON form.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/sftp/client.hpp"
#include "util/error.hpp"

namespace bc::ssh::sftp {

enum class EntryKind { File, Dir, Symlink, Other };

struct SftpEntry {
  std::string name;
  std::string path;
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified;     // Unix seconds
  std::optional<std::uint32_t> permissions;  // masked with 0o7777
};

struct SftpListing {
  std::string path;  // the canonical path, as the server returned it
  std::vector<SftpEntry> entries;
  std::size_t hidden_names = 0;  // entries left out because their names are not file names
};

nlohmann::ordered_json to_json(const SftpEntry& e);
nlohmann::ordered_json to_json(const SftpListing& l);
std::string_view kind_text(EntryKind k);

// "{parent}{name}" when the parent ends with "/", else "{parent}/{name}" (so "" + "x" is "/x").
std::string join_remote_path(std::string_view parent, std::string_view name);
// Directories first; then by the names' full Unicode lower-case forms compared as UTF-8 bytes.
// A strict weak order; use it with a stable sort so equal names keep the server's order.
bool compare_entries(const SftpEntry& a, const SftpEntry& b);
// The full Unicode default lower-case mapping of UTF-8 text (invalid bytes read as U+FFFD).
std::string unicode_lower(std::string_view utf8);
// The kind of a listing entry from its own attributes (a link is a symlink here).
EntryKind kind_of(const Attrs& a);
// An entry built from a listing name (the name made valid UTF-8, the path joined from it).
SftpEntry make_entry(std::string_view dir, const NameEntry& n);
// Whether a name from a listing can stand for one entry of its folder: not empty, not "." or "..",
// without "/" or NUL (joined to its folder, such a name would name another file, or a shorter one
// once the server reads it as a C string).
bool usable_name(std::string_view name);

// The whole directory `path` ("." when it is empty or white space only), canonicalised, without
// "." and "..", links that lead to directories shown as directories, sorted. Other entries whose
// names are not usable_name() are left out too, and counted in `hidden_names`.
asio::awaitable<Result<SftpListing>> list_directory(Client& client, std::string path);
// A new directory (the server picks its mode); parents are not created.
asio::awaitable<Result<void>> make_directory(Client& client, std::string path);
// Renames `from` to `to`, refusing ("{to} already exists") when `to` exists.
asio::awaitable<Result<void>> rename_entry(Client& client, std::string from, std::string to);
// Removes a file or link, or a directory tree depth first (links are removed, never followed).
// Entries whose names are not usable_name() (other than "." and "..") are never acted on: they
// are left in place with the folders that contain them, and the removal then fails naming them.
asio::awaitable<Result<void>> remove_path(Client& client, std::string path);

}  // namespace bc::ssh::sftp
