#pragma once
// The trusted host keys and certificate authorities of every workspace (synced table
// `known_hosts`): the rows the user interface lists, the matcher of host-pattern lists, the choice
// of the workspaces a host-key check consults and writes to, and the writes of trusting a key,
// deleting a row and adding an authority.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "sshkey/keys.hpp"
#include "util/error.hpp"
#include "util/json_writer.hpp"

namespace bc::db::known_hosts {

struct KnownHost {
  std::string id;
  std::string team_id;
  std::string host;
  std::int64_t port = 0;
  std::string key_type;
  std::string fingerprint;
  bool is_cert_authority = false;
  std::int64_t created_at = 0;

  // {id, teamId, host, port, keyType, fingerprint, isCertAuthority, createdAt}.
  nlohmann::ordered_json to_json() const;
};
// The same JSON, written as text (the list answer).
void write_json(JsonWriter& w, const KnownHost& k);

// Reads the eight columns by name; a missing column or one of the wrong type is a Db error.
Result<KnownHost> known_host_from_row(const Statement& row);

// Splits at ",", trims each piece, drops empty pieces, joins the rest with ",".
std::string split_patterns(std::string_view patterns);

// OpenSSH-style host-pattern lists: "*" and "?" globs compared without regard to case, "!"
// negation (a matching negated piece wins), and "[host]:port" pieces that match one port only.
bool host_matches(std::string_view patterns, std::string_view host, std::uint16_t port);

// An OpenSSH public-key line (comment dropped); Validation "Not a valid SSH public key: {}".
Result<ssh::PublicKey> parse_public_key(std::string_view text);

// The workspaces of a host-key check for a connection in workspace W: W itself, the personal
// workspace P, and T, which receives newly trusted keys (W for its editors and admins, else P).
struct HostKeyTeams {
  std::string own;
  std::string personal;
  std::string target;
};
Result<HostKeyTeams> writable_team(const Pool& pool, std::string_view team_id);

// The fingerprints of the authority rows of W and P whose patterns match the host and port.
Result<std::vector<std::string>> trusted_cas(const Pool& pool, std::string_view team_id, std::string_view host,
                                             std::uint16_t port);

// The key types of the plain keys W and P trust for the host and port, most recently trusted
// first, each once.
Result<std::vector<std::string>> trusted_key_types(const Pool& pool, std::string_view team_id, std::string_view host,
                                                   std::uint16_t port);

// Whether W or P holds the key for the host and port, and otherwise the fingerprints of the keys
// they hold for it (empty for a new host), in reading order.
struct KeyLookup {
  bool trusted = false;
  std::vector<std::string> known_fingerprints;
};
Result<KeyLookup> lookup_key(const Pool& pool, std::string_view team_id, std::string_view host, std::uint16_t port,
                             const ssh::PublicKey& key);

// Trusts a key in T: the live plain keys of the host and port there are soft-deleted and the key
// inserted, in one transaction.
Status trust_key(const Pool& pool, std::string_view team_id, std::string_view host, std::uint16_t port,
                 const ssh::PublicKey& key);

// Live rows of one workspace (or all): authorities first, then by host ignoring case, then port.
Result<std::vector<KnownHost>> list_known_hosts(const Pool& pool, const std::optional<std::string>& team_id);
// Soft-deletes a row after the write check on its workspace; NotFound "known host".
Status delete_known_host(const Pool& pool, std::string_view id);
// Adds (or finds the identical) authority row; accepts a pasted "@cert-authority" line.
Result<KnownHost> add_cert_authority(const Pool& pool, const std::optional<std::string>& team_id,
                                     std::string_view patterns, std::string_view public_key);

}  // namespace bc::db::known_hosts
