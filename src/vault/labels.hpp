#pragma once
// Fixed context labels that begin signed, hashed, derived and sealed byte strings. Each one is part
// of stored files and of every peer's bytes: once released, a label never changes, and every
// device must use exactly these texts. Keep them all here so they stay distinct from each other.
#include <string_view>

namespace bc::labels {

// Signing bytes of a change-log operation (followed by 0x00).
inline constexpr std::string_view kOperation = "brindlecrest-op-v1";
// Founder digest of a team id: SHA-256 over this label, 0x00 and the founder's Ed25519 key.
inline constexpr std::string_view kTeamFounder = "brindlecrest-team-founder-v1";
// HKDF info prefix of the key that wraps a workspace key for one member.
inline constexpr std::string_view kKeyWrap = "brindlecrest-key-wrap-v1";
// Associated data of the master-password protected identity key file.
inline constexpr std::string_view kIdentityFile = "brindlecrest-identity-v1";
// Hash of an invite secret (followed by 0x00).
inline constexpr std::string_view kInvite = "brindlecrest-invite-v1";
// Signed bytes of a device certificate (followed by 0x00).
inline constexpr std::string_view kCertificate = "brindlecrest-device-cert-v1";
// HKDF info prefix of keys derived from the identity secret (followed by 0x00).
inline constexpr std::string_view kDerivation = "brindlecrest-derive-v1";
// The purpose word inside the node-key derivation info.
inline constexpr std::string_view kNodeKeyPurpose = "peer-node";
// TLS exporter label of the pairing exchange.
inline constexpr std::string_view kPairingExporter = "EXPORTER-brindlecrest-pair-v1";
// Associated data of the sealed pairing grant.
inline constexpr std::string_view kPairingGrant = "brindlecrest-pair-grant-v1";
// HKDF salt of the pairing key and the info words of the pairing key schedule.
inline constexpr std::string_view kPairingSalt = "brindlecrest-pair-v1";
inline constexpr std::string_view kPairingCodeWord = "code";
inline constexpr std::string_view kPairingProofPrefix = "proof/";
inline constexpr std::string_view kPairingGrantWord = "grant";

// The lengths are fixed by the formats that carry these labels.
static_assert(kOperation.size() == 18);
static_assert(kTeamFounder.size() == 28);
static_assert(kKeyWrap.size() == 24);
static_assert(kIdentityFile.size() == 24);
static_assert(kInvite.size() == 22);
static_assert(kCertificate.size() == 27);
static_assert(kDerivation.size() == 22);
static_assert(kNodeKeyPurpose.size() == 9);
static_assert(kPairingExporter.size() == 29);
static_assert(kPairingGrant.size() == 26);
static_assert(kPairingSalt.size() == 20);
static_assert(kPairingCodeWord.size() == 4);
static_assert(kPairingProofPrefix.size() == 6);
static_assert(kPairingGrantWord.size() == 5);

}  // namespace bc::labels
