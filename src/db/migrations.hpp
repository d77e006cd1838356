#pragma once
// The versioned, forward-only schema migrations and their runner.
//
// Each migration is an SQL script embedded byte for byte (migrations/NNNN_description.sql) and is
// checksummed with SHA-384 of those exact bytes. The runner keeps one bookkeeping row per applied
// migration and refuses to touch a database whose history does not match this build's scripts.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace bc::db::migrations {

using Checksum = std::array<std::uint8_t, 48>;

struct Migration {
  std::int64_t version = 0;
  std::string description;  // "credential metadata" for 0002_credential_metadata.sql
  std::string_view script;  // the exact embedded bytes
  Checksum checksum{};      // SHA-384 of `script`
};

// The bookkeeping table: version, description, installed_on, success, checksum, execution_time.
inline constexpr std::string_view kBookkeepingTable = "_schema_migrations";

// The migrations compiled into this build, ascending by version.
std::span<const Migration> embedded();

// Builds a migration from a script (tests use this for scripts of their own).
Migration make(std::int64_t version, std::string description, std::string_view script);

Checksum sha384(std::string_view bytes);

// Whether the bookkeeping table exists (looked up by name and type in sqlite_master).
Result<bool> bookkeeping_exists(Connection& c);

// Highest successfully applied version; 0 without bookkeeping table or rows.
Result<std::int64_t> applied_version(Connection& c);

// Accepts bookkeeping rows whose checksum is that of the same script saved with the other line
// endings (CRLF vs LF), rewriting the stored checksum to this build's. Other mismatches are left
// for `run` to refuse.
Status repair_line_endings(Connection& c, std::span<const Migration> set);

// Validates the recorded history against `set` and applies every missing migration in ascending
// order, each in its own transaction together with its bookkeeping row. Refusals and failing
// scripts are Migrate errors; migrations applied before a failing one stay applied.
Status run(Connection& c, std::span<const Migration> set);

}  // namespace bc::db::migrations
