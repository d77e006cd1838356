/*
 * Makes, shows and checks the short code that pairs two devices. derive_code_key turns a code into
 * a key, plus a transcript of the connection's exporter value and both nonces; expand mixes the
 * two, so a proof holds only for that code, connection and pair of nonces. The code on show lives
 * in the shared PairingState under the pairing lock: show_code replaces it, code_snapshot drops it
 * once spent and cancel clears it.
 */
#include "net/pairing.hpp"

#include <sodium.h>

#include <mutex>

#include "util/hex.hpp"
#include "util/notifier.hpp"
#include "util/time.hpp"
#include "vault/hkdf.hpp"
#include "vault/labels.hpp"

namespace bc::net::pairing {
namespace {

constexpr std::string_view kInitiatorWord = "initiator";
constexpr std::string_view kResponderWord = "responder";

std::string_view role_word(Role role) { return role == Role::Initiator ? kInitiatorWord : kResponderWord; }

bool in_alphabet(char c) { return kAlphabet.find(c) != std::string_view::npos; }

}  // namespace

Result<Exporter> exporter(const Connection& connection) {
  auto material = connection.export_keying_material(labels::kPairingExporter, {}, kExporterSize);
  if (!material || material->size() != kExporterSize) return fail(AppError::net(std::string(kNoBindingText)));
  Exporter out{};
  std::copy(material->begin(), material->end(), out.begin());
  sodium_memzero(material->data(), material->size());
  return out;
}

FreshNonce random_nonce() {
  FreshNonce n;
  randombytes_buf(n.bytes.data(), n.bytes.size());
  n.hex = hex_encode(n.bytes);
  return n;
}

std::optional<Nonce> decode_nonce(std::string_view text) {
  if (text.size() != 2 * kNonceSize) return std::nullopt;
  auto bytes = hex_decode(text);
  if (!bytes || bytes->size() != kNonceSize) return std::nullopt;
  Nonce out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

KeySchedule derive_code_key(std::string_view code, const Exporter& exporter, const Nonce& initiator,
                            const Nonce& responder) {
  KeySchedule s;
  // The order is fixed as exporter, initiator nonce, responder nonce. Both sides must pass the
  // nonces by role, not as their own and the other's, or their proofs differ. The key itself
  // depends on the code alone.
  auto at = std::copy(exporter.begin(), exporter.end(), s.transcript.begin());
  at = std::copy(initiator.begin(), initiator.end(), at);
  std::copy(responder.begin(), responder.end(), at);
  s.key = crypto::hkdf(crypto::bytes_of(labels::kPairingSalt), crypto::bytes_of(code),
                       crypto::bytes_of(labels::kPairingCodeWord), 32);
  return s;
}

SecretBytes expand(const KeySchedule& schedule, std::string_view label) {
  std::vector<std::uint8_t> info(label.begin(), label.end());
  info.insert(info.end(), schedule.transcript.begin(), schedule.transcript.end());
  return crypto::hkdf_expand(schedule.key.span(), info, 32);
}

// The role word in the label makes the two sides' proofs differ, so a proof sent back to its maker
// does not pass as the other side's.
std::string proof(const KeySchedule& schedule, Role role) {
  std::string label(labels::kPairingProofPrefix);
  label += role_word(role);
  SecretBytes raw = expand(schedule, label);
  return hex_encode(raw.span());  // `raw` is wiped as it goes
}

bool check_proof(const KeySchedule& schedule, Role role, std::string_view received) {
  const std::string expected = proof(schedule, role);
  if (received.size() != expected.size()) return false;
  // Differences are gathered over the whole text, so the time taken does not show where the first
  // mismatch lies. Only a wrong length, anything but 64 hex digits for the 32 bytes, returns
  // early.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) diff |= static_cast<unsigned char>(expected[i] ^ received[i]);
  return diff == 0;
}

// The caller must hold the pairing lock: reading also removes a code that has expired or has no
// tries left.
std::optional<PairingCode> code_snapshot(PairingState& state, std::chrono::steady_clock::time_point now) {
  if (!state.shown) return std::nullopt;
  if (state.shown->expires <= now || state.shown->tries_left == 0) {
    state.shown.reset();
    return std::nullopt;
  }
  return PairingCode{display_form(state.shown->code), state.shown->expires_at, state.shown->tries_left};
}

std::optional<std::string> normalize_code(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    if (c == ' ' || c == '\t' || c == '-') continue;
    // Upper-casing comes before the lookalikes are folded, so a typed `o` becomes 0 and `l`
    // becomes 1: `ol2-3` adds 0123 to `out`.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    out.push_back(c);
    if (out.size() > kCodeLength) return std::nullopt;
  }
  if (out.size() != kCodeLength) return std::nullopt;
  for (char c : out)
    if (!in_alphabet(c)) return std::nullopt;
  return out;
}

std::string display_form(std::string_view code) {
  std::string out;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i > 0 && i % 4 == 0) out.push_back('-');
    out.push_back(code[i]);
  }
  return out;
}

std::string new_code() {
  std::array<std::uint8_t, kCodeLength> random{};
  randombytes_buf(random.data(), random.size());
  std::string code;
  // The low five bits give an index from 0 to 31, so 0xE3 picks symbol 3. As 256 is a multiple of
  // 32, each index is equally likely.
  for (std::uint8_t b : random) code.push_back(kAlphabet[b & 0x1f]);
  sodium_memzero(random.data(), random.size());
  return code;
}

nlohmann::ordered_json to_json(const PairingCode& code) {
  nlohmann::ordered_json j;
  j["code"] = code.code;
  j["expiresAt"] = code.expires_at;
  j["triesLeft"] = code.tries_left;
  return j;
}

asio::awaitable<Result<PairingCode>> show_code(Network& net) {
  bool running = false;
  {
    auto guard = co_await net.node_lock.lock();
    running = net.node != nullptr;
  }
  if (!running) co_return fail(AppError::validation(std::string(kNoNodeText)));
  std::optional<PairingCode> snapshot;
  {
    std::lock_guard lock(net.pairing->mu);
    auto& state = net.pairing->state;
    ++state.generation;
    // The end is kept twice: the steady clock decides expiry, unaffected by changes to the system
    // time, and the epoch milliseconds are what the page receives.
    state.shown =
        ShownCode{new_code(), std::chrono::steady_clock::now() + kCodeLifetime, state.generation,
                  now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(kCodeLifetime).count(), kTries};
    snapshot = code_snapshot(state);
  }
  // Called after the pairing lock is released, so a listener that reads the pairing state can take
  // it.
  if (net.notifier) (*net.notifier)(false);
  if (!snapshot) co_return fail(AppError::net("the pairing code could not be shown"));
  co_return std::move(*snapshot);
}

void cancel(Network& net) {
  {
    std::lock_guard lock(net.pairing->mu);
    net.pairing->state.shown.reset();
  }
  if (net.notifier) (*net.notifier)(false);
}

}  // namespace bc::net::pairing
