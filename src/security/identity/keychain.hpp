#pragma once
// The OS keychain: the desktop's Secret Service reached through libsecret. Entries are keyed by
// the application identifier (service) and an account name; the identity secret is kept as 128
// lower-case hex characters under "identity:{user_id}".
#include <mutex>
#include <string>
#include <vector>

#include "security/state.hpp"

typedef struct _GCancellable GCancellable;

namespace bc::security {

class OsKeychain final : public KeyStore {
public:
  explicit OsKeychain(std::string service) : service_(std::move(service)) {}

  Status store_identity_key(std::string_view user_id, const SecretBytes& secret) override;
  Result<std::optional<SecretBytes>> load_identity_key(std::string_view user_id) override;
  void delete_identity_key(std::string_view user_id) override;
  std::optional<SecretString> load_legacy_vault_key() override;
  // Cancels the libsecret calls in progress; they fail with the platform's cancellation text.
  void interrupt() override;

  static std::string identity_account(std::string_view user_id) { return "identity:" + std::string(user_id); }
  static constexpr const char* kLegacyAccount = "local-vault-key";

  // Raw entry access for one account: text as stored (or none when there is no entry).
  Result<std::optional<SecretString>> get_text(const std::string& account) const;
  Status set_text(const std::string& account, const SecretString& text) const;
  Status delete_entry(const std::string& account) const;

private:
  class Call;  // one platform call's cancellable, registered for interrupt() while it runs
  std::string service_;
  mutable std::mutex calls_mu_;
  mutable std::vector<GCancellable*> calls_;
};

}  // namespace bc::security
