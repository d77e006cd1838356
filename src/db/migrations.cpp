/*
 * Turns the embedded SQL scripts into a sorted list of migrations and brings a database up to it.
 * The list is parsed and hashed once per process; the functions that take a connection compare it,
 * or a set the caller supplies, with the recorded rows. repair_line_endings helps only when called
 * before run, because run refuses a checksum that differs in a single byte. Errors from run are
 * all turned into Migrate errors, while the other functions pass database errors on unchanged.
 */
#include "db/migrations.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "util/embedded.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace bc::db::migrations_embedded {
std::span<const bc::EmbeddedFile> embedded_files();
}

namespace bc::db::migrations {
namespace {

auto log() { return bc::logger("brindlecrest_lib::db"); }

// "0002_credential_metadata.sql" -> {2, "credential metadata"}.
bool parse_name(std::string_view name, std::int64_t& version, std::string& description) {
  if (!name.ends_with(".sql")) return false;
  name.remove_suffix(4);
  const auto sep = name.find('_');
  // A name without a number or without a separator is refused, as "_x.sql" and "0002.sql" would
  // be.
  if (sep == 0 || sep == std::string_view::npos) return false;
  std::int64_t v = 0;
  for (char ch : name.substr(0, sep)) {
    if (ch < '0' || ch > '9') return false;
    // Leading zeros drop out: "0012" goes through 0, 0, 1 and 12.
    v = v * 10 + (ch - '0');
  }
  version = v;
  description.assign(name.substr(sep + 1));
  std::replace(description.begin(), description.end(), '_', ' ');
  return true;
}

std::vector<Migration> load_embedded() {
  std::vector<Migration> out;
  for (const auto& f : migrations_embedded::embedded_files()) {
    std::int64_t version = 0;
    std::string description;
    // The path has to be a bare file name, since a directory prefix would fail the digit check and
    // the script would be skipped.
    if (!parse_name(f.path, version, description)) continue;
    out.push_back(make(version, std::move(description), f.data));
  }
  std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
  return out;
}

// Resumes after each hit and never searches the inserted text, so "\n" can be replaced by "\r\n"
// without looping. `from` must not be empty, as an empty match would not move the position on.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  std::size_t pos = 0;
  for (;;) {
    const auto hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos)).append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The stored blob can have any length, so sizes are compared first; otherwise std::equal could
// read past the end of `sum`.
bool same(const std::vector<std::uint8_t>& stored, const Checksum& sum) {
  return stored.size() == sum.size() && std::equal(stored.begin(), stored.end(), sum.begin());
}

// The pointer refers into `set` and is valid only as long as its storage; an unknown version gives
// nullptr.
const Migration* find(std::span<const Migration> set, std::int64_t version) {
  for (const auto& m : set)
    if (m.version == version) return &m;
  return nullptr;
}

struct Applied {
  std::int64_t version;
  std::vector<std::uint8_t> checksum;
  bool success;
};

Result<std::vector<Applied>> read_applied(Connection& c) {
  BC_TRY(auto st, c.prepare("SELECT version, checksum, success FROM _schema_migrations ORDER BY version"));
  std::vector<Applied> rows;
  for (;;) {
    BC_TRY(bool row, st.step());
    if (!row) break;
    rows.push_back({st.int64(0), st.blob(1), st.int64(2) != 0});
  }
  return rows;
}

AppError as_migrate(const AppError& e) { return AppError::migrate(e.detail()); }

// The script and its bookkeeping row share one commit, so neither is kept without the other. A
// script must not contain its own BEGIN, which SQLite rejects inside an open transaction.
Status apply_one(Connection& c, const Migration& m) {
  const auto started = std::chrono::steady_clock::now();
  // Immediate mode takes the write lock up front, so a competing writer shows up here and not
  // halfway through the script.
  auto tx = Transaction::begin(c, Transaction::Mode::Immediate);
  if (!tx) return fail(as_migrate(tx.error()));
  if (auto r = c.exec(m.script); !r)
    return fail(
        AppError::migrate(fmt::format("migration {} ({}) failed: {}", m.version, m.description, r.error().detail())));
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  if (auto r = c.run(
          "INSERT INTO _schema_migrations (version, description, installed_on, success, checksum, execution_time) "
          "VALUES (?, ?, ?, 1, ?, ?)",
          m.version, m.description, now_ms(), std::span<const std::uint8_t>(m.checksum),
          static_cast<std::int64_t>(elapsed.count()));
      !r)
    return fail(as_migrate(r.error()));
  if (auto r = tx->commit(); !r) return fail(as_migrate(r.error()));
  return {};
}

}  // namespace

// gnutls_hash_fast is not told the size of the buffer; it writes 48 bytes, which is exactly what
// Checksum holds.
Checksum sha384(std::string_view bytes) {
  Checksum out{};
  // SHA-384 is always available in GnuTLS; a failure here means a broken installation.
  if (gnutls_hash_fast(GNUTLS_DIG_SHA384, bytes.data(), bytes.size(), out.data()) != 0) std::abort();
  return out;
}

// The script is referred to and not copied, so its bytes must outlive the migration.
Migration make(std::int64_t version, std::string description, std::string_view script) {
  return Migration{version, std::move(description), script, sha384(script)};
}

std::span<const Migration> embedded() {
  static const std::vector<Migration> all = load_embedded();
  return all;
}

Result<bool> bookkeeping_exists(Connection& c) {
  BC_TRY(auto st, c.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"));
  st.bind_all(kBookkeepingTable);
  return st.step();
}

Result<std::int64_t> applied_version(Connection& c) {
  BC_TRY(bool exists, bookkeeping_exists(c));
  if (!exists) return 0;
  BC_TRY(auto st, c.prepare("SELECT MAX(version) FROM _schema_migrations WHERE success = 1"));
  BC_TRY(bool row, st.step());
  // MAX over an empty table still gives one row, holding NULL, so the null check is what catches
  // that case.
  if (!row || st.is_null(0)) return 0;
  return st.int64(0);
}

Status repair_line_endings(Connection& c, std::span<const Migration> set) {
  BC_TRY(bool exists, bookkeeping_exists(c));
  if (!exists) return {};
  struct Row {
    std::int64_t version;
    std::vector<std::uint8_t> checksum;
  };
  // All rows are read out first, so the table is not updated while the select is still walking it.
  std::vector<Row> rows;
  {
    BC_TRY(auto st, c.prepare("SELECT version, checksum FROM _schema_migrations"));
    for (;;) {
      BC_TRY(bool row, st.step());
      if (!row) break;
      rows.push_back({st.int64(0), st.blob(1)});
    }
  }
  for (const auto& row : rows) {
    const Migration* m = find(set, row.version);
    if (!m || same(row.checksum, m->checksum)) continue;
    // Going through LF first avoids doubled carriage returns: "a\r\nb" becomes "a\nb" and then
    // "a\r\nb" again, where a direct replacement would give "a\r\r\nb".
    const std::string lf = replace_all(m->script, "\r\n", "\n");
    const std::string crlf = replace_all(lf, "\n", "\r\n");
    if (!same(row.checksum, sha384(lf)) && !same(row.checksum, sha384(crlf))) continue;
    log()->info("migration {} was applied by a build with other line endings; accepting it", row.version);
    // Only the checksum changes; the script is not run again.
    BC_TRY_VOID(c.run("UPDATE _schema_migrations SET checksum = ? WHERE version = ?",
                      std::span<const std::uint8_t>(m->checksum), row.version));
  }
  return {};
}

Status run(Connection& c, std::span<const Migration> set) {
  if (auto r = c.exec("CREATE TABLE IF NOT EXISTS _schema_migrations ("
                      " version INTEGER PRIMARY KEY,"
                      " description TEXT NOT NULL,"
                      " installed_on INTEGER NOT NULL,"
                      " success INTEGER NOT NULL,"
                      " checksum BLOB NOT NULL,"
                      " execution_time INTEGER NOT NULL)");
      !r)
    return fail(as_migrate(r.error()));
  auto applied = read_applied(c);
  if (!applied) return fail(as_migrate(applied.error()));

  // The three checks cover the whole history before any migration is applied, so a refusal leaves
  // the schema as it was.
  for (const auto& a : *applied)
    if (!a.success)
      return fail(
          AppError::migrate(fmt::format("migration {} is partially applied; the database needs repair", a.version)));
  for (const auto& a : *applied)
    if (!find(set, a.version))
      return fail(AppError::migrate(fmt::format("migration {} was applied but is unknown to this build", a.version)));
  // Relies on the loop before it: every recorded version is known by now, so find cannot give
  // nullptr here.
  for (const auto& a : *applied)
    if (!same(a.checksum, find(set, a.version)->checksum))
      return fail(AppError::migrate(fmt::format("migration {} was applied with a different script", a.version)));

  std::vector<const Migration*> pending;
  // A version counts as pending whenever it has no row, even below the highest applied one: with 1
  // and 3 recorded and a set of 1, 2 and 3, version 2 is applied.
  for (const auto& m : set) {
    const bool done =
        std::any_of(applied->begin(), applied->end(), [&](const Applied& a) { return a.version == m.version; });
    if (!done) pending.push_back(&m);
  }
  std::sort(pending.begin(), pending.end(),
            [](const Migration* a, const Migration* b) { return a->version < b->version; });
  for (const Migration* m : pending) BC_TRY_VOID(apply_one(c, *m));
  return {};
}

}  // namespace bc::db::migrations
