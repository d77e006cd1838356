#pragma once
// Opening the store: data directory, database file, pool, schema migrations and seed rows.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "db/migrations.hpp"
#include "db/pool.hpp"

namespace bc::db {

// Creates the application data directory (and missing parents) readable by the owner only
// (0700). An existing directory is left as it is. Io error on failure.
Status prepare_data_dir(const std::filesystem::path& dir);

// Refuses a database file that SQLite's quick check finds damaged (Db error naming the file, the
// file left as it is). Then opens (creating, mode 0600) the database file, builds the pool (WAL, synchronous NORMAL, foreign
// keys, 5 s busy timeout, 100 cached statements, at most 8 connections), repairs line-ending
// checksums, applies the embedded migrations, logs the version change and makes sure a live
// Personal workspace exists. Called once at start-up before anything else uses the database.
Result<Pool> open(const std::string& path);

// The same with a chosen migration set (tests: databases left behind by older builds).
Result<Pool> open(const std::string& path, std::span<const migrations::Migration> set);

// The schema version: the highest successfully applied migration, 0 for a new database.
Result<std::int64_t> applied_version(const Pool& pool);

}  // namespace bc::db
