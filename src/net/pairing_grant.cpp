/*
 * Turns a grant into compact JSON and back, and seals that text for one pairing exchange. Sealing
 * expands a key from the exchange's KeySchedule, encodes the grant into wiping storage, encrypts
 * it and returns hex; opening takes the same steps backwards and reports one error for whatever
 * goes wrong. Both ends must agree on the key label, the associated data and the zero nonce, or
 * the tag check fails. Decoding splits the top level with strict_json and leaves the two lists to
 * the protocol reader.
 */
#include "net/pairing_grant.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "net/protocol.hpp"
#include "util/hex.hpp"
#include "util/json_writer.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"
#include "vault/labels.hpp"

namespace bc::net::pairing {
namespace {

using json = nlohmann::json;

// The IETF variant has a 12-byte nonce and a 16-byte tag, so a 1000-byte grant seals to 1016 bytes
// and travels as 2032 hex characters.
constexpr std::size_t kNonceBytes = crypto_aead_chacha20poly1305_IETF_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_chacha20poly1305_IETF_ABYTES;

const std::uint8_t* label_bytes() { return reinterpret_cast<const std::uint8_t*>(labels::kPairingGrant.data()); }

// A missing member, a value that is no string and invalid UTF-8 all give nothing. The result is an
// ordinary string that is not wiped, so decode_grant reads the secret without this helper.
std::optional<std::string> text_of(const strict_json::Member* m) {
  if (!m) return std::nullopt;
  auto v = strict_json::as_string(m->raw);
  if (!v || !valid_utf8(v->view())) return std::nullopt;
  return std::string(v->view());
}

std::optional<std::int64_t> i64_of(const json& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end()) return std::nullopt;
  // The parser stores integers from 0 up as unsigned, so they are compared with the signed maximum
  // before the cast: 9223372036854775807 passes, 9223372036854775808 gives nothing.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> str_of(const json& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::vector<GrantedKey>> read_keys(std::string_view raw) {
  // decode_value refuses repeated members and deep nesting inside this list, which the top-level
  // check in decode_grant does not look into. An empty list is accepted.
  auto doc = protocol::decode_value(raw);
  if (!doc || !doc->is_array() || doc->size() > kMaxGrantedKeys) return std::nullopt;
  std::vector<GrantedKey> keys;
  keys.reserve(doc->size());
  for (const auto& item : *doc) {
    if (!item.is_object()) return std::nullopt;
    GrantedKey k;
    auto team = str_of(item, "teamId");
    auto version = i64_of(item, "keyVersion");
    auto wrapped = str_of(item, "wrappedKey");
    auto by = str_of(item, "createdBy");
    auto at = i64_of(item, "createdAt");
    // One faulty entry fails the whole list; dropping it instead would hand over a grant with a
    // key silently absent.
    if (!team || !version || !wrapped || !by || !at) return std::nullopt;
    keys.push_back({std::move(*team), *version, std::move(*wrapped), std::move(*by), *at});
  }
  return keys;
}

std::optional<std::vector<oplog::WireOp>> read_ops(std::string_view raw) {
  auto doc = protocol::decode_value(raw);
  // Checked before the conversion, so an oversized list is never turned into WireOps.
  if (!doc || !doc->is_array() || doc->size() > kMaxGrantedOps) return std::nullopt;
  auto ops = protocol::decode_wire_ops(*doc);
  if (!ops) return std::nullopt;
  return std::move(*ops);
}

}  // namespace

// The lists compare position by position, so the same keys or operations in another order make a
// different grant.
bool same_grant(const Grant& a, const Grant& b) {
  return a.user_id == b.user_id && a.display_name == b.display_name && a.secret.equals(b.secret) &&
         a.signing_key == b.signing_key && a.encryption_key == b.encryption_key &&
         a.personal_team_id == b.personal_team_id && a.team_keys == b.team_keys && a.team_ops == b.team_ops;
}

SecretBytes encode_grant(const Grant& g) {
  // Everything before and after the secret is written as ordinary text; the secret goes straight
  // into the wiping buffer between them.
  std::string head;
  {
    JsonWriter w(head);
    // The head stops right after the secret's key, with the object still open.
    w.begin_object().member("userId", g.user_id).member("displayName", g.display_name).key("secret");
  }
  // The second writer knows nothing of the object begun in the head, so this comma and the closing
  // brace further down are added by hand.
  std::string tail = ",";
  {
    JsonWriter w(tail);
    w.member("signingKey", g.signing_key)
        .member("encryptionKey", g.encryption_key)
        .member("personalTeamId", g.personal_team_id)
        .key("teamKeys")
        .begin_array();
    for (const auto& k : g.team_keys) {
      w.begin_object()
          .member("teamId", k.team_id)
          .member("keyVersion", k.key_version)
          .member("wrappedKey", k.wrapped_key)
          .member("createdBy", k.created_by)
          .member("createdAt", k.created_at)
          .end_object();
    }
    w.end_array().key("teamOps");
  }
  tail += protocol::encode_wire_ops(g.team_ops);
  tail += "}";
  // The secret is hex text of the grant's own making; anything else is escaped as JSON would.
  std::string_view secret = g.secret.view();
  // Hex needs no escaping and can be copied byte for byte. An empty secret also counts as plain
  // and comes out as two quotes.
  const bool plain = std::all_of(secret.begin(), secret.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  std::string escaped;
  if (!plain) {
    append_json_string(escaped, secret);  // only for malformed secrets, which are no real key
    secret = escaped;
  }
  // An escaped secret already carries its quotes from append_json_string.
  const std::size_t quotes = plain ? 2 : 0;
  // Sized once, so the buffer never has to grow; the copies below must add up to exactly this sum.
  // A 128-character hex secret takes 130 bytes of it, quotes included.
  SecretBytes out(head.size() + secret.size() + quotes + tail.size());
  std::uint8_t* at = out.data();
  std::memcpy(at, head.data(), head.size());
  at += head.size();
  if (plain) *at++ = '"';
  if (!secret.empty()) std::memcpy(at, secret.data(), secret.size());  // an empty view may hold no pointer
  at += secret.size();
  if (plain) *at++ = '"';
  std::memcpy(at, tail.data(), tail.size());
  return out;
}

std::optional<Grant> decode_grant(std::string_view text) {
  std::vector<strict_json::Member> members;
  if (!strict_json::read_object(text, members, true)) return std::nullopt;
  // A member given twice is refused whatever its name.
  std::vector<std::string_view> names;
  names.reserve(members.size());
  for (const auto& m : members) names.push_back(m.name);
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) return std::nullopt;
  auto find = [&](std::string_view name) {
    // find_member asks for this flag, but repeated names were already refused above.
    bool duplicate = false;
    return strict_json::find_member(members, name, duplicate);
  };
  Grant g;
  auto user = text_of(find("userId"));
  auto name = text_of(find("displayName"));
  const auto* secret_member = find("secret");
  auto signing = text_of(find("signingKey"));
  auto encryption = text_of(find("encryptionKey"));
  auto personal = text_of(find("personalTeamId"));
  const auto* keys_member = find("teamKeys");
  const auto* ops_member = find("teamOps");
  if (!user || !name || !secret_member || !signing || !encryption || !personal || !keys_member || !ops_member)
    return std::nullopt;
  // Moved from the reader's result into the grant, with no ordinary string in between.
  auto secret = strict_json::as_string(secret_member->raw);
  if (!secret || !valid_utf8(secret->view())) return std::nullopt;
  auto keys = read_keys(keys_member->raw);
  auto ops = read_ops(ops_member->raw);
  if (!keys || !ops) return std::nullopt;
  g.user_id = std::move(*user);
  g.display_name = std::move(*name);
  g.secret = std::move(*secret);
  g.signing_key = std::move(*signing);
  g.encryption_key = std::move(*encryption);
  g.personal_team_id = std::move(*personal);
  g.team_keys = std::move(*keys);
  g.team_ops = std::move(*ops);
  return g;
}

Result<std::string> seal_grant(const KeySchedule& schedule, const Grant& grant) {
  SecretBytes key = expand(schedule, labels::kPairingGrantWord);
  SecretBytes plain = encode_grant(grant);
  std::vector<std::uint8_t> sealed(plain.size() + kTagBytes);
  // A fixed nonce is allowed only while a key seals a single message. The key depends on both
  // sides' fresh nonces through the transcript, and answer_pair_finish gives up its attempt before
  // sealing, so one schedule seals one grant. Keep it that way: a second grant under the same
  // schedule would repeat key and nonce.
  const std::array<std::uint8_t, kNonceBytes> nonce{};
  unsigned long long sealed_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &sealed_len, plain.data(), plain.size(), label_bytes(),
                                                labels::kPairingGrant.size(), nullptr, nonce.data(), key.data()) != 0)
    return fail(AppError::crypto(std::string(kSealFailedText)));
  sealed.resize(static_cast<std::size_t>(sealed_len));
  return hex_encode(sealed);
}

Result<Grant> open_grant(const KeySchedule& schedule, std::string_view sealed_hex) {
  const auto unreadable = [] { return fail(AppError::net(std::string(kUnreadableGrantText))); };
  auto sealed = hex_decode(sealed_hex);
  // Without the length test, input shorter than a tag would make the subtraction below wrap
  // around, as in 10 - 16, and ask for a huge buffer.
  if (!sealed || sealed->size() < kTagBytes) return unreadable();
  SecretBytes key = expand(schedule, labels::kPairingGrantWord);
  SecretBytes plain(sealed->size() - kTagBytes);
  unsigned long long plain_len = 0;
  const std::array<std::uint8_t, kNonceBytes> nonce{};
  // The tag covers the ciphertext and the label, so a different code, another transcript or a
  // changed byte ends here, before the JSON reader sees anything.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, sealed->data(), sealed->size(),
                                                label_bytes(), labels::kPairingGrant.size(), nonce.data(),
                                                key.data()) != 0)
    return unreadable();
  plain.truncate(static_cast<std::size_t>(plain_len));
  auto grant = decode_grant(plain.view());
  if (!grant) return unreadable();
  return std::move(*grant);
}

}  // namespace bc::net::pairing
