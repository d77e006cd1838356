#pragma once
// The identity fingerprint shown wherever a user's signing key is shown: "SHA256:" and the first
// 16 bytes of the key's SHA-256 digest as eight space-separated groups of four lower-case hex
// digits (46 characters). Not the OpenSSH form.
#include <cstdint>
#include <span>
#include <string>

namespace bc::security::identity {

std::string fingerprint(std::span<const std::uint8_t> key);

}  // namespace bc::security::identity
