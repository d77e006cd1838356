#pragma once
// The credential store: reusable logins (a password, a private key with an optional passphrase,
// or use of the SSH agent) per workspace. Secrets are kept only as a SealedSecret of the
// CredentialSecret JSON, bound to the workspace and the credential id; everything a list shows is
// stored in plain columns, so listing never needs the vault.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "util/error.hpp"
#include "util/json_writer.hpp"
#include "util/secret.hpp"

namespace bc::vault {
class Vault;
}

namespace bc::db::credentials {

enum class CredType { Password, Key, Agent };
// "PASSWORD", "KEY", "AGENT".
std::string_view cred_type_text(CredType t);
// Exactly one of the three texts (case-sensitive).
std::optional<CredType> cred_type_from_str(std::string_view text);
// A stored `cred_type`; any other text is a Db error "unknown credential type {}".
Result<CredType> decode_cred_type(std::string_view text);

// The sealed payload. Absent members are left out of the JSON, never written as null.
struct CredentialSecret {
  std::optional<SecretString> password;
  std::optional<SecretString> private_key;
  std::optional<SecretString> passphrase;

  bool empty() const { return !password && !private_key && !passphrase; }
  CredentialSecret clone() const;
  // Compact JSON, members in the order password, privateKey, passphrase, written into wiping
  // storage sized once (no growth copies).
  SecretBytes to_json_bytes() const;
  // Any member may be missing or null; others are ignored; a member given twice is refused.
  static Result<CredentialSecret> parse(std::string_view json_text);
  // The same object as a JSON value (for the command answer).
  nlohmann::ordered_json to_json() const;
};

// A credential as every reader outside the store sees it: never with a secret.
struct Credential {
  std::string id;
  std::string team_id;
  std::string name;
  CredType cred_type = CredType::Password;
  std::optional<std::string> username;
  std::optional<std::string> public_key;
  std::optional<std::string> fingerprint;
  bool has_secret = false;
  bool has_passphrase = false;
  std::int64_t usage_count = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // {id, teamId, name, credType, username, publicKey, fingerprint, hasSecret, hasPassphrase,
  //  usageCount, createdAt, updatedAt}; absent optionals are null.
  nlohmann::ordered_json to_json() const;
};
// The same JSON, written as text (the list answer).
void write_json(JsonWriter& w, const Credential& c);

// The create-and-update argument.
struct CredentialInput {
  std::optional<std::string> team_id;
  std::string name;
  CredType cred_type = CredType::Password;
  std::optional<std::string> username;
  std::optional<SecretString> password;
  std::optional<SecretString> private_key;
  std::optional<SecretString> passphrase;

  // Decodes the JSON object; the error is a message for the bridge's invalid-arguments text and
  // never repeats a value.
  static std::expected<CredentialInput, std::string> from_json(const nlohmann::ordered_json& j);
};

// What inspecting a private key yields.
struct KeyInfo {
  std::optional<std::string> public_key;
  std::optional<std::string> fingerprint;
  bool encrypted = false;
};

// Refuses text that is not a private-key block; reads public key, fingerprint and encrypted flag
// of an OpenSSH key without its passphrase; other PEM keys give only the encrypted flag.
Result<KeyInfo> inspect_private_key(std::string_view text);

// The limit of load_private_key_file.
inline constexpr std::size_t kMaxPrivateKeyFile = 65536;
// Reads a key file for the private-key field: regular files only, at most the limit, UTF-8, and
// inspected; the text is returned exactly as read.
Result<std::string> load_private_key_file(const std::string& path);

// The live credential; NotFound "credential".
Result<Credential> get_credential(const Pool& pool, std::string_view id);
Result<Credential> get_credential(Connection& conn, std::string_view id);
// Live credentials of one workspace (or every workspace), by name ignoring ASCII case.
Result<std::vector<Credential>> list_credentials(const Pool& pool, const std::optional<std::string>& team_id);

// Validation "Credential not found in this workspace" unless the credential is live there.
Status ensure_credential_in_team(const Pool& pool, std::string_view id, std::string_view team_id);
Status ensure_credential_in_team(Connection& conn, std::string_view id, std::string_view team_id);

// The opened secret (empty when none is stored, without touching the vault).
Result<CredentialSecret> read_secret(const Pool& pool, const vault::Vault& vault, std::string_view id);

struct BuiltSecret {
  std::optional<CredentialSecret> secret;  // none for AGENT
  KeyInfo info;
};
// Merges the input's secret members with the stored secret by kind and inspects a private key.
Result<BuiltSecret> build_secret(CredType kind, const CredentialSecret& stored, const CredentialInput& input);
// Seals the secret's JSON for (workspace, credential id); none without a secret.
Result<std::optional<std::vector<std::uint8_t>>> seal_secret(const vault::Vault& vault, std::string_view team_id,
                                                             std::string_view credential_id,
                                                             const std::optional<CredentialSecret>& secret);

// Creates a credential in the input's workspace (or the personal one).
Result<Credential> create_credential(const Pool& pool, const vault::Vault& vault, const CredentialInput& input);
// The same on a connection, inside the caller's transaction when it holds one.
Result<Credential> create_credential(Connection& conn, const vault::Vault& vault, const CredentialInput& input);
// Replaces name, kind, user name and secret of a live credential (never its workspace).
Result<Credential> update_credential(const Pool& pool, const vault::Vault& vault, std::string_view id,
                                     const CredentialInput& input);
// Soft-deletes a credential with both secret columns cleared, unlinking it from every live
// connection, in one transaction.
Status delete_credential(const Pool& pool, std::string_view id);
// Replaces the password (PASSWORD) or passphrase (KEY) with a text typed during authentication.
Status update_secret(const Pool& pool, const vault::Vault& vault, std::string_view id, std::string_view text);

}  // namespace bc::db::credentials
