#pragma once
// Pairing a second device of the same user: the short one-time code this device shows, and the
// key schedule both ends of a pairing exchange share. Both ends bind the code to their own QUIC
// connection (its TLS exporter) and to a fresh nonce from each side, so a proof or a grant made
// on one connection is worth nothing on another.
//
//   initiator -> PairStart {nonce}            responder uses one try, answers
//   responder -> PairChallenge {nonce, proof} the initiator checks the responder's proof
//   initiator -> PairFinish {proof}           the responder checks the initiator's proof
//   responder -> PairGrant {sealed}           the identity, sealed under the grant key
//
// Note what the exchange does not protect against: the responder's proof is an HMAC over the
// transcript keyed by the code, so whoever runs a PairStart against a shown code can test
// guesses of it offline for as long as the code lives. The five tries and the ten minutes bound
// the attempts a stranger gets, not the guesses each attempt allows.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/network.hpp"
#include "net/transport.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace bc::net::pairing {

// Crockford's base32 symbols: the digits, then the upper-case letters without I, L, O and U.
inline constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kCodeLength = 12;
inline constexpr std::chrono::seconds kCodeLifetime{600};
inline constexpr std::uint8_t kTries = 5;
inline constexpr std::size_t kNonceSize = 32;
inline constexpr std::size_t kExporterSize = 32;
inline constexpr std::size_t kTranscriptSize = kExporterSize + 2 * kNonceSize;

inline constexpr std::string_view kNoNodeText = "Turn on peer networking first, so the other device can reach this one";
inline constexpr std::string_view kNoBindingText = "could not bind pairing to the connection";
inline constexpr std::string_view kMalformedNonceText = "malformed nonce";

using Nonce = std::array<std::uint8_t, kNonceSize>;
using Exporter = std::array<std::uint8_t, kExporterSize>;

enum class Role { Initiator, Responder };

// What one exchange derives from the code: the transcript (exporter, initiator nonce, responder
// nonce) and the 32-byte pairing key, wiped when the schedule goes away.
struct KeySchedule {
  std::array<std::uint8_t, kTranscriptSize> transcript{};
  SecretBytes key;
};

// The connection's TLS keying material under the pairing exporter label, empty context, 32 bytes.
// Net "could not bind pairing to the connection" when the connection refuses.
Result<Exporter> exporter(const Connection& connection);

// 32 bytes of OS randomness and their lowercase hex.
struct FreshNonce {
  std::string hex;
  Nonce bytes{};
};
FreshNonce random_nonce();
// Hex of either case decoding to exactly 32 bytes; nothing otherwise.
std::optional<Nonce> decode_nonce(std::string_view text);

// The transcript and the pairing key (HKDF-SHA256 of the 12 code symbols under the pairing salt).
KeySchedule derive_code_key(std::string_view code, const Exporter& exporter, const Nonce& initiator,
                            const Nonce& responder);
// HKDF-Expand-SHA256 with the pairing key, info = label followed by the transcript; 32 bytes.
SecretBytes expand(const KeySchedule& schedule, std::string_view label);
// A role's proof: 64 lowercase hex characters.
std::string proof(const KeySchedule& schedule, Role role);
// Compares the expected proof text with `received` in constant time; another length, another
// character or upper-case hex is a mismatch.
bool check_proof(const KeySchedule& schedule, Role role, std::string_view received);

// The shown code as the page sees it, or nothing. A code whose time is up (expires <= now) or
// whose tries are used up is removed from the state here. Call with "pairing lock" held.
std::optional<PairingCode> code_snapshot(PairingState& state,
                                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// The 12 symbols a typed code stands for: blanks, tabs and "-" skipped, lower case raised, I and L
// read as 1, O as 0; nothing unless exactly 12 alphabet symbols remain.
std::optional<std::string> normalize_code(std::string_view typed);
// Three groups of four joined by "-".
std::string display_form(std::string_view code);
// 12 symbols, each from the low 5 bits of one random byte.
std::string new_code();

// {"code","expiresAt","triesLeft"}.
nlohmann::ordered_json to_json(const PairingCode& code);

// `show_pairing_code`: replaces any shown code with a new one (5 tries, 10 minutes) while a node
// runs. Validation "Turn on peer networking first, ..." otherwise.
asio::awaitable<Result<PairingCode>> show_code(Network& net);
// `cancel_pairing`: takes the shown code off. Never fails.
void cancel(Network& net);

}  // namespace bc::net::pairing
