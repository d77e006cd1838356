#include "sshkey/cert.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>

namespace bc::ssh {

namespace {

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

struct CertType {
  std::string_view cert;   // certificate algorithm
  std::string_view plain;  // the plain key algorithm of the certified key
  int fields;              // key-specific fields after the nonce (strings / mpints)
};

// Key-specific public fields, as in the plain blob (PROTOCOL.certkeys).
constexpr CertType kTypes[] = {
    {"ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519", 1},
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp256", 2},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp384", 2},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", "ecdsa-sha2-nistp521", 2},
    {"ssh-rsa-cert-v01@openssh.com", "ssh-rsa", 2},
    {"ssh-dss-cert-v01@openssh.com", "ssh-dss", 4},
    {"sk-ssh-ed25519-cert-v01@openssh.com", "sk-ssh-ed25519@openssh.com", 2},
    {"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com", 3},
};

std::span<const std::uint8_t> strip_leading_zeros(std::span<const std::uint8_t> v) {
  while (v.size() > 1 && v[0] == 0) v = v.subspan(1);
  return v;
}

gnutls_datum_t datum(std::span<const std::uint8_t> v) {
  return gnutls_datum_t{const_cast<unsigned char*>(v.data()), static_cast<unsigned>(v.size())};
}

Result<std::vector<std::pair<std::string, wire::Bytes>>> read_options(std::span<const std::uint8_t> packed) {
  std::vector<std::pair<std::string, wire::Bytes>> out;
  wire::Reader r(packed);
  while (!r.empty()) {
    auto name = r.text();
    auto data = r.string();
    if (!name || !data) return fail(AppError::validation("malformed certificate options"));
    out.emplace_back(std::string(*name), wire::Bytes(data->begin(), data->end()));
  }
  return out;
}

bool verify_ed25519(const PublicKey& ca, std::span<const std::uint8_t> sig, std::span<const std::uint8_t> msg) {
  wire::Reader kr(ca.blob);
  kr.text();
  auto pk = kr.string();
  if (!pk || pk->size() != crypto_sign_PUBLICKEYBYTES || sig.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk->data()) == 0;
}

bool verify_with_gnutls(gnutls_pubkey_t key, gnutls_sign_algorithm_t algo, std::span<const std::uint8_t> sig,
                        std::span<const std::uint8_t> msg) {
  auto d = datum(msg);
  auto s = datum(sig);
  return gnutls_pubkey_verify_data2(key, algo, 0, &d, &s) >= 0;
}

bool verify_rsa(const PublicKey& ca, std::string_view sig_alg, std::span<const std::uint8_t> sig,
                std::span<const std::uint8_t> msg) {
  gnutls_sign_algorithm_t algo;
  if (sig_alg == "rsa-sha2-256")
    algo = GNUTLS_SIGN_RSA_SHA256;
  else if (sig_alg == "rsa-sha2-512")
    algo = GNUTLS_SIGN_RSA_SHA512;
  else
    return false;
  wire::Reader kr(ca.blob);
  kr.text();
  auto e = kr.string();
  auto n = kr.string();
  if (!e || !n) return false;
  gnutls_pubkey_t key;
  if (gnutls_pubkey_init(&key) < 0) return false;
  auto dn = datum(strip_leading_zeros(*n));
  auto de = datum(strip_leading_zeros(*e));
  bool ok = gnutls_pubkey_import_rsa_raw(key, &dn, &de) >= 0 && verify_with_gnutls(key, algo, sig, msg);
  gnutls_pubkey_deinit(key);
  return ok;
}

bool verify_ecdsa(const PublicKey& ca, std::string_view sig_alg, std::span<const std::uint8_t> sig,
                  std::span<const std::uint8_t> msg) {
  if (sig_alg != ca.algorithm) return false;
  gnutls_ecc_curve_t curve;
  gnutls_sign_algorithm_t algo;
  std::size_t coord;
  if (ca.algorithm == "ecdsa-sha2-nistp256") {
    curve = GNUTLS_ECC_CURVE_SECP256R1, algo = GNUTLS_SIGN_ECDSA_SHA256, coord = 32;
  } else if (ca.algorithm == "ecdsa-sha2-nistp384") {
    curve = GNUTLS_ECC_CURVE_SECP384R1, algo = GNUTLS_SIGN_ECDSA_SHA384, coord = 48;
  } else if (ca.algorithm == "ecdsa-sha2-nistp521") {
    curve = GNUTLS_ECC_CURVE_SECP521R1, algo = GNUTLS_SIGN_ECDSA_SHA512, coord = 66;
  } else {
    return false;
  }
  wire::Reader kr(ca.blob);
  kr.text();
  kr.text();
  auto q = kr.string();
  if (!q || q->size() != 1 + 2 * coord || (*q)[0] != 0x04) return false;
  wire::Reader sr(sig);
  auto r = sr.string();
  auto s = sr.string();
  if (!r || !s || !sr.empty()) return false;
  auto dr = datum(strip_leading_zeros(*r));
  auto ds = datum(strip_leading_zeros(*s));
  gnutls_datum_t der{nullptr, 0};
  if (gnutls_encode_rs_value(&der, &dr, &ds) < 0) return false;
  gnutls_pubkey_t key;
  bool ok = false;
  if (gnutls_pubkey_init(&key) >= 0) {
    auto dx = datum(q->subspan(1, coord));
    auto dy = datum(q->subspan(1 + coord, coord));
    ok = gnutls_pubkey_import_ecc_raw(key, curve, &dx, &dy) >= 0 &&
         verify_with_gnutls(key, algo, std::span<const std::uint8_t>(der.data, der.size), msg);
    gnutls_pubkey_deinit(key);
  }
  gnutls_free(der.data);
  return ok;
}

}  // namespace

bool is_certificate_algorithm(std::string_view name) { return name.ends_with(kCertSuffix); }

std::string plain_host_key_algorithm(std::string_view cert_algorithm) {
  if (cert_algorithm == "rsa-sha2-512-cert-v01@openssh.com") return "rsa-sha2-512";
  if (cert_algorithm == "rsa-sha2-256-cert-v01@openssh.com") return "rsa-sha2-256";
  for (const auto& t : kTypes)
    if (t.cert == cert_algorithm) return std::string(t.plain);
  return {};
}

const std::vector<std::string>& certificate_host_key_algorithms() {
  static const std::vector<std::string> algs = {
      "ssh-ed25519-cert-v01@openssh.com",
      "ecdsa-sha2-nistp256-cert-v01@openssh.com",
      "ecdsa-sha2-nistp384-cert-v01@openssh.com",
      "ecdsa-sha2-nistp521-cert-v01@openssh.com",
      "rsa-sha2-512-cert-v01@openssh.com",
      "rsa-sha2-256-cert-v01@openssh.com",
      "ssh-rsa-cert-v01@openssh.com",
  };
  return algs;
}

namespace {

// A name fit for libssh's algorithm list: a synced key type must not add entries or turn the list
// into one of its "+", "-" or "^" edits of the defaults.
bool is_algorithm_name(std::string_view name) {
  if (name.empty() || !std::isalpha(static_cast<unsigned char>(name.front()))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '@' || c == '.' || c == '_';
  });
}

}  // namespace

std::string preferred_host_key_algorithms(std::span<const std::string> trusted_types) {
  // libssh's own default list, in its order.
  static const std::vector<std::string_view> defaults = {
      "ssh-ed25519",
      "ecdsa-sha2-nistp521",
      "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp256",
      "sk-ssh-ed25519@openssh.com",
      "sk-ecdsa-sha2-nistp256@openssh.com",
      "rsa-sha2-512",
      "rsa-sha2-256",
  };
  std::vector<std::string_view> order;
  auto add = [&](std::string_view alg) {
    if (std::find(order.begin(), order.end(), alg) == order.end()) order.push_back(alg);
  };
  for (const auto& type : trusted_types) {
    // An RSA key is one type but three signature algorithms; the SHA-1 one only for a server
    // that has neither of the others, with a key that is already trusted.
    if (type == "ssh-rsa" || type == "rsa-sha2-512" || type == "rsa-sha2-256") {
      add("rsa-sha2-512");
      add("rsa-sha2-256");
      add("ssh-rsa");
    } else if (is_algorithm_name(type)) {
      add(type);
    }
  }
  if (order.empty()) return {};
  for (auto alg : defaults) add(alg);
  std::string out;
  for (auto alg : order) {
    if (!out.empty()) out += ',';
    out += alg;
  }
  return out;
}

Result<Certificate> parse_certificate(std::span<const std::uint8_t> blob) {
  auto bad = [] { return fail(AppError::validation("malformed certificate")); };
  wire::Reader r(blob);
  auto alg = r.text();
  if (!alg) return bad();
  const CertType* type = nullptr;
  for (const auto& t : kTypes)
    if (t.cert == *alg) type = &t;
  if (!type) return fail(AppError::validation("unsupported certificate type " + std::string(*alg)));

  Certificate c;
  c.algorithm = std::string(*alg);
  if (!r.string()) return bad();  // nonce
  wire::Writer plain;
  plain.string(type->plain);
  for (int i = 0; i < type->fields; ++i) {
    auto f = r.string();
    if (!f) return bad();
    plain.string(*f);
  }
  BC_TRY(c.key, key_from_blob(plain.bytes()));

  auto serial = r.u64();
  auto ctype = r.u32();
  auto key_id = r.text();
  auto principals = r.string();
  auto after = r.u64();
  auto before = r.u64();
  auto critical = r.string();
  auto extensions = r.string();
  auto reserved = r.string();
  auto sig_key = r.string();
  if (r.failed()) return bad();
  c.signed_length = r.offset();
  auto signature = r.string();
  if (!signature || !r.empty()) return bad();

  c.serial = *serial;
  c.type = *ctype;
  c.key_id = std::string(*key_id);
  c.valid_after = *after;
  c.valid_before = *before;
  (void)reserved;
  wire::Reader pr(*principals);
  while (!pr.empty()) {
    auto p = pr.text();
    if (!p) return bad();
    c.principals.emplace_back(*p);
  }
  BC_TRY(c.critical_options, read_options(*critical));
  BC_TRY(c.extensions, read_options(*extensions));
  BC_TRY(c.signature_key, key_from_blob(*sig_key));
  c.signature.assign(signature->begin(), signature->end());
  c.blob.assign(blob.begin(), blob.end());
  return c;
}

bool verify_certificate_signature(const Certificate& cert) {
  wire::Reader sr(cert.signature);
  auto sig_alg = sr.text();
  auto sig = sr.string();
  if (!sig_alg || !sig || !sr.empty()) return false;
  std::span<const std::uint8_t> msg(cert.blob.data(), cert.signed_length);
  const auto& ca = cert.signature_key;
  if (ca.algorithm == "ssh-ed25519") return *sig_alg == "ssh-ed25519" && verify_ed25519(ca, *sig, msg);
  if (ca.algorithm == "ssh-rsa") return verify_rsa(ca, *sig_alg, *sig, msg);
  if (ca.algorithm.starts_with("ecdsa-sha2-")) return verify_ecdsa(ca, *sig_alg, *sig, msg);
  return false;
}

bool is_wildcard_principal(std::string_view principal) {
  // Principals are matched as pattern lists: any piece that matches every name makes the whole
  // list do so. A negated piece only narrows the list.
  while (!principal.empty()) {
    auto comma = principal.find(',');
    auto piece = principal.substr(0, comma);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (piece.find('*') != std::string_view::npos && piece.find_first_not_of("*?") == std::string_view::npos)
      return true;
    if (comma == std::string_view::npos) break;
    principal.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::string> check_host_certificate(const Certificate& cert, std::span<const std::string> trusted_cas,
                                                  std::string_view host, std::uint64_t now,
                                                  const std::function<bool(std::string_view)>& principal_matches) {
  if (cert.type != Certificate::kHost) return "it is not a host certificate";
  if (now < cert.valid_after) return "it is not valid yet";
  if (now >= cert.valid_before) return "it has expired";

  // The authority must be one of the trusted ones (compared as digests, so a fingerprint text
  // that does not parse simply trusts nothing) and its signature must hold.
  auto ca_digest = parse_fingerprint(cert.signature_key.fingerprint());
  bool listed = std::any_of(trusted_cas.begin(), trusted_cas.end(), [&](const std::string& fp) {
    auto d = parse_fingerprint(fp);
    return d && ca_digest && *d == *ca_digest;
  });
  if (!listed || !verify_certificate_signature(cert)) return "its signature is invalid";

  // A certificate for every host lets whoever holds its key stand in for any server the
  // authority covers.
  for (const auto& p : cert.principals)
    if (is_wildcard_principal(p)) return "it lists the wildcard principal \"" + p + "\"";

  bool allowed = std::any_of(cert.principals.begin(), cert.principals.end(),
                             [&](const std::string& p) { return principal_matches(p); });
  if (!allowed) {
    std::string list;
    for (const auto& p : cert.principals) {
      if (!list.empty()) list += ", ";
      list += p;
    }
    return "it is not valid for \"" + std::string(host) + "\" (it lists " + list + ")";
  }
  if (!cert.critical_options.empty()) return "it has unsupported critical options";
  return std::nullopt;
}

}  // namespace bc::ssh
