/*
 * Keeps identity secrets in the desktop's secret service as hex text, with each entry found by
 * service and account. The identity methods turn bytes into text and back and rely on get_text,
 * set_text and delete_entry, which make the blocking libsecret calls. Each of those registers a
 * Call for its duration, so interrupt() on another thread can cancel it. The list of running calls
 * is the shared state, guarded by calls_mu_.
 */
#include "security/identity/keychain.hpp"

#include <libsecret/secret.h>

#include <cstring>

#include "security/keyfile.hpp"

namespace bc::security {
namespace {

// Items carry two attributes: the application identifier and the account name.
const SecretSchema* schema() {
  // One static instance serves all calls. The attribute names must match those passed to the
  // lookup, store and clear calls, or entries would not be found again.
  static const SecretSchema s = {
      "org.brindlecrest.KeyStore",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &s;
}

// Takes ownership of err and frees it, so the message is copied first and the caller must not use
// err afterwards. A null err is accepted and gives "unknown failure".
AppError unavailable(GError* err) {
  std::string text = err && err->message ? err->message : "unknown failure";
  if (err) g_error_free(err);
  return AppError::crypto("OS keychain unavailable: " + text);
}

}  // namespace

// Owns one cancellable and lists it in calls_ for as long as the object lives. The list holds
// plain pointers without a reference of their own.
class OsKeychain::Call {
public:
  explicit Call(const OsKeychain& kc) : kc_(kc), cancellable_(g_cancellable_new()) {
    std::lock_guard lock(kc_.calls_mu_);
    kc_.calls_.push_back(cancellable_);
  }
  ~Call() {
    {
      // Taken off the list before the reference is dropped; otherwise interrupt() could reach a
      // freed object. The inner scope releases the lock before the unref.
      std::lock_guard lock(kc_.calls_mu_);
      std::erase(kc_.calls_, cancellable_);
    }
    g_object_unref(cancellable_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  GCancellable* cancellable() const { return cancellable_; }

private:
  const OsKeychain& kc_;
  GCancellable* cancellable_;
};

void OsKeychain::interrupt() {
  // Holding the lock while cancelling keeps each listed object alive, because a Call's destructor
  // has to wait for it. Calls started later get a fresh cancellable and are unaffected.
  std::lock_guard lock(calls_mu_);
  for (GCancellable* c : calls_) g_cancellable_cancel(c);
}

std::shared_ptr<KeyStore> make_os_keychain(std::string service) {
  return std::make_shared<OsKeychain>(std::move(service));
}

Result<std::optional<SecretString>> OsKeychain::get_text(const std::string& account) const {
  const Call call(*this);
  GError* err = nullptr;
  gchar* text = secret_password_lookup_nonpageable_sync(schema(), call.cancellable(), &err, "service", service_.c_str(),
                                                        "account", account.c_str(), nullptr);
  if (err) {
    if (text) secret_password_free(text);
    return fail(unavailable(err));
  }
  if (!text) return std::optional<SecretString>();  // no such entry
  SecretString out = SecretString::from(std::string_view(text));
  secret_password_free(text);  // wipes libsecret's copy
  return std::optional<SecretString>(std::move(out));
}

Status OsKeychain::set_text(const std::string& account, const SecretString& text) const {
  // libsecret takes a NUL-terminated text; build it in wiping storage.
  SecretBytes z(text.size() + 1);
  if (!text.empty()) std::memcpy(z.data(), text.data(), text.size());
  const std::string label = account + " (" + service_ + ")";
  const Call call(*this);
  GError* err = nullptr;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 reinterpret_cast<const gchar*>(z.data()), call.cancellable(), &err,
                                                 "service", service_.c_str(), "account", account.c_str(), nullptr);
  // A refusal without an error object also counts as a failure.
  if (!ok || err) return fail(unavailable(err));
  return {};
}

Status OsKeychain::delete_entry(const std::string& account) const {
  const Call call(*this);
  GError* err = nullptr;
  // The returned flag is ignored because false can also mean that nothing matched; only err tells
  // a real failure.
  secret_password_clear_sync(schema(), call.cancellable(), &err, "service", service_.c_str(), "account",
                             account.c_str(), nullptr);
  if (err) return fail(unavailable(err));
  return {};
}

Status OsKeychain::store_identity_key(std::string_view user_id, const SecretBytes& secret) {
  const std::string account = identity_account(user_id);
  SecretString hex = encode_secret_hex(secret.span());
  BC_TRY_VOID(set_text(account, hex));
  // Some keychains accept a write and drop it (a locked or read-only collection); only a value
  // read back proves the identity survives a restart.
  BC_TRY(auto back, load_identity_key(user_id));
  if (!back || !back->equals(secret)) return fail(AppError::crypto("the OS keychain didn't keep the key"));
  return {};
}

Result<std::optional<SecretBytes>> OsKeychain::load_identity_key(std::string_view user_id) {
  BC_TRY(auto text, get_text(identity_account(user_id)));
  if (!text) return std::optional<SecretBytes>();
  auto secret = decode_secret_hex(text->view());
  // Text that is not hex and hex of the wrong length are both refused, so callers never receive a
  // partial secret.
  if (!secret || secret->size() != kIdentitySecretSize) return fail(AppError::crypto("corrupt key in the OS keychain"));
  return std::optional<SecretBytes>(std::move(*secret));
}

void OsKeychain::delete_identity_key(std::string_view user_id) { (void)delete_entry(identity_account(user_id)); }

std::optional<SecretString> OsKeychain::load_legacy_vault_key() {
  auto text = get_text(kLegacyAccount);
  // A failed lookup and a missing entry both end as none here.
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

}  // namespace bc::security
