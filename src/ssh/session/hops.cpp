/*
 * Turns a saved connection into the ordered hops of a session. resolve_chain follows the
 * jump_host_id links outwards from the target, and build_hops reads that list backwards and
 * attaches login data to each hop. build_hops checks neither loops nor length, so it relies on a
 * chain that resolve_chain produced. Either one returns at its first error, never with a partly
 * built list.
 */
#include "ssh/session/hops.hpp"

#include <set>

#include "db/connections.hpp"
#include "db/credentials.hpp"

namespace bc::ssh::hops {

Result<std::vector<db::connections::Connection>> resolve_chain(const db::Pool& pool, std::string_view connection_id) {
  std::vector<db::connections::Connection> chain;
  std::set<std::string, std::less<>> visited;
  std::optional<std::string> current{std::string(connection_id)};
  while (current) {
    // insert reports false for an id already seen: with A -> B -> A the third pass stops here.
    if (!visited.insert(*current).second) return fail(AppError::validation("Jump hosts form a loop"));
    // Tested before the lookup, so eight entries pass if the eighth names no jump host; a ninth id
    // fails.
    if (chain.size() == kMaxJumpHosts + 1)
      return fail(AppError::validation("Too many jump hosts (the limit is " + std::to_string(kMaxJumpHosts) + ")"));
    auto conn = db::connections::get_connection(pool, *current);
    if (!conn) {
      // An empty chain means the target itself is missing, which stays an error. Otherwise the
      // last connection found becomes the outermost hop.
      if (conn.error().kind() == AppError::Kind::NotFound && !chain.empty()) break;
      return fail(std::move(conn).error());
    }
    // Must be read before the next line moves the connection away.
    current = conn->jump_host_id;
    chain.push_back(std::move(*conn));
  }
  return chain;
}

Result<std::vector<HopSpec>> build_hops(const db::Pool& pool, const vault::Vault& vault,
                                        const std::vector<db::connections::Connection>& chain) {
  namespace creds = db::credentials;
  std::vector<HopSpec> hops;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const auto& c = *it;
    HopSpec hop;
    std::optional<creds::Credential> credential;
    if (c.credential_id) {
      BC_TRY(auto cred, creds::get_credential(pool, *c.credential_id));
      credential = std::move(cred);
    }
    // Stays in force without a credential, and also when a password or key credential has no
    // stored secret.
    hop.auth = AuthNone{};
    if (credential) {
      switch (credential->cred_type) {
        case creds::CredType::Agent: hop.auth = AuthAgent{}; break;
        case creds::CredType::Password: {
          BC_TRY(auto secret, creds::read_secret(pool, vault, credential->id));
          if (secret.password) hop.auth = AuthPassword{std::move(*secret.password)};
          break;
        }
        case creds::CredType::Key: {
          BC_TRY(auto secret, creds::read_secret(pool, vault, credential->id));
          if (secret.private_key) {
            AuthKey key;
            key.label = credential->name;
            key.private_key = std::move(*secret.private_key);
            key.passphrase = std::move(secret.passphrase);
            hop.auth = std::move(key);
          }
          break;
        }
      }
      CredentialKind kind = credential->cred_type == creds::CredType::Password ? CredentialKind::Password
                            : credential->cred_type == creds::CredType::Key    ? CredentialKind::Key
                                                                               : CredentialKind::Agent;
      // Set even if no secret was found, so a password typed later can be saved into this same
      // credential.
      hop.credential = CredentialSummary{credential->id, credential->name, kind};
    }
    // Checked before the narrowing cast below, which would turn 65536 into 0. Port 0 itself
    // passes.
    if (c.port < 0 || c.port > 65535) return fail(AppError::validation("Invalid port"));
    hop.connection_id = c.id;
    hop.team_id = c.team_id;
    hop.name = c.name;
    hop.host = c.host;
    hop.port = static_cast<std::uint16_t>(c.port);
    hop.port_forwards = c.port_forwards;
    if (c.username)
      hop.username = c.username;
    else if (credential && credential->username)
      hop.username = credential->username;
    hops.push_back(std::move(hop));
  }
  return hops;
}

}  // namespace bc::ssh::hops
