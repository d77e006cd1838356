/*
 * Keeps SSH host keys and certificate authorities in the known_hosts table and answers which of
 * them apply to a host. Both kinds share the table: a host-key row is found by exact host and
 * port, while an authority row (is_cert_authority = 1) holds a comma-separated pattern list in its
 * host column, which host_matches evaluates. Lookups read the given workspace and the personal one
 * together, but trust_key writes to the single target that writable_team picks. Removal sets
 * is_deleted, and the lookups and the list skip such rows.
 */
#include "db/known_hosts.hpp"

#include <algorithm>

#include "db/connection_types.hpp"
#include "db/teams.hpp"
#include "util/time.hpp"
#include "util/ulid.hpp"

namespace bc::db::known_hosts {

namespace {

constexpr std::string_view kPatternsRefusal =
    "Enter the hosts this authority signs, e.g. *.example.com (comma-separated, no spaces)";

// The column names must stay the ones known_host_from_row asks for. There is no is_deleted
// condition, so the row is found by id alone.
constexpr std::string_view kSelectRow =
    "SELECT id, team_id, host, port, key_type, fingerprint, is_cert_authority, created_at FROM known_hosts "
    "WHERE id = ?";

// UTF-8 to code points; an invalid byte stands for itself (it never matches white space).
std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length; 0 marks a byte that cannot start
    // one, such as a stray continuation byte.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(b);
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead byte, and each following byte adds six more. For
    // E3 80 80, len is 3, the mask is 0x0F, and the result is 0x3000.
    char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

// Folds ASCII letters only; other letters must be equal to match.
char32_t fold(char32_t c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// "*" matches any run (the empty one too), "?" one character; letters compare without case.
bool glob_match(std::string_view pattern, std::string_view text) {
  auto p = code_points(pattern);
  auto t = code_points(text);
  // star is the position of the last "*" seen and mark the text position where its run currently
  // ends. Going back to the last "*" is enough, because an earlier one gains nothing by taking
  // more text.
  std::size_t pi = 0, ti = 0, star = std::u32string::npos, mark = 0;
  while (ti < t.size()) {
    // A "*" in the pattern is kept out of the literal comparison, so it acts as a wildcard even
    // when the text has a "*" at that place.
    if (pi < p.size() && (p[pi] == U'?' || (p[pi] != U'*' && fold(p[pi]) == fold(t[ti])))) {
      ++pi, ++ti;
    } else if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      mark = ti;
    } else if (star != std::u32string::npos) {
      // On a mismatch the last "*" takes one more character and matching restarts behind it. With
      // "*ab" against "aab", "b" fails on the second "a", so mark becomes 1 and "ab" then matches
      // the rest.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // The text is used up here, so the match holds only if nothing but "*" was left in the pattern.
  return pi == p.size();
}

// An optional "+", then one or more decimal digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so v is at most 65535 before the next multiplication and cannot
    // overflow, however long the digits run. "65536" is refused and "+0022" gives 22.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

bool has_white_space(std::string_view s) {
  for (char32_t c : code_points(s))
    if (text::is_white_space(c)) return true;
  return false;
}

// Relies on the live personal row that the seeding step ensures when the database is opened;
// without it every function that goes through writable_team fails with NotFound.
Result<std::string> personal_team(Connection& c) {
  BC_TRY(auto st, c.prepare("SELECT team_id FROM teams WHERE is_personal = 1 AND is_deleted = 0"));
  BC_TRY(bool row, st.step());
  if (!row) return fail(AppError::not_found("personal workspace"));
  return st.text(0);
}

// Reads on the connection that did the write. A missing row is a Db error rather than NotFound,
// because the caller has just written or found that id.
Result<KnownHost> read_back(Connection& c, std::string_view id) {
  BC_TRY(auto st, c.prepare(kSelectRow));
  st.bind_all(id);
  BC_TRY(bool row, st.step());
  if (!row) return fail(AppError::db("the known host row was not found after writing it"));
  return known_host_from_row(st);
}

}  // namespace

// Member names and order must stay in step with write_json. The key text is not part of the
// answer, only its fingerprint; port is 0 for authorities added here.
nlohmann::ordered_json KnownHost::to_json() const {
  return {{"id", id},
          {"teamId", team_id},
          {"host", host},
          {"port", port},
          {"keyType", key_type},
          {"fingerprint", fingerprint},
          {"isCertAuthority", is_cert_authority},
          {"createdAt", created_at}};
}

void write_json(JsonWriter& w, const KnownHost& k) {
  w.begin_object()
      .member("id", k.id)
      .member("teamId", k.team_id)
      .member("host", k.host)
      .member("port", k.port)
      .member("keyType", k.key_type)
      .member("fingerprint", k.fingerprint)
      .member("isCertAuthority", k.is_cert_authority)
      .member("createdAt", k.created_at)
      .end_object();
}

// Needs a statement standing on a row. Columns are found by name, so their order in the SELECT is
// free, but a missing column, a NULL or another storage type gives a Db error instead of a default
// value.
Result<KnownHost> known_host_from_row(const Statement& row) {
  auto column = [&](std::string_view name, int type) -> Result<int> {
    for (int i = 0; i < row.columns(); ++i) {
      if (row.column_name(i) != name) continue;
      if (sqlite3_column_type(row.raw(), i) != type)
        return fail(AppError::db("column " + std::string(name) + " has the wrong type"));
      return i;
    }
    return fail(AppError::db("no column named " + std::string(name)));
  };
  KnownHost k;
  BC_TRY(int id, column("id", SQLITE_TEXT));
  BC_TRY(int team, column("team_id", SQLITE_TEXT));
  BC_TRY(int host, column("host", SQLITE_TEXT));
  BC_TRY(int port, column("port", SQLITE_INTEGER));
  BC_TRY(int type, column("key_type", SQLITE_TEXT));
  BC_TRY(int fp, column("fingerprint", SQLITE_TEXT));
  BC_TRY(int ca, column("is_cert_authority", SQLITE_INTEGER));
  BC_TRY(int created, column("created_at", SQLITE_INTEGER));
  k.id = row.text(id);
  k.team_id = row.text(team);
  k.host = row.text(host);
  k.port = row.int64(port);
  k.key_type = row.text(type);
  k.fingerprint = row.text(fp);
  k.is_cert_authority = row.int64(ca) != 0;
  k.created_at = row.int64(created);
  return k;
}

// Brings a list to one form: " a.com, ,b.com," becomes "a.com,b.com". add_cert_authority compares
// this text to find duplicates, so a change of the form would stop it from recognising stored
// rows. Order and letter case are kept.
std::string split_patterns(std::string_view patterns) {
  std::string out;
  while (true) {
    auto comma = patterns.find(',');
    auto piece = text::trim(patterns.substr(0, comma));
    if (!piece.empty()) {
      if (!out.empty()) out += ',';
      out += piece;
    }
    if (comma == std::string_view::npos) break;
    patterns.remove_prefix(comma + 1);
  }
  return out;
}

// A list needs at least one plain match; one made only of "!" patterns matches nothing.
bool host_matches(std::string_view patterns, std::string_view host, std::uint16_t port) {
  bool any = false;
  while (true) {
    auto comma = patterns.find(',');
    auto piece = text::trim(patterns.substr(0, comma));
    if (!piece.empty()) {
      bool negated = piece.front() == '!';
      if (negated) piece.remove_prefix(1);
      bool matched;
      // "[*.example.com]:2222" splits at the last "]:", giving the pattern "*.example.com" and
      // port 2222. A piece without this form applies to every port.
      auto sep = piece.starts_with('[') ? piece.substr(1).rfind("]:") : std::string_view::npos;
      if (sep != std::string_view::npos) {
        auto inner = piece.substr(1);
        auto wanted = parse_port(inner.substr(sep + 2));
        matched = wanted && *wanted == port && glob_match(inner.substr(0, sep), host);
      } else {
        matched = glob_match(piece, host);
      }
      // An exclusion decides at once, wherever it stands: "*.example.com,!db.example.com" refuses
      // db.example.com although the first piece matched.
      if (matched && negated) return false;
      any = any || matched;
    }
    if (comma == std::string_view::npos) break;
    patterns.remove_prefix(comma + 1);
  }
  return any;
}

// Turns a parser failure into a Validation error that keeps the parser's detail, so the user sees
// why the text was refused.
Result<ssh::PublicKey> parse_public_key(std::string_view text) {
  auto key = ssh::parse_public_key(text);
  if (!key) return fail(AppError::validation("Not a valid SSH public key: " + key.error().detail()));
  return key;
}

Result<HostKeyTeams> writable_team(const Pool& pool, std::string_view team_id) {
  std::string personal;
  {
    // The connection is held only in this block, since my_role gets the pool and may need a
    // connection of its own.
    BC_TRY(auto c, pool.acquire());
    BC_TRY(personal, personal_team(*c));
  }
  BC_TRY(auto role, teams::my_role(pool, team_id));
  // Without the Editor or Admin role, new keys go to the personal workspace, while lookups still
  // read both. If team_id is the personal workspace itself, either branch gives the same target.
  bool writes = role && (*role == teams::Role::Editor || *role == teams::Role::Admin);
  HostKeyTeams w{std::string(team_id), personal, writes ? std::string(team_id) : personal};
  return w;
}

Result<std::vector<std::string>> trusted_cas(const Pool& pool, std::string_view team_id, std::string_view host,
                                             std::uint16_t port) {
  BC_TRY(auto w, writable_team(pool, team_id));
  BC_TRY(auto c, pool.acquire());
  // The port column is not compared: authorities are stored with port 0, and a port limit lives
  // inside the pattern.
  BC_TRY(auto st, c->prepare("SELECT host, fingerprint FROM known_hosts WHERE team_id IN (?, ?) "
                             "AND is_cert_authority = 1 AND is_deleted = 0"));
  st.bind_all(w.own, w.personal);
  std::vector<std::string> out;
  for (;;) {
    BC_TRY(bool row, st.step());
    if (!row) break;
    // Returns fingerprints, and one may appear twice if the same authority is stored under two
    // matching pattern lists.
    if (host_matches(st.text(0), host, port)) out.push_back(st.text(1));
  }
  return out;
}

Result<std::vector<std::string>> trusted_key_types(const Pool& pool, std::string_view team_id, std::string_view host,
                                                   std::uint16_t port) {
  BC_TRY(auto w, writable_team(pool, team_id));
  BC_TRY(auto c, pool.acquire());
  BC_TRY(auto st, c->prepare("SELECT key_type FROM known_hosts WHERE team_id IN (?, ?) AND host = ? AND port = ? "
                             "AND is_deleted = 0 AND is_cert_authority = 0 ORDER BY updated_at DESC"));
  st.bind_all(w.own, w.personal, host, static_cast<std::int64_t>(port));
  std::vector<std::string> out;
  for (;;) {
    BC_TRY(bool row, st.step());
    if (!row) break;
    auto type = st.text(0);
    // Rows come newest first and the first occurrence is kept, so the result is ordered by latest
    // use in a row: rsa, ed25519, rsa gives rsa, ed25519.
    if (std::find(out.begin(), out.end(), type) == out.end()) out.push_back(std::move(type));
  }
  return out;
}

Result<KeyLookup> lookup_key(const Pool& pool, std::string_view team_id, std::string_view host, std::uint16_t port,
                             const ssh::PublicKey& key) {
  BC_TRY(auto w, writable_team(pool, team_id));
  BC_TRY(auto c, pool.acquire());
  BC_TRY(auto st, c->prepare("SELECT public_key, fingerprint FROM known_hosts WHERE team_id IN (?, ?) "
                             "AND host = ? AND port = ? AND is_deleted = 0 AND is_cert_authority = 0"));
  st.bind_all(w.own, w.personal, host, static_cast<std::int64_t>(port));
  const auto text = key.openssh_text();
  KeyLookup out;
  for (;;) {
    BC_TRY(bool row, st.step());
    if (!row) break;
    // The whole key text decides, not the fingerprint. A hit in either workspace is enough, and
    // fingerprints gathered from earlier rows are dropped.
    if (st.text(0) == text) {
      out.trusted = true;
      out.known_fingerprints.clear();
      return out;
    }
    out.known_fingerprints.push_back(st.text(1));
  }
  // An empty fingerprint list here means no key is held for this host and port; a filled one means
  // other keys are held and this one differs.
  return out;
}

Status trust_key(const Pool& pool, std::string_view team_id, std::string_view host, std::uint16_t port,
                 const ssh::PublicKey& key) {
  BC_TRY(auto w, writable_team(pool, team_id));
  const auto now = now_ms();
  BC_TRY(auto c, pool.acquire());
  BC_TRY(auto tx, Transaction::begin(*c));
  // Retires the host's keys of every type, so accepting an ed25519 key also drops a stored rsa
  // one. Only the target workspace is touched; rows in the other one still count in lookups.
  // Sharing a transaction with the insert keeps the host from losing its old key without gaining
  // the new one.
  BC_TRY_VOID(tx->run("UPDATE known_hosts SET is_deleted = 1, updated_at = ? WHERE team_id = ? AND host = ? "
                      "AND port = ? AND is_deleted = 0 AND is_cert_authority = 0",
                      now, w.target, host, static_cast<std::int64_t>(port)));
  BC_TRY_VOID(tx->run("INSERT INTO known_hosts (id, team_id, host, port, key_type, public_key, fingerprint, "
                      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      new_ulid(), w.target, host, static_cast<std::int64_t>(port), key.algorithm, key.openssh_text(),
                      key.fingerprint(), now, now));
  return tx.commit();
}

Result<std::vector<KnownHost>> list_known_hosts(const Pool& pool, const std::optional<std::string>& team_id) {
  BC_TRY(auto c, pool.acquire());
  BC_TRY(auto st, c->prepare("SELECT id, team_id, host, port, key_type, fingerprint, is_cert_authority, created_at "
                             "FROM known_hosts WHERE is_deleted = 0 AND (?1 IS NULL OR team_id = ?1) "
                             "ORDER BY is_cert_authority DESC, host COLLATE NOCASE, port"));
  // ?1 appears twice but is bound once; without a team_id it is NULL and rows of every workspace
  // are listed.
  st.bind(1, team_id);
  std::vector<KnownHost> out;
  for (;;) {
    BC_TRY(bool row, st.step());
    if (!row) break;
    BC_TRY(auto k, known_host_from_row(st));
    out.push_back(std::move(k));
  }
  return out;
}

Status delete_known_host(const Pool& pool, std::string_view id) {
  std::string team;
  {
    BC_TRY(auto c, pool.acquire());
    // The owning workspace must be known before write access can be checked. Rows already marked
    // deleted are found too, so repeating a delete succeeds and just renews updated_at.
    BC_TRY(auto st, c->prepare("SELECT team_id FROM known_hosts WHERE id = ?"));
    st.bind_all(id);
    BC_TRY(bool row, st.step());
    if (!row) return fail(AppError::not_found("known host"));
    team = st.text(0);
  }
  BC_TRY_VOID(teams::require_write_access(pool, team));
  BC_TRY(auto c, pool.acquire());
  return c->run("UPDATE known_hosts SET is_deleted = 1, updated_at = ? WHERE id = ?", now_ms(), id);
}

Result<KnownHost> add_cert_authority(const Pool& pool, const std::optional<std::string>& team_id,
                                     std::string_view patterns_in, std::string_view public_key_in) {
  BC_TRY(auto team, teams::resolve_team(pool, team_id));
  BC_TRY_VOID(teams::require_write_access(pool, team));

  auto key_text = text::trim(public_key_in);
  auto patterns = text::trim(patterns_in);
  constexpr std::string_view marker = "@cert-authority";
  if (key_text.starts_with(marker)) {
    // The pasted known-hosts form: "@cert-authority <patterns> <key line>".
    auto rest = text::trim(key_text.substr(marker.size()));
    // Both stay empty if no white space follows the patterns; the checks below then see an empty
    // key text.
    std::string_view head, tail;
    std::size_t byte = 0;
    for (char32_t cp : code_points(rest)) {
      if (text::is_white_space(cp)) {
        head = rest.substr(0, byte);
        tail = rest.substr(byte);
        break;
      }
      byte += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    }
    // Patterns given in their own argument win over the pasted ones. From "*.example.com
    // ssh-ed25519 AAAA", head is "*.example.com" and the trimmed tail is the key line.
    if (patterns.empty()) patterns = head;
    key_text = text::trim(tail);
  }

  const std::string host = split_patterns(patterns);
  // Spaces around commas are gone by now, so white space left over means hosts were separated by
  // it, as in "a.com b.com".
  if (host.empty() || has_white_space(host)) return fail(AppError::validation(std::string(kPatternsRefusal)));
  BC_TRY(auto key, parse_public_key(key_text));
  const std::string openssh = key.openssh_text();

  BC_TRY(auto c, pool.acquire());
  {
    // Adding the same authority with the same pattern list again returns the existing row instead
    // of inserting a second one.
    BC_TRY(auto st, c->prepare("SELECT id FROM known_hosts WHERE team_id = ? AND is_cert_authority = 1 "
                               "AND host = ? AND public_key = ? AND is_deleted = 0"));
    st.bind_all(team, host, openssh);
    BC_TRY(bool row, st.step());
    if (row) {
      auto id = st.text(0);
      st.reset();
      return read_back(*c, id);
    }
  }
  const auto id = new_ulid();
  const auto now = now_ms();
  BC_TRY_VOID(c->run("INSERT INTO known_hosts (id, team_id, host, port, key_type, public_key, fingerprint, "
                     "is_cert_authority, created_at, updated_at) VALUES (?, ?, ?, 0, ?, ?, ?, 1, ?, ?)",
                     id, team, host, key.algorithm, openssh, key.fingerprint(), now, now));
  return read_back(*c, id);
}

}  // namespace bc::db::known_hosts
