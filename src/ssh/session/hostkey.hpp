#pragma once
// The certificate part of a hop's host-key check.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/engine/engine.hpp"

namespace bc::ssh {

// A host certificate signed by one of the hop's trusted authorities is accepted (true) when it
// passes every check, and refused with "The host certificate presented by {} is invalid: {}"
// otherwise. A plain key, or a certificate of an authority not trusted for the hop, is left to
// the plain-key check (false) with its certified key.
Result<bool> accept_by_certificate(const ServerHostKey& key, const std::vector<std::string>& trusted_cas,
                                   std::string_view host, std::uint64_t now_seconds);

}  // namespace bc::ssh
