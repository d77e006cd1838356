/*
 * Holds the unlocked identity, the workspace keys and a hybrid logical clock in memory, and
 * encrypts and decrypts records with those keys. unlock installs a complete new state; while there
 * is none, the calls that need keys or the clock fail with the locked error. Sealed bytes name
 * their key version, so open picks the matching key even after seal has moved to a newer one. mu_
 * guards the state pointer and the key maps, shared for reading and exclusive for changing them.
 * The clock has its own mutex, taken after mu_, so ticking needs only the shared lock.
 */
#include "vault/vault.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "util/big_endian.hpp"
#include "util/time.hpp"

namespace bc::vault {
namespace {

AppError crypto(std::string_view text) { return AppError::crypto(std::string(text)); }

// libsodium must be initialised before its random source is used, and sodium_init may be called
// repeatedly. Vault methods such as seal do not call it themselves; they rely on create having
// done so.
void ensure_sodium() {
  if (sodium_init() < 0) std::abort();
}

// Ties a ciphertext to its place: team "t1" and record "r9" give "t1/r9". seal and open must build
// the same text, so sealed bytes copied to another record fail to decrypt. Changing this form
// would make existing sealed records unreadable.
std::string associated_data(std::string_view team_id, std::string_view record_id) {
  std::string ad;
  ad.reserve(team_id.size() + 1 + record_id.size());
  ad.append(team_id).push_back('/');
  ad.append(record_id);
  return ad;
}

}  // namespace

// ---- KeySet ----------------------------------------------------------------------------------

KeySet KeySet::from_secret(std::string user_id, std::string device_id, std::span<const std::uint8_t> secret) {
  ensure_sodium();
  KeySet ks;
  ks.user_id_ = std::move(user_id);
  ks.device_id_ = std::move(device_id);
  SecretBytes full(kIdentitySecretSize);
  std::memcpy(full.data(), secret.data(), std::min(secret.size(), kIdentitySecretSize));
  ks.ed_secret_ = SecretBytes(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(ks.ed_public_.data(), ks.ed_secret_.data(), full.data());
  // The identity secret is two independent halves: the first 32 bytes seed the Ed25519 pair, the
  // next 32 are the X25519 secret. The latter is stored as given, since libsodium clamps a copy
  // when it multiplies.
  ks.x_secret_ = SecretBytes(full.data() + 32, 32);
  crypto_scalarmult_base(ks.x_public_.data(), ks.x_secret_.data());
  return ks;
}

// Reverses from_secret: the seed, then the X25519 secret, in the order from_secret reads them.
SecretBytes KeySet::identity_secret() const {
  SecretBytes out(kIdentitySecretSize);
  std::memcpy(out.data(), ed_secret_.data(), 32);  // the seed is the first half of libsodium's key
  std::memcpy(out.data() + 32, x_secret_.data(), 32);
  return out;
}

Signature KeySet::sign(std::span<const std::uint8_t> message) const {
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), ed_secret_.data());
  return sig;
}

// ---- SealedSecret ----------------------------------------------------------------------------

std::optional<std::uint32_t> SealedSecret::version_of(std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kHeaderSize || sealed[0] != kFormat) return std::nullopt;
  return load_u32_be(sealed.data() + 1);
}

// ---- Vault -----------------------------------------------------------------------------------

std::shared_ptr<Vault> Vault::create() {
  ensure_sodium();
  return std::shared_ptr<Vault>(new Vault());
}

void Vault::unlock(KeySet key_set) { unlock(std::make_shared<const KeySet>(std::move(key_set))); }

// Replaces the whole state, so team keys, current versions and clock values from an earlier unlock
// are gone afterwards. `key_set` must not be null.
void Vault::unlock(std::shared_ptr<const KeySet> key_set) {
  auto fresh = std::make_unique<Unlocked>();
  // Must precede the move on the next line, which leaves `key_set` empty.
  fresh->clock.node = key_set->device_id();
  fresh->key_set = std::move(key_set);
  std::unique_ptr<Unlocked> old;
  {
    std::unique_lock lock(mu_);
    old = std::exchange(state_, std::move(fresh));
  }
  // `old` (and the keys it held, wiped by SecretBytes) goes away outside the lock.
}

bool Vault::is_unlocked() const {
  std::shared_lock lock(mu_);
  return state_ != nullptr;
}

// Returns shared ownership, so a caller's key set stays valid even if unlock replaces the state
// meanwhile.
Result<std::shared_ptr<const KeySet>> Vault::keys() const {
  std::shared_lock lock(mu_);
  if (!state_) return fail(crypto(kLockedText));
  return state_->key_set;
}

Status Vault::insert_team_key(std::string_view team_id, std::uint32_t version, std::span<const std::uint8_t> key) {
  // Copied before locking, so allocation does not hold up readers. A version already present is
  // overwritten.
  SecretBytes copy = SecretBytes::from(key);
  std::unique_lock lock(mu_);
  if (!state_) return fail(crypto(kLockedText));
  state_->team_keys[std::string(team_id)].insert_or_assign(version, std::move(copy));
  return {};
}

// Does not require the key itself to be present. Until insert_team_key supplies that version, seal
// for this team fails.
Status Vault::set_current_key_version(std::string_view team_id, std::uint32_t version) {
  std::unique_lock lock(mu_);
  if (!state_) return fail(crypto(kLockedText));
  state_->current_versions.insert_or_assign(std::string(team_id), version);
  return {};
}

bool Vault::has_team_key(std::string_view team_id) const {
  std::shared_lock lock(mu_);
  if (!state_) return false;
  auto it = state_->team_keys.find(std::string(team_id));
  return it != state_->team_keys.end() && !it->second.empty();
}

std::optional<std::uint32_t> Vault::current_key_version(std::string_view team_id) const {
  std::shared_lock lock(mu_);
  if (!state_) return std::nullopt;
  auto it = state_->current_versions.find(std::string(team_id));
  if (it == state_->current_versions.end()) return std::nullopt;
  return it->second;
}

Result<SecretBytes> Vault::team_key(std::string_view team_id, std::uint32_t version) const {
  std::shared_lock lock(mu_);
  if (!state_) return fail(crypto(kLockedText));
  auto team = state_->team_keys.find(std::string(team_id));
  if (team != state_->team_keys.end()) {
    // A clone, because a reference into the map would not be protected once the lock is released.
    if (auto k = team->second.find(version); k != team->second.end()) return k->second.clone();
  }
  return fail(AppError::crypto("missing key version " + std::to_string(version) + " for this workspace"));
}

// A team without keys gives an empty list, not an error; only a locked vault fails.
Result<std::vector<std::pair<std::uint32_t, SecretBytes>>> Vault::team_keys(std::string_view team_id) const {
  std::shared_lock lock(mu_);
  if (!state_) return fail(crypto(kLockedText));
  std::vector<std::pair<std::uint32_t, SecretBytes>> out;
  if (auto team = state_->team_keys.find(std::string(team_id)); team != state_->team_keys.end()) {
    out.reserve(team->second.size());
    for (const auto& [v, k] : team->second) out.emplace_back(v, k.clone());
  }
  return out;
}

Result<oplog::Hlc> Vault::tick_clock() {
  // Shared is enough here: it keeps unlock from replacing the state, while clock_mu serialises
  // changes to the clock itself.
  std::shared_lock lock(mu_);
  if (!state_) return fail(crypto(kLockedText));
  std::lock_guard clock_lock(state_->clock_mu);
  auto& c = state_->clock;
  const std::int64_t raw_now = now_ms();
  const std::uint64_t now = raw_now < 0 ? 0 : static_cast<std::uint64_t>(raw_now);
  // From wall 1000, counter 5: a time of 1200 gives (1200, 0), while 1000 or an earlier 900 gives
  // (1000, 6), so a system clock set back does not pull stamps back.
  if (now > c.wall_ms) {
    c.wall_ms = std::min(now, oplog::kHlcMaxWall);
    c.counter = 0;
  } else if (c.counter == 0xFFFF) {
    c.wall_ms += 1;
    c.counter = 0;
  } else {
    c.counter += 1;
  }
  return c;
}

Status Vault::observe_clock(std::uint64_t wall_ms, std::uint16_t counter) {
  std::shared_lock lock(mu_);
  if (!state_) return fail(crypto(kLockedText));
  std::lock_guard clock_lock(state_->clock_mu);
  auto& c = state_->clock;
  // Keeps the later of the two stamps, comparing wall time first. At (1000, 5), seeing (1000, 3)
  // changes nothing, while (1000, 9) is taken over and a tick at that same time gives (1000, 10).
  // The node stays this device's own.
  if (wall_ms > c.wall_ms || (wall_ms == c.wall_ms && counter > c.counter)) {
    c.wall_ms = wall_ms;
    c.counter = counter;
  }
  return {};
}

// False means the stamp lies beyond the limit and the clock was left alone. True means it was
// within the limit, even when it was older and changed nothing.
Result<bool> Vault::observe_clock_bounded(const oplog::Hlc& hlc, std::uint64_t max_wall_ms) {
  std::shared_lock lock(mu_);
  if (!state_) return fail(crypto(kLockedText));
  std::lock_guard clock_lock(state_->clock_mu);
  // Checked before merging, because ticks do not move back to system time: one stamp far in the
  // future would keep the clock there. A stamp equal to the limit passes.
  if (hlc.wall_ms > max_wall_ms) return false;
  auto& c = state_->clock;
  if (hlc.wall_ms > c.wall_ms || (hlc.wall_ms == c.wall_ms && hlc.counter > c.counter)) {
    c.wall_ms = hlc.wall_ms;
    c.counter = hlc.counter;
  }
  return true;
}

Result<oplog::Hlc> Vault::clock() const {
  std::shared_lock lock(mu_);
  if (!state_) return fail(crypto(kLockedText));
  std::lock_guard clock_lock(state_->clock_mu);
  return state_->clock;
}

Result<std::vector<std::uint8_t>> Vault::seal(std::string_view team_id, std::string_view record_id,
                                              std::span<const std::uint8_t> plaintext) const {
  // Held to the end, since `key` points into the state that unlock could otherwise replace.
  std::shared_lock lock(mu_);
  if (!state_) return fail(crypto(kLockedText));
  const std::string team(team_id);
  const auto keys_it = state_->team_keys.find(team);
  const SecretBytes* key = nullptr;
  std::uint32_t version = 0;
  // A declared current version wins over the highest one held. With versions 1, 2 and 3 present
  // and 2 declared, 2 is used; with none declared, 3 is.
  if (auto cur = state_->current_versions.find(team); cur != state_->current_versions.end()) {
    version = cur->second;
    if (keys_it != state_->team_keys.end())
      if (auto k = keys_it->second.find(version); k != keys_it->second.end()) key = &k->second;
    // No fallback to an older key: if version 3 is current and only 2 is held, sealing fails.
    if (!key) return fail(crypto(kNewestKeyMissingText));
  } else {
    if (keys_it == state_->team_keys.end() || keys_it->second.empty()) return fail(crypto(kNoKeyText));
    const auto& newest = *keys_it->second.rbegin();
    version = newest.first;
    key = &newest.second;
  }
  // The cipher takes a bare pointer and reads a fixed key size, so the length must be checked
  // first.
  if (key->size() != crypto_aead_chacha20poly1305_ietf_KEYBYTES) return fail(crypto(kEncryptFailedText));

  std::vector<std::uint8_t> out(SealedSecret::kHeaderSize + plaintext.size() +
                                crypto_aead_chacha20poly1305_ietf_ABYTES);
  out[0] = SealedSecret::kFormat;
  store_u32_be(out.data() + 1, version);
  // A new random nonce per call, needed because many records share one team key. It is stored
  // after the version so that open can read it back.
  randombytes_buf(out.data() + 5, crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
  const std::string ad = associated_data(team_id, record_id);
  unsigned long long clen = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + SealedSecret::kHeaderSize, &clen, plaintext.data(),
                                                plaintext.size(), reinterpret_cast<const unsigned char*>(ad.data()),
                                                ad.size(), nullptr, out.data() + 5, key->data()) != 0)
    return fail(crypto(kEncryptFailedText));
  out.resize(SealedSecret::kHeaderSize + clen);
  return out;
}

Result<SecretBytes> Vault::open(std::string_view team_id, std::string_view record_id,
                                std::span<const std::uint8_t> sealed) const {
  const auto version = SealedSecret::version_of(sealed);
  if (!version) return fail(crypto(kUnrecognizedFormatText));
  std::shared_lock lock(mu_);
  if (!state_) return fail(crypto(kLockedText));
  // The version comes from the sealed bytes and not from current_versions, so older records still
  // open as long as their key is held.
  const SecretBytes* key = nullptr;
  if (auto team = state_->team_keys.find(std::string(team_id)); team != state_->team_keys.end())
    if (auto k = team->second.find(*version); k != team->second.end()) key = &k->second;
  if (!key) return fail(AppError::crypto("missing key version " + std::to_string(*version) + " for this workspace"));

  const auto body = sealed.subspan(SealedSecret::kHeaderSize);
  // A body shorter than the tag would make the subtraction for `plain` wrap around to a huge size.
  // A body of exactly 16 bytes is valid and holds an empty plaintext.
  if (body.size() < crypto_aead_chacha20poly1305_ietf_ABYTES ||
      key->size() != crypto_aead_chacha20poly1305_ietf_KEYBYTES)
    return fail(crypto(kDecryptFailedText));
  SecretBytes plain(body.size() - crypto_aead_chacha20poly1305_ietf_ABYTES);
  const std::string ad = associated_data(team_id, record_id);
  unsigned long long plen = 0;
  // A zero-length plaintext still needs a writable pointer for libsodium.
  std::uint8_t scratch = 0;
  // Fails alike for a wrong key, altered bytes, or a team or record id that differs from the one
  // used to seal.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.empty() ? &scratch : plain.data(), &plen, nullptr, body.data(),
                                                body.size(), reinterpret_cast<const unsigned char*>(ad.data()),
                                                ad.size(), sealed.data() + 5, key->data()) != 0)
    return fail(crypto(kDecryptFailedText));
  plain.truncate(static_cast<std::size_t>(plen));
  return plain;
}

}  // namespace bc::vault
