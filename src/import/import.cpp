/*
 * Turns text from three kinds of source into ImportCandidate records, and writes requested
 * candidates to the database. preview obtains the text, parses it through read_source and marks
 * the candidates that match an existing connection, without storing anything. apply takes an
 * ImportRequest, creates tags, key credentials and connections through ImportWrites, and links
 * jump hosts in a second pass once the new ids are known. A candidate or key that cannot be used
 * becomes a warning and the import goes on; other failures end it, and apply still commits what
 * was written up to then.
 */
#include "import/import.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "db/connections.hpp"
#include "db/credentials.hpp"
#include "db/tags.hpp"
#include "db/teams.hpp"
#include "import/mobaxterm.hpp"
#include "import/ssh_config.hpp"
#include "import/text.hpp"
#include "util/json_depth.hpp"
#include "util/json_refusal.hpp"
#include "util/small_file.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace bc::import {

namespace fs = std::filesystem;

namespace {

std::string shown(std::string_view s) { return text::visible(s, text::Layout::Line); }

// Keeps three outcomes apart: a wrong type is an error, an absent or null member is an empty
// optional, and a string is a value even when it is empty.
std::expected<std::optional<std::string>, std::string> nullable_text(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

// Reads one entry of the kind render_json writes, stopping at the first bad member. Name and host
// are required and an absent port stays 22. Null is accepted for username and jumpHost, but is a
// type error for port, notes, tags and portForwards. Members not read here are ignored.
std::expected<ImportCandidate, std::string> export_connection(const json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct ExportConnection"));
  ImportCandidate c;
  for (const char* required : {"name", "host"}) {
    auto it = v.find(required);
    if (it == v.end()) return std::unexpected("missing field `" + std::string(required) + "`");
    if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
  }
  c.name = v["name"].get<std::string>();
  c.host = v["host"].get<std::string>();
  if (auto it = v.find("port"); it != v.end()) {
    // An unsigned number above INT64_MAX, such as 9223372036854775808, would turn negative in the
    // conversion below. The port range is not checked here: 70000 and -1 both pass this test.
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
      return std::unexpected(invalid_type(*it, "i64"));
    c.port = it->get<std::int64_t>();
  }
  auto user = nullable_text(v, "username");
  if (!user) return std::unexpected(user.error());
  c.username = std::move(*user);
  auto jump = nullable_text(v, "jumpHost");
  if (!jump) return std::unexpected(jump.error());
  // The exported jump host is a connection name. Stored as proxy_jump, it is resolved by
  // write_import in the same way as a ProxyJump text.
  c.proxy_jump = std::move(*jump);
  if (auto it = v.find("notes"); it != v.end()) {
    if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
    c.notes = it->get<std::string>();
  }
  if (auto it = v.find("tags"); it != v.end()) {
    if (!it->is_array()) return std::unexpected(invalid_type(*it, "a sequence"));
    for (const auto& t : *it) {
      if (!t.is_string()) return std::unexpected(invalid_type(t, "a string"));
      c.tags.push_back(t.get<std::string>());
    }
  }
  if (auto it = v.find("portForwards"); it != v.end()) {
    if (!it->is_array()) return std::unexpected(invalid_type(*it, "a sequence"));
    for (const auto& f : *it) {
      auto pf = db::connections::read_port_forward(f);
      if (!pf) return std::unexpected(pf.error());
      c.port_forwards.push_back(std::move(*pf));
    }
  }
  return c;
}

// A tag label checked as import takes it: (key, value), or none when refused.
std::optional<std::pair<std::string, std::string>> split_label(std::string_view trimmed) {
  if (trimmed.empty()) return std::nullopt;
  for (char32_t c : to_u32(trimmed))
    if (is_space(c) || c == U',') return std::nullopt;
  // "env:prod" gives ("env", "prod") and "prod" gives ("", "prod"). ":prod", "env:" and "a:b:c"
  // are refused, as "a b" and "a,b" were above.
  const auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return std::pair<std::string, std::string>("", std::string(trimmed));
  const std::string_view key = trimmed.substr(0, colon), value = trimmed.substr(colon + 1);
  if (key.empty() || value.empty() || value.find(':') != std::string_view::npos) return std::nullopt;
  return std::pair<std::string, std::string>(std::string(key), std::string(value));
}

// The first hop of a ProxyJump text as a lower-cased name: before ",", after the last "@",
// before the first ":".
std::string first_hop(std::string_view jump) {
  // Without a comma, find gives npos and substr keeps the whole text. "Admin@Bastion:2222,inner"
  // is cut to "Admin@Bastion:2222", then "Bastion:2222", then "Bastion", and comes back as
  // "bastion".
  std::string_view hop = jump.substr(0, jump.find(','));
  hop = trim_unicode(hop);
  // The last "@" is the separator, so a user name that itself contains "@" is removed whole.
  if (const auto at = hop.rfind('@'); at != std::string_view::npos) hop.remove_prefix(at + 1);
  hop = hop.substr(0, hop.find(':'));
  return unicode_lower(hop);
}

// What the jump host pass needs to know about a connection this run inserted. The name is
// lower-cased to compare equal with what first_hop returns.
struct Created {
  std::string id;
  std::string lowered_name;
  std::optional<std::string> proxy_jump;
};

// The writes of one import on one pooled connection, in few transactions instead of one per
// record: each store operation runs under a savepoint, so one that fails leaves nothing behind,
// exactly as if it had been committed on its own; the transaction is committed every
// kStepsPerCommit operations, so the write lock is never held long whatever the size of the
// import, and at the end, also when the import ends with an error: what was created before the
// error stays.
class ImportWrites {
public:
  static constexpr std::size_t kStepsPerCommit = 1000;

  // Takes the pooled connection but begins no transaction; ensure_transaction does that when the
  // first write comes.
  static Result<ImportWrites> open(const db::Pool& pool) {
    BC_TRY(auto lease, pool.acquire());
    return ImportWrites(std::move(lease));
  }

  // For reads beside the steps. They run on the writing connection, so they see rows this import
  // has not committed yet.
  db::Connection& conn() { return *lease_; }

  // Runs one store operation (a function of the connection giving a Result) under a savepoint.
  template <class F>
  auto step(F&& write) -> std::invoke_result_t<F&, db::Connection&> {
    if (auto ready = ensure_transaction(); !ready) return fail(std::move(ready).error());
    // The savepoint sits inside the open transaction, so undoing one operation leaves the earlier
    // ones of the same batch in place.
    BC_TRY_VOID(lease_->exec("SAVEPOINT import_step"));
    auto done = write(*lease_);
    // On success, RELEASE folds the operation into the transaction. On failure, ROLLBACK TO undoes
    // the changes but leaves the savepoint on SQLite's stack, so a RELEASE must follow to remove
    // it.
    if (done) {
      BC_TRY_VOID(lease_->exec("RELEASE import_step"));
    } else if (lease_->in_transaction()) {
      BC_TRY_VOID(lease_->exec("ROLLBACK TO import_step; RELEASE import_step"));
    } else {
      // SQLite ended the whole transaction itself (a full disk, an I/O failure): what it held is
      // gone, and nothing more may be written as if it were still open.
      tx_.reset();
      return fail(AppError::db("the import's transaction was rolled back: " + done.error().display()));
    }
    // Failed operations count as well. The savepoint is gone by now, so the commit falls between
    // two operations; if it fails, its error is returned in place of the operation's own result.
    if (++steps_ >= kStepsPerCommit) BC_TRY_VOID(commit());
    return done;
  }

  // Runs one statement in the open transaction.
  template <class... A>
  Status run(std::string_view sql, const A&... args) {
    BC_TRY_VOID(ensure_transaction());
    return lease_->run(sql, args...);
  }

  // Commits what was written so far; the next step begins a new transaction.
  Status commit() {
    steps_ = 0;
    // Having nothing open counts as success, so apply can call this at the end without knowing
    // whether the last step has just committed.
    if (!tx_) return {};
    // tx_ is emptied before the commit is tried, so that a failed commit leaves no stale
    // transaction behind for the next step.
    auto tx = std::move(*tx_);
    tx_.reset();
    if (!lease_->in_transaction()) return {};
    return tx.commit();
  }

private:
  explicit ImportWrites(db::PooledConnection lease) : lease_(std::move(lease)) {}

  // Begins a transaction when there is none. If tx_ is set but SQLite no longer has a transaction
  // open, the earlier writes of the batch are lost, and the caller gets an error instead of a
  // silent fresh start.
  Status ensure_transaction() {
    if (tx_) {
      if (lease_->in_transaction()) return {};
      tx_.reset();
      return fail(AppError::db("the import's transaction was rolled back"));
    }
    // Immediate mode takes the write lock at the start. A transaction that began as a reader could
    // be refused later, when its first write has to upgrade the lock.
    BC_TRY(auto tx, db::Transaction::begin(*lease_, db::Transaction::Mode::Immediate));
    tx_.emplace(std::move(tx));
    return {};
  }

  // Declared before tx_ so that it is destroyed after it: the transaction must end while the
  // connection is still held.
  db::PooledConnection lease_;
  std::optional<db::Transaction> tx_;
  std::size_t steps_ = 0;
};

// Looks within one team and passes over deleted rows. With several matches, any one of them may be
// returned, as the query sets no order.
Result<std::optional<std::string>> credential_by_fingerprint(db::Connection& conn, const std::string& team,
                                                             const std::string& fingerprint) {
  BC_TRY(auto st, conn.prepare("SELECT id FROM credentials WHERE team_id = ? AND fingerprint = ? AND is_deleted = "
                               "0 LIMIT 1"));
  st.bind_all(team, fingerprint);
  BC_TRY(bool row, st.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.text(0));
}

// A key file turned into a credential of `team`: its id, or none (with a warning) when the file
// cannot be used. Errors end the import.
Result<std::optional<std::string>> key_credential(ImportWrites& writes, const vault::Vault& vault,
                                                  const std::string& team, const std::string& identity_file,
                                                  const std::optional<fs::path>& home, ImportResult& result) {
  const std::string expanded = expand_home(identity_file, home);
  auto bytes = read_small_file(expanded, db::credentials::kMaxPrivateKeyFile);
  if (!bytes) {
    result.warnings.push_back("Could not read key " + shown(expanded) + ": " + shown(bytes.error().detail()));
    return std::optional<std::string>();
  }
  // read_small_file reports on two levels: an error when reading fails, and an empty result when
  // the file exceeds the limit.
  if (!*bytes) {
    result.warnings.push_back("Could not read key " + shown(expanded) + ": larger than " +
                              std::to_string(db::credentials::kMaxPrivateKeyFile) + " bytes");
    return std::optional<std::string>();
  }
  SecretBytes key = std::move(**bytes);
  // Tested before the bytes are inspected as key text, so a binary file gets this plain message.
  if (!valid_utf8(key.view())) {
    result.warnings.push_back("Could not read key " + shown(expanded) + ": stream did not contain valid UTF-8");
    return std::optional<std::string>();
  }
  auto info = db::credentials::inspect_private_key(key.view());
  if (!info) {
    result.warnings.push_back(shown(expanded) + ": " + shown(info.error().display()));
    return std::optional<std::string>();
  }
  // A key the team already has is reused: no credential is created or counted, and no passphrase
  // warning is given. This also joins two paths to the same key within one import. A key without a
  // fingerprint cannot be matched and goes on to be created.
  if (info->fingerprint) {
    BC_TRY(auto existing, credential_by_fingerprint(writes.conn(), team, *info->fingerprint));
    if (existing) return existing;
  }
  std::string name = fs::path(expanded).filename().string();
  if (name.empty()) name = identity_file;
  if (info->encrypted)
    result.warnings.push_back("Key \"" + shown(name) +
                              "\" is passphrase-protected; add its passphrase under Credentials");
  db::credentials::CredentialInput input;
  input.team_id = team;
  input.name = name;
  input.cred_type = db::credentials::CredType::Key;
  // The key is moved, not copied, and must not be read after this; fingerprint and encryption were
  // taken from it above.
  input.private_key = std::move(key);
  auto created =
      writes.step([&](db::Connection& conn) { return db::credentials::create_credential(conn, vault, input); });
  if (!created) {
    // A validation error concerns this key alone, so it becomes a warning and the connection is
    // made without a credential. Any other kind, such as a database failure, ends the import.
    if (created.error().kind() != AppError::Kind::Validation) return fail(std::move(created).error());
    result.warnings.push_back("Didn't import key \"" + shown(name) + "\": " + shown(created.error().display()));
    return std::optional<std::string>();
  }
  ++result.credentials_created;
  return std::optional<std::string>(created->id);
}

}  // namespace

std::optional<ImportSource> read_import_source(const json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto s = v.get<std::string>();
  if (s == "ssh_config") return ImportSource::SshConfig;
  if (s == "mobaxterm") return ImportSource::Mobaxterm;
  if (s == "json") return ImportSource::Json;
  return std::nullopt;
}

std::string_view source_text(ImportSource s) {
  switch (s) {
    case ImportSource::SshConfig: return "ssh_config";
    case ImportSource::Mobaxterm: return "mobaxterm";
    case ImportSource::Json: return "json";
  }
  // Reached only by a value outside the three enumerators; each of those returns in the switch.
  return "ssh_config";
}

json ImportPreview::to_json() const {
  json list = json::array();
  for (const auto& c : candidates) list.push_back(import::to_json(c));
  json j = json::object();
  j["source"] = source_text(source);
  j["path"] = path ? json(*path) : json(nullptr);
  j["candidates"] = std::move(list);
  j["warnings"] = warnings;
  return j;
}

json ImportResult::to_json() const {
  json j = json::object();
  j["created"] = created;
  j["credentialsCreated"] = credentials_created;
  j["warnings"] = warnings;
  return j;
}

// One bad candidate refuses the whole request, so apply does not start on part of a list. teamId,
// extraTags and importIdentityFiles may be absent or null; candidates must be an array, though it
// may be empty.
std::expected<ImportRequest, std::string> read_import_request(const json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct ImportRequest"));
  ImportRequest r;
  auto team = nullable_text(v, "teamId");
  if (!team) return std::unexpected(team.error());
  r.team_id = std::move(*team);
  auto it = v.find("candidates");
  if (it == v.end()) return std::unexpected(std::string("missing field `candidates`"));
  if (!it->is_array()) return std::unexpected(invalid_type(*it, "a sequence"));
  for (const auto& c : *it) {
    auto cand = read_candidate(c);
    if (!cand) return std::unexpected(cand.error());
    r.candidates.push_back(std::move(*cand));
  }
  if (auto t = v.find("extraTags"); t != v.end() && !t->is_null()) {
    if (!t->is_array()) return std::unexpected(invalid_type(*t, "a sequence"));
    for (const auto& s : *t) {
      if (!s.is_string()) return std::unexpected(invalid_type(s, "a string"));
      r.extra_tags.push_back(s.get<std::string>());
    }
  }
  if (auto b = v.find("importIdentityFiles"); b != v.end() && !b->is_null()) {
    if (!b->is_boolean()) return std::unexpected(invalid_type(*b, "a boolean"));
    r.import_identity_files = b->get<bool>();
  }
  return r;
}

// Checks run from the outside in: nesting depth, syntax, object, repeated members, required
// members, their types, then the connections. The first failure is returned as text, and
// read_source puts it into its message.
std::expected<ExportFileContent, std::string> read_export_file(std::string_view text) {
  // The export file nests three levels deep; anything much deeper is refused before parsing, so
  // a hostile file cannot make the parser build millions of nested values.
  if (!json_depth_within(text, 16)) return std::unexpected(std::string("recursion limit exceeded"));
  // Repeated members have to be caught during parsing: the finished object holds one value per key
  // and shows no trace of the other.
  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  json doc;
  try {
    doc = json::parse(
        text.begin(), text.end(),
        [&](int depth, json::parse_event_t event, json& parsed) {
          // Depth 1 is the top-level object, so a key repeated inside a connection is not reported
          // here. The first repeated key is the one kept for the message.
          if (depth == 1 && event == json::parse_event_t::key && !duplicate) {
            const auto key = parsed.get<std::string>();
            if (!seen.insert(key).second) duplicate = key;
          }
          // Returning false would make the parser drop the value; the callback only watches.
          return true;
        },
        true, false);
  } catch (const json::exception& e) {
    std::string what = e.what();
    // The library's messages open with a bracketed id, as in "[json.exception.parse_error.101]
    // parse error at ...". The id and the space after it are removed, leaving the text from "parse
    // error" on.
    if (const auto close = what.find("] "); what.starts_with('[') && close != std::string::npos)
      what.erase(0, close + 2);
    return std::unexpected(what);
  }
  // Must come before the member lookups below, since indexing an array or a number by name would
  // throw.
  if (!doc.is_object()) return std::unexpected(invalid_type(doc, "struct ExportFile"));
  if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
  for (const char* required : {"format", "version", "exportedAt", "connections"})
    if (!doc.contains(required)) return std::unexpected("missing field `" + std::string(required) + "`");
  if (!doc["format"].is_string()) return std::unexpected(invalid_type(doc["format"], "a string"));
  for (const char* number : {"version", "exportedAt"})
    if (!doc[number].is_number_integer()) return std::unexpected(invalid_type(doc[number], "an integer"));
  const json& list = doc["connections"];
  if (!list.is_array()) return std::unexpected(invalid_type(list, "a sequence"));
  ExportFileContent out;
  // The format is handed back as read; comparing it with the expected name is left to read_source.
  out.format = doc["format"].get<std::string>();
  out.candidates.reserve(list.size());
  for (const auto& v : list) {
    // One unreadable connection refuses the whole file, so the preview does not show a partial
    // list.
    auto c = export_connection(v);
    if (!c) return std::unexpected(c.error());
    out.candidates.push_back(std::move(*c));
  }
  return out;
}

Result<ImportPreview> read_source(ImportSource source, std::string_view text, const std::optional<std::string>& path,
                                  const std::optional<fs::path>& home) {
  ImportPreview p;
  p.source = source;
  p.path = path;
  switch (source) {
    case ImportSource::SshConfig: {
      std::optional<fs::path> base;
      ssh_config::ReadState state;
      // Without a path, base stays none and the stack starts empty. With one, the stack starts
      // with the file itself in canonical form, or as given when that form cannot be worked out.
      if (path) {
        const fs::path file(*path);
        base = file.parent_path();
        std::error_code ec;
        const fs::path canonical = fs::weakly_canonical(file, ec);
        state.stack.push_back(ec ? file : canonical);
      }
      std::vector<ssh_config::HostBlock> blocks;
      ssh_config::parse(text, base, home, 0, blocks, p.warnings, state);
      // Both calls append to the same warnings, so those from parsing come before those from
      // building the candidates.
      p.candidates = ssh_config::candidates(blocks, home, p.warnings);
      break;
    }
    case ImportSource::Mobaxterm: {
      auto parsed = mobaxterm::parse(text, home);
      p.candidates = std::move(parsed.candidates);
      p.warnings = std::move(parsed.warnings);
      break;
    }
    case ImportSource::Json: {
      auto file = read_export_file(text);
      // A file that cannot be read as an export gets the reason in its message; one that reads
      // well but names another format gets the plain sentence.
      if (!file) return fail(AppError::validation("Not a Brindlecrest export file: " + shown(file.error())));
      if (file->format != "brindlecrest-export") return fail(AppError::validation("Not a Brindlecrest export file"));
      p.candidates = std::move(file->candidates);
      break;
    }
  }
  return p;
}

Result<ImportPreview> preview(const db::Pool& pool, ImportSource source, const std::optional<std::string>& path,
                              const std::optional<std::string>& content, const std::optional<fs::path>& home) {
  std::string text;
  // Content wins when both are given. The path is then not opened here, but still goes to
  // read_source, which uses it for the base directory and the preview.
  if (content) {
    text = *content;
  } else if (path) {
    auto read = read_text_file(*path, kMaxImportFile);
    if (!read) return fail(AppError::validation("Could not read " + shown(*path) + ": " + shown(read.error())));
    text = std::move(*read);
  } else {
    return fail(AppError::validation("No file selected"));
  }
  // Parsing comes before the connections are listed, so a bad file is reported without that query.
  BC_TRY(auto p, read_source(source, text, path, home));
  BC_TRY(auto existing, db::connections::list_connections(pool, std::nullopt));
  std::unordered_map<std::string, std::string> by_key;
  by_key.reserve(existing.size());
  // When several stored connections share host, port and user, the last one listed supplies the
  // id.
  for (const auto& c : existing) by_key[duplicate_key(c.host, c.port, c.username)] = c.id;
  // A match only marks the candidate, which stays in the list. Without a match the field is
  // cleared, so it reflects this comparison alone.
  for (auto& c : p.candidates) {
    if (auto it = by_key.find(duplicate_key(c.host, c.port, c.username)); it != by_key.end())
      c.duplicate_of = it->second;
    else
      c.duplicate_of.reset();
  }
  return p;
}

namespace {

// Steps 8 to 10 of an import into `team` (resolved and checked), adding to `result`; an error ends
// the import, and what was written before it stays (the caller commits it).
Status write_import(ImportWrites& writes, const vault::Vault& vault, const std::string& team,
                    const ImportRequest& request, const std::optional<fs::path>& home, ImportResult& result) {
  // Lives for the whole import, so a label is created at most once per run. Keys are lower-cased:
  // after "Prod", a later "prod" finds the same id, and the first spelling is the one handed to
  // create_tag.
  std::unordered_map<std::string, std::string> tag_ids;                      // lowered label -> id
  // Failures are kept as well, as an empty credential, so an unreadable key file shared by fifty
  // hosts gives one warning instead of fifty. The key is the text as given, before the home
  // directory is filled in.
  std::unordered_map<std::string, std::optional<std::string>> key_outcomes;  // identity file -> credential
  std::vector<Created> created;

  for (const auto& cand : request.candidates) {
    std::vector<std::string> ids;
    // Adds the id for one label to ids. A malformed label gives a warning and counts as success; a
    // failure of create_tag is returned and ends the import.
    auto take_label = [&](const std::string& label) -> Status {
      const std::string_view trimmed = trim_unicode(label);
      const std::string lowered = unicode_lower(trimmed);
      if (auto it = tag_ids.find(lowered); it != tag_ids.end()) {
        // A label found both in the candidate and in the extra tags must be attached once.
        if (std::find(ids.begin(), ids.end(), it->second) == ids.end()) ids.push_back(it->second);
        return {};
      }
      auto parts = split_label(trimmed);
      if (!parts) {
        result.warnings.push_back("Skipped invalid tag \"" + shown(label) + "\"");
        return {};
      }
      db::tags::TagInput input;
      input.team_id = team;
      input.key = std::move(parts->first);
      input.value = std::move(parts->second);
      BC_TRY(auto tag, writes.step([&](db::Connection& conn) { return db::tags::create_tag(conn, input); }));
      tag_ids.emplace(lowered, tag.id);
      // Two different labels may lead to the same tag, so the id is looked for here too.
      if (std::find(ids.begin(), ids.end(), tag.id) == ids.end()) ids.push_back(tag.id);
      return {};
    };
    for (const auto& label : cand.tags) BC_TRY_VOID(take_label(label));
    for (const auto& label : request.extra_tags) BC_TRY_VOID(take_label(label));

    // Stays empty when key import was not asked for, when the candidate names no file or when the
    // key was unusable; the connection is created in all three cases.
    std::optional<std::string> credential;
    if (request.import_identity_files && cand.identity_file) {
      if (auto it = key_outcomes.find(*cand.identity_file); it != key_outcomes.end()) {
        credential = it->second;
      } else {
        BC_TRY(credential, key_credential(writes, vault, team, *cand.identity_file, home, result));
        key_outcomes.emplace(*cand.identity_file, credential);
      }
    }

    // proxy_jump is not passed on here, since the connection it names may not exist yet; the
    // second pass sets the link.
    db::connections::ConnectionInput input;
    input.team_id = team;
    input.name = cand.name;
    input.host = cand.host;
    // A negative port reads as 0, so the store refuses it with its own range message.
    input.port = static_cast<std::uint64_t>(cand.port < 0 ? 0 : cand.port);
    input.username = cand.username;
    input.credential_id = credential;
    input.notes = cand.notes;
    input.port_forwards = cand.port_forwards;
    input.tag_ids = std::move(ids);
    auto id = writes.step([&](db::Connection& conn) { return db::connections::insert_connection(conn, input); });
    if (!id) {
      // The failed insert was undone by its savepoint, but tags and a credential created for this
      // candidate had steps of their own and remain.
      result.warnings.push_back("Skipped \"" + shown(cand.name) + "\": " + shown(id.error().display()));
      continue;
    }
    ++result.created;
    created.push_back(Created{std::move(*id), unicode_lower(cand.name), cand.proxy_jump});
  }

  // Jump hosts by name: first among this run's connections, then among the workspace's.
  BC_TRY(auto listed, writes.step([&](db::Connection& conn) { return db::connections::list_connections(conn, team); }));
  // The maps hold positions in list order, so the first entry under a key is the earliest. The
  // workspace list was read on the writing connection and therefore includes the connections just
  // created.
  std::unordered_map<std::string, std::vector<std::size_t>> created_by_name, listed_by_name, listed_by_host;
  for (std::size_t i = 0; i < created.size(); ++i) created_by_name[created[i].lowered_name].push_back(i);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    listed_by_name[unicode_lower(listed[i].name)].push_back(i);
    listed_by_host[unicode_lower(listed[i].host)].push_back(i);
  }
  // Returns the earliest entry that is not the connection itself. Without that test, a connection
  // named "bastion" with the jump host "bastion" would be linked to itself.
  auto first_other = [](const std::unordered_map<std::string, std::vector<std::size_t>>& index, const std::string& key,
                        auto&& is_self) -> std::optional<std::size_t> {
    auto it = index.find(key);
    if (it == index.end()) return std::nullopt;
    for (std::size_t i : it->second)
      if (!is_self(i)) return i;
    return std::nullopt;
  };
  for (std::size_t ci = 0; ci < created.size(); ++ci) {
    const Created& c = created[ci];
    if (!c.proxy_jump) continue;
    const std::string hop = first_hop(*c.proxy_jump);
    std::optional<std::string> jump_id;
    if (auto i = first_other(created_by_name, hop, [&](std::size_t k) { return created[k].id == c.id; }))
      jump_id = created[*i].id;
    // A match by name among the new connections wins outright. The workspace list is tried after
    // that, and there a host name counts as well as a connection name.
    if (!jump_id) {
      auto self = [&](std::size_t k) { return listed[k].id == c.id; };
      auto by_name = first_other(listed_by_name, hop, self);
      auto by_host = first_other(listed_by_host, hop, self);
      std::optional<std::size_t> pick = by_name;
      // The earlier position wins: with a name match at 5 and a host match at 2, entry 2 is taken.
      // At equal positions both are the same connection.
      if (by_host && (!pick || *by_host < *pick)) pick = by_host;
      if (pick) jump_id = listed[*pick].id;
    }
    // The connection already exists at this point; it stays, without a jump host.
    if (!jump_id) {
      result.warnings.push_back("Jump host \"" + shown(*c.proxy_jump) + "\" for \"" + shown(c.lowered_name) +
                                "\" was not found");
      continue;
    }
    // Every link is a step like the inserts and counts towards the next commit, so a long list of
    // jump hosts does not hold one transaction open throughout.
    BC_TRY_VOID(writes.step([&](db::Connection& conn) {
      return conn.run("UPDATE connections SET jump_host_id = ?, updated_at = ? WHERE id = ?", *jump_id, now_ms(), c.id);
    }));
  }
  return {};
}

}  // namespace

Result<ImportResult> apply(const db::Pool& pool, const vault::Vault& vault, const ImportRequest& request,
                           const std::optional<fs::path>& home) {
  // The team is resolved and write access checked before the import takes its connection, so a
  // refused request leaves nothing behind.
  BC_TRY(const std::string team, db::teams::resolve_team(pool, request.team_id));
  BC_TRY_VOID(db::teams::require_write_access(pool, team));
  BC_TRY(auto writes, ImportWrites::open(pool));
  ImportResult result;
  auto written = write_import(writes, vault, team, request, home, result);
  // Committed before written is examined, because the rows stored before an error are to be kept.
  // If both failed, the write error is the one returned, as it came first.
  auto committed = writes.commit();
  if (!written) return fail(std::move(written).error());
  if (!committed) return fail(std::move(committed).error());
  return result;
}

std::optional<fs::path> home_dir() {
  // A relative or empty HOME is passed over in favour of the user database.
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r puts the strings that pw points to in this buffer, so pw_dir is valid only while it
  // lives; the returned path holds its own copy. If the entry does not fit, the call fails and the
  // result is none.
  std::vector<char> buf(16384);
  // A return value of 0 is not enough: for a user without an entry the call succeeds and leaves
  // found null.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return fs::path(found->pw_dir);
  return std::nullopt;
}

std::optional<std::string> default_ssh_config_path(const std::optional<fs::path>& home) {
  if (!home) return std::nullopt;
  const fs::path p = *home / ".ssh" / "config";
  std::error_code ec;
  // The error_code form does not throw. A path that cannot be examined counts as absent, so the
  // caller gets none.
  if (!fs::exists(p, ec)) return std::nullopt;
  return p.string();
}

}  // namespace bc::import
