// Public keys, fingerprints, certificates and host-pattern lists.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "db/known_hosts.hpp"
#include "sshkey/cert.hpp"
#include "sshkey/keys.hpp"
#include "support/sshd_fixture.hpp"

using namespace bc;
using namespace bc::test;

namespace {

// A file that cannot be opened gives an empty string, not an error, so the problem shows up only
// when the caller parses the result.
std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Signs `key` with `ca` (ssh-keygen) and returns the parsed certificate.
ssh::Certificate certify(const TempDir& dir, const KeyPair& key, const KeyPair& ca,
                         const std::vector<std::string>& extra = {}) {
  // -s names the signing key and -h asks for a host certificate. extra goes behind these options
  // and before the key file, so a second -n from a caller replaces h.example.com: ssh-keygen keeps
  // the last one.
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-s", ca.private_path, "-I", "id", "-h", "-n", "h.example.com"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(key.public_path);
  EXPECT_EQ(run_program(argv).status, 0);
  // ssh-keygen writes the certificate beside the key as name-cert.pub, and signing the same key
  // again overwrites it, so it has to be read before the next call.
  auto line = read(key.private_path + "-cert.pub");
  std::istringstream in(line);
  std::string alg, b64;
  in >> alg >> b64;
  auto blob = ssh::wire::base64_decode(b64);
  EXPECT_TRUE(blob);
  auto cert = ssh::parse_certificate(*blob);
  EXPECT_TRUE(cert) << (cert ? "" : cert.error().display());
  (void)dir;
  return *cert;
}

TEST(PublicKeys, FingerprintAndTextMatchOpenSsh) {
  TempDir dir;
  for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
    auto k = make_key(dir.path().string(), std::string("k_") + type, type);
    auto key = ssh::parse_public_key(k.public_line());
    ASSERT_TRUE(key) << type << ": " << key.error().display();
    EXPECT_EQ(key->fingerprint(), k.fingerprint()) << type;
    // The stored text is the line without its comment.
    auto line = k.public_line();
    // rfind cuts at the last space, which leaves type and data as long as the key's comment
    // contains no space itself.
    EXPECT_EQ(key->openssh_text(), line.substr(0, line.rfind(' '))) << type;
  }
}

TEST(PublicKeys, RefusesTextThatIsNotAKey) {
  for (const char* bad : {"", "ssh-ed25519", "ssh-ed25519 !!!!", "ssh-rsa AAAAC3NzaC1lZDI1NTE5AAAAIHsuqXVx",
                          "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA=="}) {
    EXPECT_FALSE(ssh::parse_public_key(bad)) << bad;
  }
  EXPECT_EQ(db::known_hosts::parse_public_key("ssh-ed25519").error().display(),
            "Not a valid SSH public key: the key data is missing");
}

TEST(PublicKeys, FingerprintTextParses) {
  EXPECT_TRUE(ssh::parse_fingerprint("SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"));
  // Twelve base64 characters are nine bytes, where a SHA-256 digest needs 32 (43 characters
  // without padding). The next text has the full length but the wrong prefix.
  EXPECT_FALSE(ssh::parse_fingerprint("SHA256:47DEQpj8HBSa"));
  EXPECT_FALSE(ssh::parse_fingerprint("MD5:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"));
}

TEST(Certificates, SignaturesOfEveryAuthorityTypeVerifyAndTamperingIsCaught) {
  TempDir dir;
  auto host = make_key(dir.path().string(), "host", "ed25519");
  for (const char* ca_type : {"ed25519", "ecdsa", "rsa"}) {
    auto ca = make_key(dir.path().string(), std::string("ca_") + ca_type, ca_type);
    auto cert = certify(dir, host, ca);
    EXPECT_EQ(cert.type, ssh::Certificate::kHost);
    EXPECT_EQ(cert.principals, std::vector<std::string>{"h.example.com"});
    EXPECT_EQ(cert.key.fingerprint(), host.fingerprint());
    EXPECT_EQ(cert.signature_key.fingerprint(), ca.fingerprint());
    EXPECT_TRUE(ssh::verify_certificate_signature(cert)) << ca_type;

    auto tampered = cert;
    // The flipped bit is near the end, past the algorithm name and length fields that open an SSH
    // signature, so its structure stays intact.
    tampered.signature[tampered.signature.size() - 3] ^= 0x01;
    EXPECT_FALSE(ssh::verify_certificate_signature(tampered)) << ca_type;
    auto relabelled = cert;  // signed content changed after signing
    // The signature covers the first signed_length bytes of blob, so 40 before that end is inside.
    // The parsed fields stay as they were: verification has to read blob to notice the change.
    relabelled.blob[relabelled.signed_length - 40] ^= 0x01;
    EXPECT_FALSE(ssh::verify_certificate_signature(relabelled)) << ca_type;
  }
}

TEST(Certificates, ChecksComeInOrderAndNameTheReason) {
  TempDir dir;
  auto host = make_key(dir.path().string(), "host", "ed25519");
  auto ca = make_key(dir.path().string(), "ca", "ed25519");
  auto cert = certify(dir, host, ca, {"-V", "20300101:20300102"});
  const std::vector<std::string> cas = {ca.fingerprint()};
  auto matches = [](std::string_view p) { return db::known_hosts::host_matches(p, "h.example.com", 0); };
  // The limits are read back from the certificate because ssh-keygen takes the -V dates in local
  // time. The window is half open: valid_after itself is accepted, valid_before already counts as
  // expired.
  const std::uint64_t after = cert.valid_after, before = cert.valid_before;
  EXPECT_EQ(ssh::check_host_certificate(cert, cas, "h.example.com", after - 1, matches), "it is not valid yet");
  EXPECT_EQ(ssh::check_host_certificate(cert, cas, "h.example.com", after, matches), std::nullopt);
  EXPECT_EQ(ssh::check_host_certificate(cert, cas, "h.example.com", before, matches), "it has expired");

  auto tampered = cert;
  tampered.signature[tampered.signature.size() - 1] ^= 0x80;
  EXPECT_EQ(ssh::check_host_certificate(tampered, cas, "h.example.com", after, matches), "its signature is invalid");
  // An authority entry that is not a fingerprint gives the same reason as a broken signature,
  // although this certificate's own signature is good.
  const std::vector<std::string> garbage = {"not a fingerprint"};
  EXPECT_EQ(ssh::check_host_certificate(cert, garbage, "h.example.com", after, matches), "its signature is invalid");

  auto user = cert;
  // Time 0 lies before valid_after, so a time check made first would answer "it is not valid yet".
  user.type = ssh::Certificate::kUser;  // checked before anything else, the time included
  EXPECT_EQ(ssh::check_host_certificate(user, cas, "h.example.com", 0, matches), "it is not a host certificate");

  auto none = [](std::string_view) { return false; };
  EXPECT_EQ(ssh::check_host_certificate(cert, cas, "other.example.com", after, none),
            "it is not valid for \"other.example.com\" (it lists h.example.com)");
  auto empty = cert;
  // An empty principal list admits no host, rather than every host.
  empty.principals.clear();
  EXPECT_EQ(ssh::check_host_certificate(empty, cas, "x", after, none), "it is not valid for \"x\" (it lists )");
}

TEST(Certificates, AWildcardPrincipalIsRefusedWhateverElseTheCertificateLists) {
  TempDir dir;
  auto host = make_key(dir.path().string(), "host", "ed25519");
  auto ca = make_key(dir.path().string(), "ca", "ed25519");
  const std::vector<std::string> cas = {ca.fingerprint()};
  // ssh-keygen -n splits at commas: each principal below is one list entry of the certificate.
  struct Case {
    const char* principals;
    std::optional<std::string> reason;
  };
  for (const auto& c : {Case{"*", "it lists the wildcard principal \"*\""},
                        Case{"h.example.com,*", "it lists the wildcard principal \"*\""},
                        Case{"?*", "it lists the wildcard principal \"?*\""}, Case{"*.example.com", std::nullopt},
                        Case{"h.example.com", std::nullopt}}) {
    auto cert = certify(dir, host, ca, {"-n", c.principals});
    // host_matches alone would accept "*" and "?*" for this host, so their refusal has to come
    // from the separate wildcard check. "*.example.com" passes because it is bound to one domain.
    auto matches = [](std::string_view p) { return db::known_hosts::host_matches(p, "h.example.com", 0); };
    EXPECT_EQ(ssh::check_host_certificate(cert, cas, "h.example.com", cert.valid_after, matches), c.reason)
        << c.principals;
  }
  // A principal is matched as a pattern list, so a wildcard piece inside one counts too.
  EXPECT_TRUE(ssh::is_wildcard_principal("a.example.com, * "));
  EXPECT_TRUE(ssh::is_wildcard_principal("**"));
  // A negated star only excludes hosts, "web?" keeps a fixed part, and a lone "?" fits just names
  // of one character, so none of these opens the certificate to every host.
  EXPECT_FALSE(ssh::is_wildcard_principal("!*"));
  EXPECT_FALSE(ssh::is_wildcard_principal("web?"));
  EXPECT_FALSE(ssh::is_wildcard_principal("?"));
  EXPECT_FALSE(ssh::is_wildcard_principal("[*]:22"));
}

TEST(HostKeyAlgorithms, TrustedTypesComeFirstAndRsaMeansItsThreeAlgorithms) {
  const std::string rest = "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
                           "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com";
  struct Case {
    std::vector<std::string> types;
    std::string want;
  };
  // The stored types move to the front and the remaining defaults follow without repeats: with
  // ecdsa-sha2-nistp256 and ssh-rsa stored, the first leads, RSA expands to its three names, then
  // ssh-ed25519 and the others. Plain ssh-rsa is offered only if it was stored; the ssh-ed25519
  // case ends with the two SHA-2 forms. When no usable type is stored the result is empty, not the
  // default list.
  for (const auto& c : {
           Case{{}, ""},
           Case{{"ssh-rsa"}, "rsa-sha2-512,rsa-sha2-256,ssh-rsa," + rest},
           Case{{"ecdsa-sha2-nistp256", "ssh-rsa"},
                "ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-ed25519,ecdsa-sha2-nistp521,"
                "ecdsa-sha2-nistp384,sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com"},
           Case{{"ssh-ed25519"}, rest + ",rsa-sha2-512,rsa-sha2-256"},
           // A stored type is a name, never a list or an edit of the defaults.
           Case{{"^ssh-dss", "ssh-ed25519,ssh-dss", ""}, ""},
       }) {
    EXPECT_EQ(ssh::preferred_host_key_algorithms(c.types), c.want) << testing::PrintToString(c.types);
  }
}

TEST(Certificates, ParserRefusesTruncatedBlobs) {
  TempDir dir;
  auto host = make_key(dir.path().string(), "host", "ed25519");
  auto ca = make_key(dir.path().string(), "ca", "ed25519");
  auto cert = certify(dir, host, ca);
  // Four bytes hold just the length of the first string, 40 end inside the body, and size() - 1
  // lacks only the final byte.
  for (std::size_t cut : {std::size_t(4), std::size_t(40), cert.blob.size() - 1}) {
    std::span<const std::uint8_t> part(cert.blob.data(), cut);
    EXPECT_FALSE(ssh::parse_certificate(part)) << cut;
  }
  EXPECT_EQ(ssh::plain_host_key_algorithm("rsa-sha2-512-cert-v01@openssh.com"), "rsa-sha2-512");
  EXPECT_EQ(ssh::plain_host_key_algorithm("ssh-ed25519-cert-v01@openssh.com"), "ssh-ed25519");
}

TEST(HostPatterns, MatchLikeOpenSshKnownHosts) {
  using db::known_hosts::host_matches;
  struct Case {
    const char* patterns;
    const char* host;
    std::uint16_t port;
    bool expected;
  };
  // A negated pattern that matches wins wherever it stands in the list, and a list of negated
  // patterns alone accepts nobody, so "!a" refuses b too. Brackets count as host and port only
  // when a valid port follows: "+22" and "0022" both read as 22, while a bare "[h]" is matched as
  // literal text. 65536 is tested against port 0 because a parser that wrapped at 16 bits would
  // turn it into 0 and match.
  const Case cases[] = {
      {"*.example.com,!legacy.example.com", "web.example.com", 22, true},
      {"*.example.com,!legacy.example.com", "legacy.example.com", 22, false},
      {"*.example.com,!legacy.example.com", "example.com", 22, false},
      {"[*.example.com]:2222", "db.example.com", 2222, true},
      {"[*.example.com]:2222", "db.example.com", 22, false},
      {"*.EXAMPLE.com", "a.example.COM", 22, true},
      {", ,host ", "host", 22, true},
      {"!a", "a", 22, false},
      {"!a", "b", 22, false},
      {"[h]:+22", "h", 22, true},
      {"[h]:0022", "h", 22, true},
      {"[h]:", "h", 22, false},
      {"[h]:x", "h", 22, false},
      {"[h]:65536", "h", 0, false},
      {"[h]", "h", 22, false},
      {"[h]", "[h]", 22, true},
      {"h?st", "host", 22, true},
      {"h?st", "hst", 22, false},
      {"", "host", 22, false},
      {"web*,!web2", "web2", 22, false},
      {"!web2,web*", "web1", 22, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host_matches(c.patterns, c.host, c.port), c.expected) << c.patterns << " / " << c.host << ":" << c.port;
  // Despite its name, split_patterns returns one string: pieces trimmed, empty ones dropped, the
  // rest joined by single commas in their old order.
  EXPECT_EQ(db::known_hosts::split_patterns(" *.example.com ,, !legacy.example.com "),
            "*.example.com,!legacy.example.com");
}

}  // namespace
