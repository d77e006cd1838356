// Commands of the identity, profile and credentials area. None of them logs its arguments or its
// answer: both may carry passwords, keys or secrets.
#include "commands/identity.hpp"

// g++ 12 reports Asio's awaitable frames (allocated by its recycling allocator and freed by the
// matching operator delete) as mismatched once it inlines them; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sodium.h>

#include "commands/table.hpp"
#include "db/credentials.hpp"
#include "db/users.hpp"
#include "net/network.hpp"
#include "security/identity.hpp"
#include "security/profile.hpp"
#include "util/runtime.hpp"
#include "util/ulid.hpp"
#include "vault/vault.hpp"

namespace bc::commands {
namespace {

namespace cred = db::credentials;
using security::KeyStatus;
using security::KeyStorage;

// A password taken from the arguments; our copy is wiped when it goes.
class TypedSecret {
public:
  TypedSecret() = default;
  // An empty optional records that the page gave no password, which differs from a password given
  // as an empty string.
  explicit TypedSecret(std::optional<std::string> s) : s_(std::move(s)) {}
  // Declaring the moves leaves the copy operations deleted, so passing a TypedSecret by value
  // hands the password on instead of duplicating it.
  TypedSecret(TypedSecret&&) = default;
  TypedSecret& operator=(TypedSecret&&) = default;
  ~TypedSecret() {
    // Wiped in place before the string releases its buffer. sodium_memzero is used because a
    // compiler may drop a plain memset on memory that is about to be freed.
    if (s_) sodium_memzero(s_->data(), s_->size());
  }
  // Presence decides, not length: an empty string still gives an engaged Password, and only a
  // missing one gives nullopt.
  security::Password view() const { return s_ ? security::Password(*s_) : std::nullopt; }

private:
  std::optional<std::string> s_;
};

// On success the holder is always engaged, so callers may dereference view() without a test, as
// set_master_password does.
Result<TypedSecret> required_secret(const Args& args, std::string_view key) {
  BC_TRY(auto s, args.str(key));
  return TypedSecret(std::move(s));
}
// A missing password is a success with an empty holder. Callers test the Result for a bad argument
// first, then view() for presence.
Result<TypedSecret> optional_secret(const Args& args, std::string_view key) {
  BC_TRY(auto s, args.opt_str(key));
  return TypedSecret(std::move(s));
}

// Turns "nothing stored" into a not-found error, so callers use the settings without a further
// check. Errors of the load itself pass through unchanged.
Result<security::IdentitySettings> require_settings(const db::Pool& pool) {
  BC_TRY(auto s, security::load_identity_settings(pool));
  if (!s) return fail(AppError::not_found("identity"));
  return std::move(*s);
}

// ---- unlock, setup, master password ------------------------------------------------------

asio::awaitable<Result<json>> unlock(std::shared_ptr<AppState> state, Args args) {
  auto password = required_secret(args, "password");
  if (!password) co_return fail(std::move(password).error());
  auto& sec = *state->security;
  // Held from the status check until the new status is set, so identity commands that take this
  // lock run one after another. The status is read only once the lock is owned: of two unlock
  // calls at the same time, the second waits, finds Unlocked, and answers with that status without
  // looking at its password.
  auto guard = co_await sec.identity_lock().lock();
  const KeyStatus current = sec.status();
  if (current.state != KeyStatus::State::Locked) co_return current.to_json();

  BC_CO_TRY(auto settings, require_settings(state->db));
  // A failure here or below returns before set_status, so this command leaves the status at Locked
  // and can simply be called again.
  BC_CO_TRY(auto secret, co_await security::read_key_file_blocking(*state->runtime, sec.data_dir(), password->view()));
  auto keys = security::KeySet::from_secret(settings.user_id, settings.device_id, secret.span());
  // The keys are built, so the raw secret is dropped now rather than staying in the coroutine
  // frame across the suspension that follows.
  secret = SecretBytes();
  BC_CO_TRY_VOID(co_await security::unlock_vault(state->db, state->vault, sec, std::move(keys)));
  // Set only after the vault has opened, so a failed unlock_vault is never reported as unlocked.
  const KeyStatus now = sec.set_status(KeyStatus::unlocked());
  // Released before networking starts: after_unlock works from the status value passed to it, and
  // other identity commands need not wait for the node.
  guard.unlock();
  co_await after_unlock(*state, now);
  co_return now.to_json();
}

asio::awaitable<Result<json>> setup_identity(std::shared_ptr<AppState> state, Args args) {
  auto password = optional_secret(args, "password");
  if (!password) co_return fail(std::move(password).error());
  auto& sec = *state->security;
  auto guard = co_await sec.identity_lock().lock();
  const KeyStatus current = sec.status();
  // A repeated or concurrent call gets the present status as its answer instead of generating a
  // second identity over the first.
  if (current.state != KeyStatus::State::NeedsSetup) co_return current.to_json();
  const security::Password pw = password->view();
  // The rule is checked before anything is generated or stored, so a refused password leaves
  // nothing behind.
  if (pw) {
    BC_CO_TRY_VOID(security::check_master_password_rule(*pw));
  }
  std::string user_id = new_ulid();
  std::string device_id = new_ulid();
  auto keys = security::generate_identity(std::move(user_id), std::move(device_id));
  // Setup picks between two storages only: with a password Password, without one File. The
  // keychain is first tried in remove_master_password.
  const KeyStorage storage = pw ? KeyStorage::Password : KeyStorage::File;
  // The secret is stored before the database learns of the identity. In the other order, a failure
  // between the two steps would leave an identity on record whose secret was never stored. The
  // keys are moved away only in the last of the three steps, since the first two still read them.
  BC_CO_TRY_VOID(co_await security::store_identity_secret(*state->runtime, sec.data_dir(), keys, pw));
  BC_CO_TRY_VOID(security::create_identity(state->db, keys, storage));
  BC_CO_TRY_VOID(co_await security::unlock_vault(state->db, state->vault, sec, std::move(keys)));
  const KeyStatus now = sec.set_status(KeyStatus::unlocked());
  guard.unlock();
  co_await after_unlock(*state, now);
  co_return now.to_json();
}

asio::awaitable<Result<json>> set_master_password(std::shared_ptr<AppState> state, Args args) {
  auto current = optional_secret(args, "current");
  if (!current) co_return fail(std::move(current).error());
  auto password = required_secret(args, "password");
  if (!password) co_return fail(std::move(password).error());
  auto& sec = *state->security;
  auto guard = co_await sec.identity_lock().lock();

  BC_CO_TRY_VOID(security::check_master_password_rule(*password->view()));
  BC_CO_TRY(auto settings, require_settings(state->db));
  // The current password matters only while one is in force. With File or Keychain storage
  // `current` is not looked at; with Password storage a missing one reaches the verification as
  // nullopt.
  if (settings.storage == KeyStorage::Password) {
    BC_CO_TRY_VOID(co_await security::verify_master_password(*state->runtime, sec.data_dir(), current->view()));
  }
  // The secret comes from the keys the vault holds, so nothing is read back from storage; without
  // keys there the command fails before any write.
  BC_CO_TRY(auto keys, state->vault->keys());
  BC_CO_TRY_VOID(co_await security::store_identity_secret(*state->runtime, sec.data_dir(), *keys, password->view()));
  BC_CO_TRY_VOID(
      db::users::set_app_setting(state->db, security::kStorageSetting, security::storage_text(KeyStorage::Password)));
  // Last on purpose: the keychain entry goes only after the secret is stored under the password
  // and the setting says so. If an earlier step fails, the setting still names the keychain and
  // the entry is still there.
  if (settings.storage == KeyStorage::Keychain) co_await sec.keychain().delete_identity_key(settings.user_id);
  BC_CO_TRY(auto info, security::load_identity_info(state->db));
  co_return info.to_json();
}

asio::awaitable<Result<json>> remove_master_password(std::shared_ptr<AppState> state, Args args) {
  auto current = required_secret(args, "current");
  if (!current) co_return fail(std::move(current).error());
  auto& sec = *state->security;
  auto guard = co_await sec.identity_lock().lock();

  BC_CO_TRY(auto settings, require_settings(state->db));
  // With any other storage there is no password to remove: the command changes nothing and answers
  // with the present identity info.
  if (settings.storage == KeyStorage::Password) {
    BC_CO_TRY_VOID(co_await security::verify_master_password(*state->runtime, sec.data_dir(), current->view()));
    BC_CO_TRY(auto keys, state->vault->keys());
    SecretBytes secret = keys->identity_secret();
    auto stored = co_await sec.keychain().store_identity_key(settings.user_id, std::move(secret));
    // A keychain that refuses the key is not an error, it selects the fallback: stored gives
    // Keychain, failed gives File, and the secret is then written again without a password.
    const KeyStorage next = stored ? KeyStorage::Keychain : KeyStorage::File;
    if (next == KeyStorage::File) {
      BC_CO_TRY_VOID(co_await security::store_identity_secret(*state->runtime, sec.data_dir(), *keys, std::nullopt));
    }
    BC_CO_TRY_VOID(db::users::set_app_setting(state->db, security::kStorageSetting, security::storage_text(next)));
    // Deleted only once the setting names the keychain; before that the file is what the setting
    // refers to. With File storage it must stay, as it holds the secret.
    if (next == KeyStorage::Keychain) security::delete_key_file(sec.data_dir());
  }
  BC_CO_TRY(auto info, security::load_identity_info(state->db));
  co_return info.to_json();
}

// ---- profile ------------------------------------------------------------------------------

asio::awaitable<Result<json>> get_profile(std::shared_ptr<AppState> state, Args) {
  BC_CO_TRY(auto info, security::load_identity_info(state->db));
  co_return info.to_json();
}

asio::awaitable<Result<json>> update_profile(std::shared_ptr<AppState> state, Args args) {
  BC_CO_TRY(auto name, args.str("displayName"));
  BC_CO_TRY(auto info, co_await security::update_profile(*state, name));
  co_return info.to_json();
}

// ---- credentials --------------------------------------------------------------------------

Result<cred::CredentialInput> input_arg(const Args& args) {
  // A decoding error is reported as an invalid `input` argument, so create and update refuse
  // malformed input in the same form.
  BC_TRY(json raw, args.value("input"));
  auto input = cred::CredentialInput::from_json(raw);
  if (!input) return fail(args.invalid("input", input.error()));
  return std::move(*input);
}

asio::awaitable<Result<json>> list_credentials(std::shared_ptr<AppState> state, Args args) {
  BC_CO_TRY(auto team, args.opt_str("teamId"));
  BC_CO_TRY(auto list, cred::list_credentials(state->db, team));
  // Starts as an array because a default json is null: with no credentials the answer is [] and
  // not null.
  json out = json::array();
  for (const auto& c : list) out.push_back(c.to_json());
  co_return out;
}

// The arguments are read here, so a bad one is refused before any work exists. The returned
// closure owns its input and shares the state, and so depends on neither reference parameter when
// it runs.
Result<StoreWork> create_credential(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto input, input_arg(a));
  return StoreWork([s, input = std::move(input)]() -> Result<json> {
    BC_TRY(auto created, cred::create_credential(s->db, *s->vault, input));
    return created.to_json();
  });
}

Result<StoreWork> update_credential(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto id, a.str("id"));
  BC_TRY(auto input, input_arg(a));
  return StoreWork([s, id, input = std::move(input)]() -> Result<json> {
    BC_TRY(auto updated, cred::update_credential(s->db, *s->vault, id, input));
    return updated.to_json();
  });
}

Result<StoreWork> delete_credential(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto id, a.str("id"));
  return StoreWork([s, id]() -> Result<json> {
    BC_TRY_VOID(cred::delete_credential(s->db, id));
    return json(nullptr);
  });
}

asio::awaitable<Result<json>> reveal_credential(std::shared_ptr<AppState> state, Args args) {
  BC_CO_TRY(auto id, args.str("id"));
  BC_CO_TRY(auto secret, cred::read_secret(state->db, *state->vault, id));
  co_return secret.to_json();
}

asio::awaitable<Result<json>> load_private_key_file(std::shared_ptr<AppState> state, Args args) {
  BC_CO_TRY(auto path, args.str("path"));
  // Captures by reference only: g++ 12 destroys a lambda that owns non-trivial members twice when
  // it is moved through the blocking pool's coroutine; the path lives in this frame meanwhile.
  const std::string& p = path;
  BC_CO_TRY(auto text, co_await state->runtime->run_blocking([&p] { return cred::load_private_key_file(p); }));
  co_return json(std::move(text));
}

}  // namespace

asio::awaitable<void> after_unlock(AppState& state, KeyStatus status) {
  // A state without networking is accepted: the unlock then simply has no follow-up.
  if (!status.is_unlocked() || !state.net) co_return;
  // Only a node that is Off is started. The result of the start is dropped, so a networking
  // failure does not turn a successful unlock into an error.
  if (state.net->status().state != net::NetState::Off) co_return;
  (void)co_await net::start(*state.net);
}

void register_identity_commands(CommandTable& t) {
  t.add_task("unlock", unlock);
  // Reads the status without the identity lock, so it can answer while an unlock or a password
  // change still holds it.
  t.add_main("key_status",
             [](AppState& state, const Args&) -> Result<json> { return state.security->status().to_json(); });
  t.add_task("setup_identity", setup_identity);
  t.add_task("set_master_password", set_master_password);
  t.add_task("remove_master_password", remove_master_password);
  t.add_task("get_profile", get_profile);
  t.add_task("update_profile", update_profile);
  t.add_task("list_credentials", list_credentials);
  // The three commands that write credentials carry Signs::Yes; listing and revealing only read
  // and go without it.
  t.add_task("create_credential", create_credential, Signs::Yes);
  t.add_task("update_credential", update_credential, Signs::Yes);
  t.add_task("delete_credential", delete_credential, Signs::Yes);
  t.add_task("reveal_credential", reveal_credential);
  t.add_task("load_private_key_file", load_private_key_file);
}

}  // namespace bc::commands
