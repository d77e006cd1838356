/*
 * Keeps credentials in the database with their secrets sealed by the vault, and converts them to
 * and from JSON. A write takes a CredentialInput through build_secret, which merges typed and
 * stored secrets and derives the public key details, then through seal_secret into a row.
 * read_secret goes the other way, from the row through the vault to CredentialSecret::parse.
 * Sealing and opening both take the workspace id and the credential id, so both ids must be
 * settled before a secret is sealed. Listings show flags, usage counts and public parts, which are
 * read without the vault. The writing functions check write access to the workspace before they
 * change a row.
 */
#include "db/credentials.hpp"

#include <cstring>

#include "db/teams.hpp"
#include "sshkey/keys.hpp"
#include "sshkey/openssh_key.hpp"
#include "util/small_file.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/ulid.hpp"
#include "util/utf8.hpp"
#include "vault/vault.hpp"

namespace bc::db::credentials {
namespace {

using ojson = nlohmann::ordered_json;
namespace sjson = strict_json;

constexpr std::string_view kNotAKey =
    "Not a recognized private key (expected a \"-----BEGIN \xE2\x80\xA6 PRIVATE KEY-----\" block)";

// ---- compact JSON of the secret -----------------------------------------------------------

// Bytes needed to write `s` as a JSON string body (escaped like serde_json: quote, backslash and
// control characters; nothing else).
std::size_t escaped_size(std::string_view s) {
  // Must agree byte for byte with write_escaped, because to_json_bytes allocates exactly this many
  // bytes and the writers check no bounds. The three characters a, quote and line feed count 1 + 2
  // + 2 = 5; a byte 0x01 counts 6.
  std::size_t n = 0;
  // Unsigned matters here: where char is signed, UTF-8 bytes from 0x80 up would be negative, pass
  // the test against 0x20 and be counted as six bytes.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
      n += 2;
    else if (c < 0x20)
      n += 6;
    else
      n += 1;
  }
  return n;
}

// Writes at the cursor and moves it on through the reference, so successive calls append. The
// caller must have reserved escaped_size(s) bytes.
void write_escaped(std::uint8_t*& out, std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned char c : s) {
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default: break;
    }
    if (esc) {
      *out++ = static_cast<std::uint8_t>(esc[0]);
      *out++ = static_cast<std::uint8_t>(esc[1]);
    } else if (c < 0x20) {
      for (char k : {'\\', 'u', '0', '0'}) *out++ = static_cast<std::uint8_t>(k);
      *out++ = static_cast<std::uint8_t>(digits[c >> 4]);
      *out++ = static_cast<std::uint8_t>(digits[c & 0x0f]);
    } else {
      *out++ = c;
    }
  }
}

// Appends without escaping, so it is meant for JSON punctuation and the fixed field names; like
// write_escaped it relies on the caller for room.
void write_raw(std::uint8_t*& out, std::string_view s) {
  std::memcpy(out, s.data(), s.size());
  out += s.size();
}

// ---- rows ---------------------------------------------------------------------------------

constexpr std::string_view kSelectOne =
    "SELECT cr.id, cr.team_id, cr.name, cr.cred_type, cr.username, cr.public_key, cr.fingerprint,\n"
    "       cr.encrypted_secret IS NOT NULL AS has_secret, cr.has_passphrase,\n"
    "       (SELECT COUNT(*) FROM connections c WHERE c.credential_id = cr.id AND c.is_deleted = 0) AS usage_count,\n"
    "       cr.created_at, cr.updated_at\n"
    "FROM credentials cr\n"
    "WHERE cr.is_deleted = 0 AND cr.id = ?";

// The usage counts come from one pass over the connections: connections has no index on
// credential_id, so a per-row count would scan the table once per credential (seconds for a
// thousand credentials and twenty thousand connections, against milliseconds this way).
constexpr std::string_view kSelectList =
    "SELECT cr.id, cr.team_id, cr.name, cr.cred_type, cr.username, cr.public_key, cr.fingerprint,\n"
    "       cr.encrypted_secret IS NOT NULL AS has_secret, cr.has_passphrase,\n"
    "       COALESCE(u.usage_count, 0) AS usage_count,\n"
    "       cr.created_at, cr.updated_at\n"
    "FROM credentials cr\n"
    "LEFT JOIN (SELECT credential_id, COUNT(*) AS usage_count FROM connections\n"
    "           WHERE is_deleted = 0 AND credential_id IS NOT NULL GROUP BY credential_id) u\n"
    "       ON u.credential_id = cr.id\n"
    "WHERE cr.is_deleted = 0 AND (?1 IS NULL OR cr.team_id = ?1) ORDER BY cr.name COLLATE NOCASE";

// Reads columns by position, so kSelectOne and kSelectList must keep the same twelve columns in
// the same order. An unknown kind in the row is an error, which also makes list_credentials fail
// as a whole.
Result<Credential> read_row(const Statement& st) {
  Credential c;
  c.id = st.text(0);
  c.team_id = st.text(1);
  c.name = st.text(2);
  BC_TRY(c.cred_type, decode_cred_type(st.text(3)));
  c.username = st.opt_text(4);
  c.public_key = st.opt_text(5);
  c.fingerprint = st.opt_text(6);
  c.has_secret = st.int64(7) != 0;
  c.has_passphrase = st.int64(8) != 0;
  c.usage_count = st.int64(9);
  c.created_at = st.int64(10);
  c.updated_at = st.int64(11);
  return c;
}

// A blank name is stored as NULL instead of an empty string: "  root " becomes "root", while "   "
// and an absent value both give nullopt.
std::optional<std::string> clean_username(const std::optional<std::string>& u) {
  if (!u) return std::nullopt;
  const auto t = bc::text::trim(*u);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Feeds the has_passphrase column, which lets listings show the flag without opening the secret.
// It tests presence only; build_secret has already dropped an empty typed passphrase.
bool holds_passphrase(const std::optional<CredentialSecret>& s) { return s && s->passphrase.has_value(); }

// Key text as stored: trimmed, with exactly one line feed.
SecretString normalized_key(std::string_view trimmed) {
  // One byte more than the text, for the line feed: a trimmed key of 400 bytes takes 401. The copy
  // also frees the result from the buffer that the view points into.
  SecretString out(trimmed.size() + 1);
  std::memcpy(out.data(), trimmed.data(), trimmed.size());
  out.data()[trimmed.size()] = '\n';
  return out;
}

}  // namespace

// ---- kinds --------------------------------------------------------------------------------

std::string_view cred_type_text(CredType t) {
  // These words are both the stored column value and the JSON value. cred_type_from_str must
  // accept exactly the same set, or rows written here could not be read back.
  switch (t) {
    case CredType::Password: return "PASSWORD";
    case CredType::Key: return "KEY";
    case CredType::Agent: return "AGENT";
  }
  // Reached only for a value outside the enumerators, since each of them returns above.
  return "PASSWORD";
}

// The match is exact and case-sensitive: "KEY" is accepted, "key" gives nullopt. Callers choose
// the error, a database error for rows and an input message in from_json.
std::optional<CredType> cred_type_from_str(std::string_view text) {
  if (text == "PASSWORD") return CredType::Password;
  if (text == "KEY") return CredType::Key;
  if (text == "AGENT") return CredType::Agent;
  return std::nullopt;
}

Result<CredType> decode_cred_type(std::string_view text) {
  if (auto t = cred_type_from_str(text)) return *t;
  return fail(AppError::db("unknown credential type " + std::string(text)));
}

// ---- the secret payload -------------------------------------------------------------------

CredentialSecret CredentialSecret::clone() const {
  // Clones field by field, so a secret that is absent here is also absent in the copy, not present
  // and empty.
  CredentialSecret c;
  if (password) c.password = password->clone();
  if (private_key) c.private_key = private_key->clone();
  if (passphrase) c.passphrase = passphrase->clone();
  return c;
}

// Works in two passes, first adding up the exact size and then writing into one buffer of that
// size. The buffer therefore never grows, and no outgrown copy of the plain text is left behind.
SecretBytes CredentialSecret::to_json_bytes() const {
  struct Field {
    std::string_view name;
    const std::optional<SecretString>* value;
  };
  // Both passes walk this one table, so they agree on which fields are present and in what order.
  // The entries point at the members, so nothing is copied.
  const Field fields[] = {{"password", &password}, {"privateKey", &private_key}, {"passphrase", &passphrase}};
  std::size_t size = 2;  // braces
  bool first = true;
  for (const auto& f : fields) {
    if (!*f.value) continue;
    // The 5 covers two quotes around the name, the colon and two quotes around the value; later
    // fields add 1 for the comma. A lone password "abc" adds 0 + 8 + 5 + 3 = 16, which with the
    // braces makes the 18 bytes of {"password":"abc"}.
    size += (first ? 0 : 1) + f.name.size() + 5 + escaped_size((*f.value)->view());
    first = false;
  }
  SecretBytes out(size);
  std::uint8_t* p = out.data();
  write_raw(p, "{");
  // Reset so that the second pass places commas exactly where the first pass counted them. With no
  // field present the output is just the two braces.
  first = true;
  for (const auto& f : fields) {
    if (!*f.value) continue;
    if (!first) write_raw(p, ",");
    first = false;
    write_raw(p, "\"");
    write_raw(p, f.name);
    write_raw(p, "\":\"");
    write_escaped(p, (*f.value)->view());
    write_raw(p, "\"");
  }
  write_raw(p, "}");
  return out;
}

// Reverses to_json_bytes. Only the three known fields are looked up, and an object with none of
// them gives an empty secret, not an error.
Result<CredentialSecret> CredentialSecret::parse(std::string_view json_text) {
  std::vector<sjson::Member> members;
  if (!sjson::read_object(json_text, members)) return fail(AppError::json("invalid credential secret"));
  CredentialSecret out;
  struct Field {
    const char* name;
    std::optional<SecretString>* slot;
  };
  const Field fields[] = {
      {"password", &out.password}, {"privateKey", &out.private_key}, {"passphrase", &out.passphrase}};
  for (const auto& f : fields) {
    bool dup = false;
    const sjson::Member* m = sjson::find_member(members, f.name, dup);
    // A repeated field is refused, so there is no question of which of two secrets counts.
    if (dup) return fail(AppError::json(std::string("duplicate field `") + f.name + "`"));
    // An explicit null means the same as a missing field: the slot stays empty.
    if (!m || sjson::is_null(m->raw)) continue;
    auto v = sjson::as_string(m->raw);
    if (!v) return fail(AppError::json(std::string("invalid type for `") + f.name + "`, expected a string"));
    *f.slot = std::move(*v);
  }
  return out;
}

// Absent secrets are left out instead of written as null; parse reads both forms alike.
nlohmann::ordered_json CredentialSecret::to_json() const {
  ojson j = ojson::object();
  if (password) j["password"] = std::string(password->view());
  if (private_key) j["privateKey"] = std::string(private_key->view());
  if (passphrase) j["passphrase"] = std::string(passphrase->view());
  return j;
}

// ---- listing form -------------------------------------------------------------------------

nlohmann::ordered_json Credential::to_json() const {
  // Unlike the secret payload, the listing form keeps every key, writing null for an optional
  // value that is not set.
  auto opt = [](const std::optional<std::string>& v) -> ojson { return v ? ojson(*v) : ojson(nullptr); };
  ojson j = ojson::object();
  j["id"] = id;
  j["teamId"] = team_id;
  j["name"] = name;
  j["credType"] = std::string(cred_type_text(cred_type));
  j["username"] = opt(username);
  j["publicKey"] = opt(public_key);
  j["fingerprint"] = opt(fingerprint);
  j["hasSecret"] = has_secret;
  j["hasPassphrase"] = has_passphrase;
  j["usageCount"] = usage_count;
  j["createdAt"] = created_at;
  j["updatedAt"] = updated_at;
  return j;
}

// Streaming counterpart of Credential::to_json with the same keys in the same order; a field added
// to one has to be added to the other.
void write_json(JsonWriter& w, const Credential& c) {
  w.begin_object()
      .member("id", c.id)
      .member("teamId", c.team_id)
      .member("name", c.name)
      .member("credType", cred_type_text(c.cred_type))
      .member("username", c.username)
      .member("publicKey", c.public_key)
      .member("fingerprint", c.fingerprint)
      .member("hasSecret", c.has_secret)
      .member("hasPassphrase", c.has_passphrase)
      .member("usageCount", c.usage_count)
      .member("createdAt", c.created_at)
      .member("updatedAt", c.updated_at)
      .end_object();
}

// Stops at the first problem and returns its text. Only presence and types are checked here: a
// blank name passes and is refused later by create_credential or update_credential, and missing
// secrets are left to build_secret.
std::expected<CredentialInput, std::string> CredentialInput::from_json(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return std::unexpected(std::string("invalid type: expected struct CredentialInput"));
  CredentialInput in;
  // Absent and null both give nullopt, so `bad` is what tells a wrong type from a missing value.
  // It is only ever set to true; one flag can serve all the fields because the function returns as
  // soon as it is set.
  auto opt_string = [&](const char* key, bool& bad) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      bad = true;
      return std::nullopt;
    }
    return it->get<std::string>();
  };
  auto opt_secret = [&](const char* key, bool& bad) -> std::optional<SecretString> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      bad = true;
      return std::nullopt;
    }
    // get_ref reads the string inside the JSON value directly, which avoids a further plain
    // std::string copy of the secret on the way into SecretString.
    return SecretString::from(std::string_view(it->get_ref<const std::string&>()));
  };
  auto invalid = [](const char* key) { return std::string("invalid type for `") + key + "`, expected a string"; };

  auto name = j.find("name");
  if (name == j.end()) return std::unexpected(std::string("missing field `name`"));
  if (!name->is_string()) return std::unexpected(invalid("name"));
  in.name = name->get<std::string>();
  auto kind = j.find("credType");
  if (kind == j.end()) return std::unexpected(std::string("missing field `credType`"));
  if (!kind->is_string()) return std::unexpected(invalid("credType"));
  auto parsed = cred_type_from_str(kind->get_ref<const std::string&>());
  if (!parsed)
    return std::unexpected(std::string("unknown variant of `credType`, expected one of `PASSWORD`, `KEY`, `AGENT`"));
  in.cred_type = *parsed;
  bool bad = false;
  in.team_id = opt_string("teamId", bad);
  if (bad) return std::unexpected(invalid("teamId"));
  in.username = opt_string("username", bad);
  if (bad) return std::unexpected(invalid("username"));
  in.password = opt_secret("password", bad);
  if (bad) return std::unexpected(invalid("password"));
  in.private_key = opt_secret("privateKey", bad);
  if (bad) return std::unexpected(invalid("privateKey"));
  in.passphrase = opt_secret("passphrase", bad);
  if (bad) return std::unexpected(invalid("passphrase"));
  return in;
}

// ---- private keys -------------------------------------------------------------------------

Result<KeyInfo> inspect_private_key(std::string_view raw) {
  const std::string_view text = bc::text::trim(raw);
  // A cheap test that gives a helpful message for text that is no key block at all, such as a
  // pasted public key line. It looks for the marker anywhere in the text.
  if (text.find("PRIVATE KEY-----") == std::string_view::npos) return fail(AppError::validation(std::string(kNotAKey)));
  KeyInfo info;
  // For the other PEM forms only the encrypted flag is worked out; public_key and fingerprint stay
  // empty, and the key body is not parsed.
  if (text.find("BEGIN OPENSSH PRIVATE KEY") == std::string_view::npos) {
    // Matches both the PKCS#8 header "BEGIN ENCRYPTED PRIVATE KEY" and the "Proc-Type:
    // 4,ENCRYPTED" line of the older PEM form.
    info.encrypted = text.find("ENCRYPTED") != std::string_view::npos;
    return info;
  }
  security::ParseFailure failure;
  // The OpenSSH format keeps the public key outside the encrypted part, so the public line and
  // fingerprint are available without a passphrase.
  auto key = security::parse_openssh_private_key(text, failure);
  if (!key) return fail(AppError::validation("Invalid OpenSSH private key: " + failure.message));
  // Without a key type no public key line is made, but the fingerprint is still computed from the
  // public blob.
  if (!key->key_type.empty()) info.public_key = security::ssh_public_key_line(*key);
  info.fingerprint = ssh::fingerprint_of(key->public_blob);
  info.encrypted = key->encrypted();
  return info;
}

Result<std::string> load_private_key_file(const std::string& path) {
  BC_TRY(auto read, read_small_file(path, kMaxPrivateKeyFile));
  // An empty result means the file exceeds kMaxPrivateKeyFile; a failure to read it has already
  // been returned by the line above.
  if (!read) return fail(AppError::validation("File is too large to be a private key"));
  const SecretBytes& buf = *read;
  if (!valid_utf8(buf.view())) return fail(AppError::io("stream did not contain valid UTF-8"));
  // Run only for its errors, the KeyInfo is dropped. The text is returned as it is in the file;
  // trimming and the final line feed come when build_secret stores it.
  BC_TRY_VOID(inspect_private_key(buf.view()));
  return std::string(buf.view());
}

// ---- reads --------------------------------------------------------------------------------

Result<Credential> get_credential(Connection& conn, std::string_view id) {
  BC_TRY(auto st, conn.prepare(kSelectOne));
  st.bind_all(id);
  BC_TRY(bool row, st.step());
  // The query skips soft-deleted rows, so a deleted credential and an unknown id give the same
  // answer.
  if (!row) return fail(AppError::not_found("credential"));
  return read_row(st);
}

Result<Credential> get_credential(const Pool& pool, std::string_view id) {
  BC_TRY(auto conn, pool.acquire());
  return get_credential(*conn, id);
}

Result<std::vector<Credential>> list_credentials(const Pool& pool, const std::optional<std::string>& team_id) {
  BC_TRY(auto conn, pool.acquire());
  BC_TRY(auto st, conn->prepare(kSelectList));
  // The query uses ?1 twice, as NULL test and as filter, so one bind is enough: without a
  // workspace the NULL test holds for each row and the list covers all workspaces.
  st.bind(1, team_id);
  std::vector<Credential> out;
  for (;;) {
    BC_TRY(bool row, st.step());
    if (!row) break;
    BC_TRY(auto c, read_row(st));
    out.push_back(std::move(c));
  }
  return out;
}

Status ensure_credential_in_team(Connection& conn, std::string_view id, std::string_view team_id) {
  BC_TRY(auto st, conn.prepare("SELECT id FROM credentials WHERE id = ? AND team_id = ? AND is_deleted = 0"));
  st.bind_all(id, team_id);
  BC_TRY(bool row, st.step());
  // Unknown, deleted and belonging to another workspace all end here with one message, so the
  // answer does not tell them apart.
  if (!row) return fail(AppError::validation("Credential not found in this workspace"));
  return {};
}

Status ensure_credential_in_team(const Pool& pool, std::string_view id, std::string_view team_id) {
  BC_TRY(auto conn, pool.acquire());
  return ensure_credential_in_team(*conn, id, team_id);
}

Result<CredentialSecret> read_secret(const Pool& pool, const vault::Vault& vault, std::string_view id) {
  std::string team_id;
  std::optional<std::vector<std::uint8_t>> sealed;
  {
    // The inner scope gives the pooled connection back before the vault work starts, so decrypting
    // does not hold it.
    BC_TRY(auto conn, pool.acquire());
    BC_TRY(auto st, conn->prepare("SELECT team_id, encrypted_secret FROM credentials WHERE id = ? AND is_deleted = 0"));
    st.bind_all(id);
    BC_TRY(bool row, st.step());
    if (!row) return fail(AppError::not_found("credential"));
    // The workspace comes from the row and not from the caller, because the vault must be given
    // the same workspace and credential ids that were used for sealing.
    team_id = st.text(0);
    if (!st.is_null(1)) sealed = st.blob(1);
  }
  // NULL means that no secret is stored, as with an agent credential. That is a valid empty
  // result, and the vault is not asked.
  if (!sealed) return CredentialSecret{};
  BC_TRY(SecretBytes plain, vault.open(team_id, id, *sealed));
  return CredentialSecret::parse(plain.view());  // `plain` is wiped when it goes out of scope
}

// ---- writes -------------------------------------------------------------------------------

Result<BuiltSecret> build_secret(CredType kind, const CredentialSecret& stored, const CredentialInput& input) {
  // `stored` supplies what the input leaves out, and callers pass an empty one when there is
  // nothing to keep. Only fields that belong to `kind` reach the result, so a password typed for a
  // key credential is ignored.
  BuiltSecret out;
  switch (kind) {
    case CredType::Password: {
      CredentialSecret s;
      if (input.password) {
        // A password that was sent but is empty is an error and does not fall back to the stored
        // one; only leaving the field out keeps the old password.
        if (input.password->empty()) return fail(AppError::validation("Password is required"));
        s.password = input.password->clone();
      } else if (stored.password) {
        s.password = stored.password->clone();
      } else {
        return fail(AppError::validation("Password is required"));
      }
      out.secret = std::move(s);
      return out;
    }
    case CredType::Key: {
      std::string_view key_text;
      if (input.private_key) key_text = bc::text::trim(input.private_key->view());
      // Differs from the password rule: a blank key field also means keep the stored key. key_text
      // is only a view into `input` or `stored`, and its text is copied by normalized_key below.
      if (key_text.empty() && stored.private_key) key_text = bc::text::trim(stored.private_key->view());
      if (key_text.empty()) return fail(AppError::validation("Private key is required"));
      CredentialSecret s;
      // The passphrase has three cases: left out keeps the stored one, empty removes it, and other
      // text replaces it.
      if (!input.passphrase) {
        if (stored.passphrase) s.passphrase = stored.passphrase->clone();
      } else if (!input.passphrase->empty()) {
        s.passphrase = input.passphrase->clone();
      }
      // Runs for a kept key as well as a typed one, so the public key and fingerprint written to
      // the row are always derived from the key stored beside them.
      BC_TRY(out.info, inspect_private_key(key_text));
      s.private_key = normalized_key(key_text);
      out.secret = std::move(s);
      return out;
    }
    // No secret and no key details. On an update the columns are therefore set to NULL, which
    // removes what the credential held under its former kind.
    case CredType::Agent: return out;
  }
  return out;
}

Result<std::optional<std::vector<std::uint8_t>>> seal_secret(const vault::Vault& vault, std::string_view team_id,
                                                             std::string_view credential_id,
                                                             const std::optional<CredentialSecret>& secret) {
  // No secret gives no blob, which is stored as NULL; a secret with no fields set would still be
  // sealed, as an empty object.
  if (!secret) return std::optional<std::vector<std::uint8_t>>();
  const SecretBytes plain = secret->to_json_bytes();  // wiped, whole buffer, on scope exit
  BC_TRY(auto sealed, vault.seal(team_id, credential_id, plain.span()));
  return std::optional<std::vector<std::uint8_t>>(std::move(sealed));
}

Result<Credential> create_credential(Connection& conn, const vault::Vault& vault, const CredentialInput& input) {
  const std::string name(bc::text::trim(input.name));
  if (name.empty()) return fail(AppError::validation("Name is required"));
  BC_TRY(std::string team, teams::resolve_team(conn, input.team_id));
  BC_TRY_VOID(teams::require_write_access(conn, team));
  // With nothing stored to fall back on, a missing password or private key is an error on
  // creation.
  BC_TRY(auto built, build_secret(input.cred_type, CredentialSecret{}, input));
  // The id is made before sealing because the vault takes it as an input; the row must be inserted
  // under this same id or read_secret would pass a different one.
  const std::string id = new_ulid();
  const std::int64_t now = now_ms();
  const bool has_passphrase = holds_passphrase(built.secret);
  BC_TRY(auto sealed, seal_secret(vault, team, id, built.secret));
  {
    BC_TRY(auto st, conn.prepare("INSERT INTO credentials\n"
                                 "(id, team_id, name, cred_type, username, encrypted_secret, public_key, fingerprint, "
                                 "has_passphrase, created_at, updated_at)\n"
                                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    st.bind_all(id, team, name, cred_type_text(input.cred_type), clean_username(input.username), sealed,
                built.info.public_key, built.info.fingerprint, has_passphrase, now, now);
    BC_TRY_VOID(st.run());
  }
  return get_credential(conn, id);
}

Result<Credential> create_credential(const Pool& pool, const vault::Vault& vault, const CredentialInput& input) {
  BC_TRY(auto conn, pool.acquire());
  return create_credential(*conn, vault, input);
}

Result<Credential> update_credential(const Pool& pool, const vault::Vault& vault, std::string_view id,
                                     const CredentialInput& input) {
  const std::string name(bc::text::trim(input.name));
  if (name.empty()) return fail(AppError::validation("Name is required"));
  BC_TRY(Credential current, get_credential(pool, id));
  BC_TRY_VOID(teams::require_write_access(pool, current.team_id));
  CredentialSecret stored;
  // The old secret is opened only while the kind stays the same. Changing from password to key
  // starts from an empty one, so the private key has to be supplied.
  if (input.cred_type == current.cred_type) {
    BC_TRY(stored, read_secret(pool, vault, id));
  }
  BC_TRY(auto built, build_secret(input.cred_type, stored, input));
  // Sealed for the credential's current workspace; input.team_id is not used, so an update does
  // not move a credential. The secret is sealed again even if only the name changed.
  BC_TRY(auto sealed, seal_secret(vault, current.team_id, id, built.secret));
  {
    BC_TRY(auto conn, pool.acquire());
    BC_TRY(auto st,
           conn->prepare(
               "UPDATE credentials\n"
               "SET name = ?, cred_type = ?, username = ?, encrypted_secret = ?, public_key = ?, fingerprint = ?,\n"
               "    has_passphrase = ?, updated_at = ?\n"
               "WHERE id = ? AND is_deleted = 0"));
    // If the credential was deleted since it was read, the condition on is_deleted matches no row,
    // and the read at the end reports that it is not found.
    st.bind_all(name, cred_type_text(input.cred_type), clean_username(input.username), sealed, built.info.public_key,
                built.info.fingerprint, holds_passphrase(built.secret), now_ms(), id);
    BC_TRY_VOID(st.run());
  }
  return get_credential(pool, id);
}

Status delete_credential(const Pool& pool, std::string_view id) {
  BC_TRY(Credential current, get_credential(pool, id));
  BC_TRY_VOID(teams::require_write_access(pool, current.team_id));
  const std::int64_t now = now_ms();
  BC_TRY(auto conn, pool.acquire());
  // Both updates commit together, so no live connection is left pointing at a deleted credential,
  // and a failure in between undoes the unlinking. They share one timestamp.
  BC_TRY(auto tx, Transaction::begin(*conn, Transaction::Mode::Immediate));
  BC_TRY_VOID(
      tx->run("UPDATE connections SET credential_id = NULL, updated_at = ? WHERE credential_id = ? AND is_deleted = 0",
              now, id));
  // The row itself stays as a soft-deleted marker, but its secret columns are emptied, so
  // undeleting the row alone would not bring the secret back.
  BC_TRY_VOID(
      tx->run("UPDATE credentials SET is_deleted = 1, encrypted_secret = NULL, legacy_secret = NULL, updated_at = ?\n"
              "WHERE id = ?",
              now, id));
  return tx.commit();
}

Status update_secret(const Pool& pool, const vault::Vault& vault, std::string_view id, std::string_view typed) {
  BC_TRY(Credential current, get_credential(pool, id));
  BC_TRY_VOID(teams::require_write_access(pool, current.team_id));
  // The whole payload is replaced on writing, so the stored one is read first; otherwise changing
  // a passphrase would lose the private key.
  BC_TRY(CredentialSecret secret, read_secret(pool, vault, id));
  switch (current.cred_type) {
    case CredType::Agent: return fail(AppError::validation("Agent credentials don't store secrets"));
    // For a key the typed text is its passphrase, and empty text removes it. The key itself does
    // not change, so public_key and fingerprint need no update.
    case CredType::Key:
      if (typed.empty())
        secret.passphrase.reset();
      else
        secret.passphrase = SecretString::from(typed);
      break;
    case CredType::Password: secret.password = SecretString::from(typed); break;
  }
  // Taken before `secret` is moved from in the next statement.
  const bool has_passphrase = secret.passphrase.has_value();
  std::optional<CredentialSecret> merged(std::move(secret));
  BC_TRY(auto sealed, seal_secret(vault, current.team_id, id, merged));
  BC_TRY(auto conn, pool.acquire());
  return conn->run("UPDATE credentials SET encrypted_secret = ?, has_passphrase = ?, updated_at = ? WHERE id = ?",
                   sealed, has_passphrase, now_ms(), id);
}

}  // namespace bc::db::credentials
