/*
 * Replaces this device's identity with one received from another device. pair_device proves a
 * typed code over a peer connection to get a sealed grant, then stops peer networking while
 * adopt_identity works. The adoption loads the granted keys into a separate vault, because the
 * application's vault must still open the old secrets, and stores the new secret beside the old
 * one. switch_database then rewrites the database in one transaction. The old secret is replaced
 * and the application's vault gets the new keys after that commit, so these steps can't be
 * reordered freely.
 */
#include "security/pairing.hpp"

#include <sodium.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "db/peers.hpp"
#include "db/users.hpp"
#include "membership/team_keys.hpp"
#include "net/address.hpp"
#include "net/client.hpp"
#include "net/network.hpp"
#include "net/server.hpp"
#include "oplog/apply.hpp"
#include "oplog/flush.hpp"
#include "security/identity.hpp"
#include "security/state.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/notifier.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"
#include "vault/vault.hpp"

// g++ 12 reports Asio's awaitable frames (allocated by its recycling allocator and freed by the
// matching operator delete) as mismatched once it inlines them; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bc::security::pairing {
namespace {

namespace np = net::pairing;

// Messages about the exchange go to this logger, while the success line of adopt_identity uses
// "brindlecrest_lib::security::pairing"; following one pairing in the log takes both names.
auto net_log() { return logger("brindlecrest_lib::net"); }

// A credential secret of the device's own Personal workspace, opened with the old keys (or lost).
struct HeldSecret {
  // The id of the credentials row. It goes into both opening and sealing together with the
  // workspace id, and stays the same when the row moves.
  std::string id;
  // None when the old keys couldn't open the secret; switch_database then clears the stored secret
  // and counts it as lost.
  std::optional<SecretBytes> plain;
};

// Takes the first undeleted personal workspace and reads no further row. Having none is an error,
// since the switch needs an old workspace to move or delete.
Result<std::string> own_personal_workspace(db::Connection& conn) {
  BC_TRY(auto st, conn.prepare("SELECT team_id FROM teams WHERE is_personal = 1 AND is_deleted = 0"));
  BC_TRY(const bool row, st.step());
  if (!row) return fail(AppError::not_found("personal workspace"));
  return st.text(0);
}

// `sql` needs exactly one placeholder, for `param`, and an integer in its first column. No row
// counts as 0.
Result<std::int64_t> count(db::Connection& conn, std::string_view sql, std::string_view param) {
  BC_TRY(auto st, conn.prepare(sql));
  st.bind_all(param);
  BC_TRY(const bool row, st.step());
  return row ? st.int64(0) : 0;
}

// Must run while `vault` still holds the old keys. A secret that won't open doesn't fail the call:
// its entry is returned without plain bytes. Rows marked deleted are not filtered out, so their
// secrets are carried over, and counted when lost, as well.
Result<std::vector<HeldSecret>> open_own_secrets(const db::Pool& pool, const vault::Vault& vault,
                                                 const std::string& workspace) {
  BC_TRY(auto conn, pool.acquire());
  BC_TRY(
      auto st,
      conn->prepare("SELECT id, encrypted_secret FROM credentials WHERE team_id = ? AND encrypted_secret IS NOT NULL"));
  st.bind_all(workspace);
  std::vector<HeldSecret> out;
  for (;;) {
    BC_TRY(const bool row, st.step());
    if (!row) break;
    HeldSecret held{st.text(0), std::nullopt};
    auto sealed = st.blob(1);
    if (auto plain = vault.open(workspace, held.id, sealed)) held.plain = std::move(*plain);
    // The row's copy of the blob is zeroed before its memory is freed, whether or not it opened.
    sodium_memzero(sealed.data(), sealed.size());
    out.push_back(std::move(held));
  }
  return out;
}

// The statements that put the moved rows back into the outbox as fresh inserts, in their order.
constexpr std::string_view kRequeue[] = {
    "INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row) "
    "SELECT 'credentials', id, team_id, NULL, json_object('name', name, 'cred_type', cred_type, 'username', username, "
    "'encrypted_secret', CASE WHEN encrypted_secret IS NULL THEN NULL ELSE hex(encrypted_secret) END, "
    "'public_key', public_key, 'fingerprint', fingerprint, 'has_passphrase', has_passphrase, "
    "'created_at', created_at, 'is_deleted', is_deleted) FROM credentials WHERE team_id = ? ORDER BY created_at",
    "INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row) "
    "SELECT 'tags', id, team_id, NULL, json_object('key', key, 'value', value, 'color', color, "
    "'created_at', created_at, 'is_deleted', is_deleted) FROM tags WHERE team_id = ? ORDER BY created_at",
    "INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row) "
    "SELECT 'connections', id, team_id, NULL, json_object('name', name, 'host', host, 'port', port, "
    "'username', username, 'credential_id', credential_id, 'jump_host_id', jump_host_id, 'notes', notes, "
    "'port_forwards', port_forwards, 'created_at', created_at, 'is_deleted', is_deleted) "
    "FROM connections WHERE team_id = ? ORDER BY created_at",
    "INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row) "
    "SELECT 'connection_tags', connection_id || ':' || tag_id, team_id, NULL, "
    "json_object('connection_id', connection_id, 'tag_id', tag_id, 'is_deleted', is_deleted) "
    "FROM connection_tags WHERE team_id = ? ORDER BY updated_at",
    "INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row) "
    "SELECT 'known_hosts', id, team_id, NULL, json_object('host', host, 'port', port, 'key_type', key_type, "
    "'public_key', public_key, 'fingerprint', fingerprint, 'is_cert_authority', is_cert_authority, "
    "'created_at', created_at, 'is_deleted', is_deleted) FROM known_hosts WHERE team_id = ? ORDER BY created_at",
};

// ?1 is the new workspace and ?2 the old one, so the arguments must be passed in that order.
// Record ids don't change, which is why connection_local_state, keyed by connection id, needs no
// statement here.
constexpr std::string_view kMoves[] = {
    "UPDATE credentials SET team_id = ?1 WHERE team_id = ?2",
    "UPDATE connections SET team_id = ?1 WHERE team_id = ?2",
    "UPDATE tags SET team_id = ?1 WHERE team_id = ?2",
    "UPDATE connection_tags SET team_id = ?1 WHERE team_id = ?2",
    "UPDATE known_hosts SET team_id = ?1 WHERE team_id = ?2",
};

// The first statement finds its rows through connections, so it has to run before the connections
// themselves are deleted; afterwards its subquery would match nothing and the local state would
// stay behind.
constexpr std::string_view kDeletes[] = {
    "DELETE FROM connection_local_state WHERE connection_id IN (SELECT id FROM connections WHERE team_id = ?)",
    "DELETE FROM connection_tags WHERE team_id = ?",
    "DELETE FROM connections WHERE team_id = ?",
    "DELETE FROM credentials WHERE team_id = ?",
    "DELETE FROM tags WHERE team_id = ?",
    "DELETE FROM known_hosts WHERE team_id = ?",
};

// The inputs of one switch_database call. The references point at locals and parameters of
// adopt_identity, so a Switch must not outlive that call. It is filled by position, and
// old_workspace and old_user have the same type: swapping them would compile and delete by the
// wrong ids.
struct Switch {
  const np::Grant& grant;
  vault::Vault& granted;  // the separate vault holding the granted identity and keys
  const std::string& old_workspace;
  const std::string& old_user;
  std::vector<HeldSecret>& secrets;
  bool keep_data;
  const std::string& responder_node_id;
};

// Steps inside the transaction; any failure rolls everything back.
Result<PairResult> switch_database(db::Transaction& tx, const Switch& s) {
  const np::Grant& g = s.grant;
  const std::string& personal = g.personal_team_id;
  auto& conn = tx.conn();
  BC_TRY_VOID(conn.exec("PRAGMA defer_foreign_keys = ON"));

  // The grant carries its public keys as hex, while the users table gets the decoded bytes.
  const auto signing = hex_decode(g.signing_key);
  const auto encryption = hex_decode(g.encryption_key);
  if (!signing || !encryption) return fail(AppError::crypto(std::string(kKeyMismatchText)));
  // One timestamp serves both columns of a new users row. If the user is already known, the upsert
  // changes updated_at and leaves created_at as it was.
  const std::int64_t now = now_ms();
  BC_TRY_VOID(
      conn.run("INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at) "
               "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (user_id) DO UPDATE SET "
               "display_name = excluded.display_name, ed25519_pubkey = excluded.ed25519_pubkey, "
               "x25519_pubkey = excluded.x25519_pubkey, updated_at = excluded.updated_at",
               g.user_id, g.display_name, *signing, *encryption, now, now));
  // The rows keep the keys in wrapped form, addressed to the granted user; the unwrapped ones are
  // already in `granted`. A row that is already present is left as it is.
  for (const auto& k : g.team_keys) {
    const auto wrapped = hex_decode(k.wrapped_key);
    if (!wrapped) return fail(AppError::crypto("malformed workspace key"));
    BC_TRY_VOID(conn.run("INSERT OR IGNORE INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, "
                         "created_by, created_at) VALUES (?, ?, ?, ?, ?, ?)",
                         k.team_id, k.key_version, g.user_id, *wrapped, k.created_by, k.created_at));
  }
  // The grant is const here, so the operations are copied before the conversion takes them by
  // move.
  std::vector<oplog::WireOp> wire = g.team_ops;
  const auto ops = oplog::ops_from_wire(std::move(wire));
  // Applied with the granted vault, not the application's, which still has the old identity.
  // Refused operations are not an error in themselves: what counts is whether the personal
  // workspace exists afterwards, which the next query checks. The number refused only goes into
  // the error text.
  BC_TRY(auto applied, oplog::apply_ops(conn, s.granted, ops, s.responder_node_id));
  BC_TRY(const std::int64_t arrived,
         count(conn, "SELECT COUNT(*) FROM teams WHERE team_id = ? AND is_deleted = 0", personal));
  if (arrived == 0)
    return fail(AppError::net("The other device's workspace didn't arrive (" + std::to_string(applied.rejected.size()) +
                              " operations refused)"));

  PairResult result;
  result.display_name = g.display_name;
  if (s.keep_data) {
    // A secret is opened and sealed with its workspace id, so changing team_id alone would leave
    // it unreadable. Each one is sealed again for the granted workspace under the same credential
    // id.
    for (auto& held : s.secrets) {
      std::optional<std::vector<std::uint8_t>> resealed;
      if (held.plain) {
        BC_TRY(auto sealed, s.granted.seal(personal, held.id, held.plain->span()));
        resealed = std::move(sealed);
      } else {
        // The credential itself is kept and loses just its secret. With three secrets of which one
        // didn't open, two are sealed again, one is set to none and secrets_lost is 1.
        ++result.secrets_lost;
      }
      BC_TRY_VOID(conn.run("UPDATE credentials SET encrypted_secret = ? WHERE id = ?", resealed, held.id));
    }
    // Foreign keys are checked at the commit, so rows may point across workspaces between these
    // statements. The counts that follow cover the whole granted workspace, including rows the
    // applied operations brought, not just the moved ones.
    for (auto sql : kMoves) BC_TRY_VOID(conn.run(sql, personal, s.old_workspace));
    BC_TRY(result.connections,
           count(conn, "SELECT COUNT(*) FROM connections WHERE team_id = ? AND is_deleted = 0", personal));
    BC_TRY(result.credentials,
           count(conn, "SELECT COUNT(*) FROM credentials WHERE team_id = ? AND is_deleted = 0", personal));
  } else {
    for (auto sql : kDeletes) BC_TRY_VOID(conn.run(sql, s.old_workspace));
  }
  // The old workspace goes last, once its rows have been moved or deleted, followed by the old
  // user and the keys wrapped for that user in whichever workspace.
  BC_TRY_VOID(conn.run("DELETE FROM team_keys WHERE team_id = ?", s.old_workspace));
  BC_TRY_VOID(conn.run("DELETE FROM operations_log WHERE team_id = ?", s.old_workspace));
  BC_TRY_VOID(conn.run("DELETE FROM teams WHERE team_id = ?", s.old_workspace));
  BC_TRY_VOID(conn.run("DELETE FROM team_keys WHERE recipient_user_id = ?", s.old_user));
  BC_TRY_VOID(conn.run("DELETE FROM users WHERE user_id = ?", s.old_user));
  BC_TRY_VOID(conn.exec("DELETE FROM oplog_outbox"));
  // Must follow both the moves, because the statements select by the new workspace id, and the
  // emptying of the outbox, which would otherwise remove these entries. Credentials and tags come
  // before the connections and connection tags that refer to them. Secrets are written as hex
  // because SQLite's JSON can't hold a blob; the CASE keeps a missing one NULL, where hex(NULL)
  // would give an empty string. A connection tag gets a joined record id: "c1" and "t1" become
  // "c1:t1".
  if (s.keep_data)
    for (auto sql : kRequeue) BC_TRY_VOID(conn.run(sql, personal));
  // The stored user id changes in the same transaction as the data, so the two can't disagree
  // after a crash.
  BC_TRY_VOID(db::users::set_app_setting(conn, kUserIdSetting, g.user_id));
  BC_TRY_VOID(tx.commit());
  return result;
}

// Runs `fn` through the runtime's blocking call and returns its Status. A std::exception becomes
// an Io error here, so callers have one kind of failure to handle.
template <class F>
asio::awaitable<Status> blocking(Runtime& runtime, F fn) {
  try {
    co_return co_await runtime.run_blocking(std::move(fn));
  } catch (const std::exception& e) {
    co_return fail(AppError::io(e.what()));
  }
}

// Steps 2 to 10 of the exchange, on an introduced connection.
asio::awaitable<Result<np::Grant>> exchange(std::shared_ptr<AppState> state, const net::client::Connected& link,
                                            const std::string& typed_code) {
  // `link` and `typed_code` are references held across suspensions, so the caller has to keep both
  // alive until the exchange finishes. The peer is recorded before the trust check and stays
  // recorded even if the pairing fails later.
  const auto& peer = link.peer;
  const db::peers::HelloRecord record{peer.cert.node_id, peer.cert.user_id, peer.cert.device_id, peer.cert.display_name,
                                      peer.signing_key};
  BC_CO_TRY_VOID(db::peers::record_hello(state->db, record, state->notifier.get()));
  BC_CO_TRY(const auto trust, net::server::peer_trust(state->db, *state->vault, peer.cert.user_id, peer.signing_key));
  if (trust == net::PeerTrust::SameUser) co_return fail(AppError::validation(std::string(kAlreadyMineText)));
  // The code's format is checked before the first pairing request, so a mistyped code ends here
  // without starting an exchange on the other device.
  const auto code = np::normalize_code(typed_code);
  if (!code) co_return fail(AppError::validation(std::string(kBadCodeText)));

  // This value comes from the connection and enters the key along with the code and both nonces.
  // The proofs therefore belong to this connection and this exchange, not to the code alone.
  BC_CO_TRY(const auto bound, np::exporter(*link.connection));
  const np::FreshNonce mine = np::random_nonce();
  net::protocol::Request start = net::protocol::req::PairStart{mine.hex};
  BC_CO_TRY(auto challenge_answer, co_await net::client::request(link.connection, std::move(start)));
  auto* challenge = std::get_if<net::protocol::resp::PairChallenge>(&challenge_answer);
  if (!challenge) co_return fail(net::client::unexpected_answer(challenge_answer));
  const auto theirs = np::decode_nonce(challenge->nonce);
  if (!theirs) co_return fail(AppError::net(std::string(np::kMalformedNonceText)));
  const np::KeySchedule schedule = np::derive_code_key(*code, bound, mine.bytes, *theirs);
  // The responder proves itself first. If its proof doesn't fit, the function returns before
  // making the initiator's proof, so a device that doesn't know the code receives nothing derived
  // from it.
  if (!np::check_proof(schedule, np::Role::Responder, challenge->proof))
    co_return fail(AppError::validation("That code doesn't match the one on " + peer.cert.display_name +
                                        ". Check the code, and that you picked the device showing it."));
  net::protocol::Request finish = net::protocol::req::PairFinish{np::proof(schedule, np::Role::Initiator)};
  BC_CO_TRY(auto grant_answer, co_await net::client::request(link.connection, std::move(finish)));
  auto* granted = std::get_if<net::protocol::resp::PairGrant>(&grant_answer);
  if (!granted) co_return fail(net::client::unexpected_answer(grant_answer));
  BC_CO_TRY(auto grant, np::open_grant(schedule, granted->sealed));
  // A device may hand over only the identity it connected with: the user id and both public keys
  // must equal those of the peer's certificate.
  if (grant.user_id != peer.cert.user_id || grant.signing_key != peer.cert.signing_key ||
      grant.encryption_key != peer.cert.encryption_key)
    co_return fail(AppError::crypto(std::string(kNotItsOwnText)));
  co_return grant;
}

// The device that granted the identity is now one of this device's own, kept as a device added
// by hand (never pruned) with the address the pairing reached it at added to its list: the node
// restart of the adoption forgets where the transport last heard from it, and it may be known
// from its own contact alone.
Status keep_granting_device(const db::Pool& db, const std::string& node_id, const asio::ip::udp::endpoint& reached) {
  // An unknown peer starts with an empty list. The new address is added unless it is already
  // listed or the list is full; a full list keeps its old entries. add_manual runs in each of
  // these cases, since the device must be marked as added by hand anyway.
  BC_TRY(auto row, db::peers::get_peer(db, node_id));
  std::vector<std::string> addresses;
  if (row) addresses = net::server::parse_addresses(row->addresses);
  const std::string text = net::address::socket_text(reached);
  if (std::find(addresses.begin(), addresses.end(), text) == addresses.end() &&
      addresses.size() < net::address::kMaxAddresses)
    addresses.push_back(text);
  return db::peers::add_manual(db, node_id, addresses);
}

}  // namespace

nlohmann::ordered_json PairResult::to_json() const {
  nlohmann::ordered_json j;
  j["displayName"] = display_name;
  j["connections"] = connections;
  j["credentials"] = credentials;
  j["secretsLost"] = secrets_lost;
  return j;
}

Result<np::Grant> open_grant(const np::KeySchedule& schedule, std::string_view sealed_hex) {
  return np::open_grant(schedule, sealed_hex);
}

// `password` is only a view, so its bytes must stay alive until the coroutine ends; the other
// arguments are held by value or shared ownership.
asio::awaitable<Result<PairResult>> adopt_identity(std::shared_ptr<AppState> state, np::Grant grant, bool keep_data,
                                                   Password password, std::string responder_node_id) {
  SecurityState& security = *state->security;
  // Held until the coroutine returns, so it covers the stored secret, the database switch and the
  // unlock together. The change-log lock is taken later, inside this one; code that needs both
  // should keep that order.
  auto identity_guard = co_await security.identity_lock().lock();

  // Checks first: nothing changes until they pass.
  BC_CO_TRY(auto loaded, load_identity_settings(state->db));
  if (!loaded) co_return fail(AppError::not_found("identity"));
  // Holds the old user id and storage kind for the rest of the call. The later steps need them
  // after the database already names the granted user.
  const IdentitySettings settings = std::move(*loaded);
  if (grant.user_id == settings.user_id) co_return fail(AppError::validation(std::string(kSameIdentityText)));
  {
    // The block hands the connection back to the pool before the password check and the other
    // steps wait.
    BC_CO_TRY(auto conn, state->db.acquire());
    BC_CO_TRY(auto st, conn->prepare("SELECT COUNT(*) FROM teams WHERE is_personal = 0 AND is_deleted = 0"));
    BC_CO_TRY(const bool row, st.step());
    if (row && st.int64(0) > 0) co_return fail(AppError::validation(std::string(kInTeamText)));
  }
  // The password seals the new key file further down. Checking it against the current one first
  // keeps a typing error from becoming the password of the new identity.
  if (settings.storage == KeyStorage::Password) {
    if (!password || password->empty()) co_return fail(AppError::validation(std::string(kPasswordNeededText)));
    BC_CO_TRY_VOID(co_await verify_master_password(*state->runtime, security.data_dir(), password));
  }
  // 64 bytes are 128 hex digits; any other length is refused before a key is derived.
  auto secret = decode_secret_hex(grant.secret.view());
  if (!secret || secret->size() != kIdentitySecretSize)
    co_return fail(AppError::crypto(std::string(kMalformedKeyText)));
  {
    // Derives the public keys from the secret and compares them as text with the granted ones, so
    // the grant must use the same hex form as hex_encode. Without this, a secret that belongs to
    // other keys would be stored under this identity.
    const KeySet probe = KeySet::from_secret(grant.user_id, settings.device_id, secret->span());
    if (hex_encode(probe.signing_public()) != grant.signing_key ||
        hex_encode(probe.encryption_public()) != grant.encryption_key)
      co_return fail(AppError::crypto(std::string(kKeyMismatchText)));
  }
  auto granted = vault::Vault::create();
  granted->unlock(KeySet::from_secret(grant.user_id, settings.device_id, secret->span()));
  {
    BC_CO_TRY(auto keys, granted->keys());
    for (const auto& k : grant.team_keys) {
      const auto wrapped = hex_decode(k.wrapped_key);
      if (!wrapped) co_return fail(AppError::crypto("malformed workspace key"));
      // The limit comes before the cast: 4294967295 passes, while 4294967296 would turn into
      // version 0 and file the key under the wrong version.
      if (k.key_version < 0 || k.key_version > UINT32_MAX) co_return fail(AppError::crypto("invalid key version"));
      const auto version = static_cast<std::uint32_t>(k.key_version);
      BC_CO_TRY(SecretBytes key,
                membership::unwrap_team_key(*keys, *wrapped, membership::wrap_label(k.team_id, version)));
      BC_CO_TRY_VOID(granted->insert_team_key(k.team_id, version, key.span()));
    }
  }
  // switch_database seals the kept secrets with this key, so its absence has to stop the adoption
  // before anything is stored.
  if (!granted->has_team_key(grant.personal_team_id)) co_return fail(AppError::crypto(std::string(kNoPersonalKeyText)));
  std::string old_workspace;
  {
    BC_CO_TRY(auto conn, state->db.acquire());
    BC_CO_TRY(old_workspace, own_personal_workspace(*conn));
  }
  std::vector<HeldSecret> secrets;
  // Without keep_data the list stays empty, since the old credentials are deleted and nothing has
  // to be sealed again.
  if (keep_data) {
    BC_CO_TRY(secrets, open_own_secrets(state->db, *state->vault, old_workspace));
  }

  // The new secret's storage, before the database changes.
  if (settings.storage == KeyStorage::Keychain) {
    // The entry is stored under the granted user's id, so the old user's entry remains usable if
    // the switch fails.
    BC_CO_TRY_VOID(co_await security.keychain().store_identity_key(grant.user_id, secret->clone()));
  } else {
    // With password storage the staged file is sealed; otherwise no password is passed and the
    // secret is written in plain hex.
    const Password staged_password = settings.storage == KeyStorage::Password ? password : std::nullopt;
    // For a user id "u2" this is "identity.key.u2". "identity.key" keeps the old secret until the
    // commit, so a failed switch leaves the old identity its key.
    const std::string staged_name = std::string(kKeyFileName) + "." + grant.user_id;
    const SecretBytes& staged_secret = *secret;
    // The lambda captures by reference, which holds because the locals live in this coroutine's
    // frame and the call is awaited right here.
    BC_CO_TRY_VOID(co_await blocking(*state->runtime, [&]() -> Status {
      return write_key_file(security.data_dir(), staged_name, staged_secret, staged_password);
    }));
  }
  // Has to happen while the application's vault still holds the old identity, and before the
  // switch empties the outbox. A failure ends the adoption with the database still on the old
  // identity.
  BC_CO_TRY_VOID(co_await oplog::flush(state->db, state->vault));

  // The switch: one transaction under the change-log lock.
  Result<PairResult> switched = fail(AppError::db("the identity switch did not run"));
  {
    auto log_guard = co_await state->vault->oplog_lock().lock();
    BC_CO_TRY(auto conn, state->db.acquire());
    // Immediate mode takes SQLite's write lock at the start, so another writer is met here and not
    // halfway through the switch. At the end of the block the transaction goes first, then the
    // connection, then the lock.
    BC_CO_TRY(auto tx, db::Transaction::begin(*conn, db::Transaction::Mode::Immediate));
    const Switch s{grant, *granted, old_workspace, settings.user_id, secrets, keep_data, responder_node_id};
    switched = switch_database(tx, s);
  }
  secrets.clear();  // the opened secrets are wiped now, whatever the outcome
  if (!switched) co_return fail(std::move(switched).error());

  // After the commit: the old secret's place, then the granted identity in the application.
  if (settings.storage == KeyStorage::Keychain) {
    // The old key is deleted only now that no rollback can need it. The outcome isn't looked at: a
    // leftover entry under the old user id doesn't undo the switch.
    co_await security.keychain().delete_identity_key(settings.user_id);
  } else {
    // An error from here on comes after the commit, so the database stays with the granted user.
    BC_CO_TRY_VOID(promote_staged_key_file(security.data_dir(), grant.user_id));
  }
  // The secret is needed one last time to build the application's key set, and its buffer is
  // released before the unlock waits.
  KeySet adopted = KeySet::from_secret(grant.user_id, settings.device_id, secret->span());
  secret.reset();
  BC_CO_TRY_VOID(co_await unlock_vault(state->db, state->vault, security, std::move(adopted)));
  set_key_status(security, KeyStatus::unlocked());
  // Refers into `switched`, so the log call has to come before the move in the return.
  const PairResult& r = *switched;
  logger("brindlecrest_lib::security::pairing")
      ->info("paired: now {}'s device; kept {} connections and {} credentials ({} secrets lost)", r.display_name,
             r.connections, r.credentials, r.secrets_lost);
  co_return std::move(*switched);
}

asio::awaitable<Result<PairResult>> pair_device(std::shared_ptr<AppState> state, PairRequest request) {
  BC_CO_TRY(auto node, co_await net::running_node(*state->net));
  BC_CO_TRY(auto link, co_await net::client::connect(node.endpoint, node.context, request.node_id));
  // The result is kept instead of returned at once, so that the connection is closed on success
  // and on failure alike.
  auto grant = co_await exchange(state, link, request.code);
  // Read before the connection is closed, for keep_granting_device later on.
  const auto reached = link.connection->remote_address();
  link.connection->close(0, "done");
  if (!grant) {
    net_log()->warn("pairing with {} failed: {}", request.node_id, grant.error().display());
    co_return fail(std::move(grant).error());
  }
  net_log()->info("pairing with {}: identity received", request.node_id);

  // From here to net::start, failures are held in variables: an early return would leave peer
  // networking stopped.
  co_await net::stop(*state->net);
  // A view into `request`, which lives in this coroutine's frame for the whole adoption.
  const Password password = request.password ? Password(request.password->view()) : Password(std::nullopt);
  auto adopted = co_await adopt_identity(state, std::move(*grant), request.keep_data, password, request.node_id);
  // Saved before networking starts, so the address is in the database when the node comes back.
  // Failing to save it is only logged, because the adoption has already succeeded.
  if (adopted && reached)
    if (auto kept = keep_granting_device(state->db, request.node_id, *reached); !kept)
      net_log()->warn("could not keep the address of {}: {}", request.node_id, kept.error().display());
  (void)co_await net::start(*state->net);
  // Checked after the restart, so a refused adoption leaves the device reachable under its old
  // identity.
  if (!adopted) co_return fail(std::move(adopted).error());
  // Both the notifier and the sync state may be absent. They are signalled only after a successful
  // adoption.
  if (state->notifier) (*state->notifier)(true);
  if (state->net->sync) state->net->sync->trigger.notify();
  co_return std::move(*adopted);
}

}  // namespace bc::security::pairing
