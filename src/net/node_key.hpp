#pragma once
// The peer node's key: an Ed25519 secret key derived from the identity secret and the device id,
// so one identity on one device always has the same node id, and pairing can predict another
// device's node id.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/secret.hpp"

namespace bc::vault {
class KeySet;
}

namespace bc::net {

// HKDF-SHA256 without salt over the 64-byte identity secret; info is the derivation label, 0x00,
// the node-key purpose word, "/" and the device id. 32 bytes: the Ed25519 seed of the node key.
SecretBytes node_secret_key(const vault::KeySet& keys);

// The node id of a node key: the 32 public-key bytes as 64 lowercase hex digits.
std::string node_id_of(std::span<const std::uint8_t> secret_key);

// Reads a node id text: exactly 64 lowercase hex digits. No value for anything else.
std::optional<std::array<std::uint8_t, 32>> parse_node_id(std::string_view text);

}  // namespace bc::net
