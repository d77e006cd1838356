/*
 * Decides whether a certificate alone settles a host-key check: false leaves the decision to the
 * known-hosts lookup, while an error ends it.
 */
#include "ssh/session/hostkey.hpp"

#include <algorithm>

#include "db/known_hosts.hpp"

namespace bc::ssh {

Result<bool> accept_by_certificate(const ServerHostKey& key, const std::vector<std::string>& trusted_cas,
                                   std::string_view host, std::uint64_t now_seconds) {
  if (!key.cert) return false;
  const auto ca = key.cert->signature_key.fingerprint();
  // Comes before the validity checks, so an expired certificate from an authority outside the list
  // gives false, not an error.
  if (std::find(trusted_cas.begin(), trusted_cas.end(), ca) == trusted_cas.end()) return false;
  auto principal_matches = [&](std::string_view principal) {
    return db::known_hosts::host_matches(principal, host, 0);
  };
  if (auto reason = check_host_certificate(*key.cert, trusted_cas, host, now_seconds, principal_matches))
    return fail(AppError::ssh("The host certificate presented by " + std::string(host) + " is invalid: " + *reason));
  return true;
}

}  // namespace bc::ssh
