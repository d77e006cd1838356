// Private-key inspection against keys made by ssh-keygen at test time: the public line and the
// fingerprint must be exactly what OpenSSH itself prints, the encrypted flag must be right, and
// anything that is not a private key is refused with the user-facing texts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>

#include "db/credentials.hpp"
#include "ssh/engine/auth.hpp"
#include "sshkey/openssh_key.hpp"
#include "sshkey/wire.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using bc::AppError;
using bc::db::credentials::inspect_private_key;
namespace wire = bc::ssh::wire;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a shell command and returns its standard output (fails the test on a non-zero exit).
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int rc = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
  return out;
}

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

struct Generated {
  std::string private_text;
  std::string public_line;  // the .pub file's line
  std::string fingerprint;  // as ssh-keygen -l prints it
};

Generated keygen(const fs::path& dir, const std::string& name, const std::string& args, const std::string& pass) {
  const fs::path key = dir / name;
  run("ssh-keygen -q " + args + " -N '" + pass + "' -C 'test comment " + name + "' -f '" + key.string() + "'");
  Generated g;
  g.private_text = slurp(key);
  g.public_line = trim(slurp(fs::path(key.string() + ".pub")));
  // "256 SHA256:... comment (ED25519)": the second field.
  std::istringstream ls(run("ssh-keygen -l -E sha256 -f '" + key.string() + ".pub'"));
  std::string bits;
  ls >> bits >> g.fingerprint;
  return g;
}

// The parts of an unencrypted openssh-key-v1 container, and the container made from parts.
struct Container {
  wire::Bytes public_blob;
  wire::Bytes private_section;
};

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kArmourBegin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
constexpr std::string_view kArmourEnd = "-----END OPENSSH PRIVATE KEY-----\n";

// The container's bytes inside the armour, and the armour around bytes (70 columns, as ssh-keygen).
std::optional<wire::Bytes> unarmour(const std::string& armoured) {
  std::string body;
  for (char c : armoured.substr(kArmourBegin.size(), armoured.find("-----END") - kArmourBegin.size()))
    if (!std::isspace(static_cast<unsigned char>(c))) body += c;
  return wire::base64_decode(body);
}

std::string armour(std::span<const std::uint8_t> container) {
  const std::string b64 = wire::base64(container);
  std::string text(kArmourBegin);
  for (std::size_t i = 0; i < b64.size(); i += 70) text += b64.substr(i, 70) + "\n";
  return text + std::string(kArmourEnd);
}

Container open_container(const std::string& armoured) {
  const auto raw = unarmour(armoured);
  EXPECT_TRUE(raw);
  if (!raw) return {};
  wire::Reader r(std::span<const std::uint8_t>(*raw).subspan(kMagic.size()));
  EXPECT_EQ(r.text(), "none");  // cipher
  EXPECT_EQ(r.text(), "none");  // key derivation
  r.string();                   // its options
  EXPECT_EQ(r.u32(), 1u);
  const auto pub = r.string();
  const auto section = r.string();
  EXPECT_TRUE(pub && section);
  if (!pub || !section) return {};
  return {{pub->begin(), pub->end()}, {section->begin(), section->end()}};
}

std::string seal_container(const Container& c) {
  wire::Writer w;
  w.raw(kMagic).string("none").string("none").string("").u32(1).string(c.public_blob).string(c.private_section);
  return armour(w.bytes());
}

// The strings of a wire-encoded sequence (the first `count`), and what follows them.
std::vector<wire::Bytes> read_strings(std::span<const std::uint8_t> data, std::size_t count, wire::Bytes& rest) {
  wire::Reader r(data);
  std::vector<wire::Bytes> out;
  for (std::size_t i = 0; i < count; ++i)
    if (auto s = r.string()) out.emplace_back(s->begin(), s->end());
  EXPECT_FALSE(r.failed());
  auto tail = r.raw(r.remaining());
  rest.assign(tail->begin(), tail->end());
  return out;
}

// Whether OpenSSH itself accepts the key file (it prints the public key from the private part).
bool ssh_keygen_reads(const fs::path& dir, const std::string& text) {
  const fs::path file = dir / "probe";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  const int rc = std::system(("ssh-keygen -y -f '" + file.string() + "' >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

}  // namespace

TEST(PrivateKeyInspection, OpenSshKeysMatchSshKeygen) {
  bc::test::TempDir dir;
  struct Case {
    const char* name;
    const char* args;
    const char* pass;
  };
  const Case cases[] = {
      {"ed25519", "-t ed25519", ""},
      {"ed25519_enc", "-t ed25519", "s3cret pass"},
      {"ecdsa256", "-t ecdsa -b 256", ""},
      {"ecdsa384_enc", "-t ecdsa -b 384", "pw"},
      {"ecdsa521", "-t ecdsa -b 521", ""},
      {"rsa", "-t rsa -b 2048", ""},
      {"rsa_enc", "-t rsa -b 2048", "another one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = keygen(dir.path(), c.name, c.args, c.pass);
    ASSERT_NE(g.private_text.find("BEGIN OPENSSH PRIVATE KEY"), std::string::npos);
    // Blank lines around the armour do not matter.
    auto info = inspect_private_key("\n\n  " + g.private_text + "\n\n");
    ASSERT_TRUE(info) << info.error().debug();
    const bool encrypted = c.pass[0] != '\0';
    EXPECT_EQ(info->encrypted, encrypted);
    ASSERT_TRUE(info->fingerprint.has_value());
    EXPECT_EQ(*info->fingerprint, g.fingerprint);
    EXPECT_EQ(info->fingerprint->size(), 7u + 43u);
    ASSERT_TRUE(info->public_key.has_value());
    if (encrypted) {
      // The comment lives in the encrypted section; the key itself is what matters.
      EXPECT_EQ(*info->public_key + " test comment " + c.name, g.public_line);
    } else {
      EXPECT_EQ(*info->public_key, g.public_line);
    }
  }
}

TEST(PrivateKeyInspection, PemKeysGiveOnlyTheEncryptedFlag) {
  bc::test::TempDir dir;
  struct Case {
    const char* name;
    const char* args;
    const char* pass;
    bool encrypted;
    const char* label;
  };
  const Case cases[] = {
      {"rsa_pem", "-t rsa -b 2048 -m PEM", "", false, "BEGIN RSA PRIVATE KEY"},
      {"rsa_pem_enc", "-t rsa -b 2048 -m PEM", "pem pass", true, "BEGIN RSA PRIVATE KEY"},
      {"ec_pem", "-t ecdsa -b 256 -m PEM", "", false, "BEGIN EC PRIVATE KEY"},
      {"rsa_pkcs8", "-t rsa -b 2048 -m PKCS8", "", false, "BEGIN PRIVATE KEY"},
      {"rsa_pkcs8_enc", "-t rsa -b 2048 -m PKCS8", "pkcs8 pass", true, "BEGIN ENCRYPTED PRIVATE KEY"},
      {"ec_pkcs8_enc", "-t ecdsa -b 384 -m PKCS8", "pkcs8 pass", true, "BEGIN ENCRYPTED PRIVATE KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = keygen(dir.path(), c.name, c.args, c.pass);
    ASSERT_NE(g.private_text.find(c.label), std::string::npos);
    auto info = inspect_private_key(g.private_text);
    ASSERT_TRUE(info) << info.error().debug();
    EXPECT_EQ(info->encrypted, c.encrypted);
    EXPECT_FALSE(info->public_key.has_value());
    EXPECT_FALSE(info->fingerprint.has_value());
  }
}

TEST(PrivateKeyInspection, RefusalsUseTheUserFacingTexts) {
  bc::test::TempDir dir;
  auto g = keygen(dir.path(), "k", "-t ed25519", "");
  const std::string not_key = "Not a recognized private key (expected a \"-----BEGIN \u2026 PRIVATE KEY-----\" block)";
  EXPECT_EQ(not_key.size(), 81u);

  auto pub = inspect_private_key(g.public_line);
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error(), AppError::validation(not_key));
  auto empty = inspect_private_key("   ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), AppError::validation(not_key));

  // Damaged Base64, a truncated body and a wrong magic all fail with the parser's own reason.
  const auto body_start = g.private_text.find('\n') + 1;
  std::string damaged = g.private_text;
  damaged[body_start + 5] = '*';
  std::string truncated = g.private_text.substr(0, body_start + 40) + "\n-----END OPENSSH PRIVATE KEY-----\n";
  std::string wrong_magic =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjI=\n-----END OPENSSH PRIVATE KEY-----";
  std::string no_footer = g.private_text.substr(0, g.private_text.find("-----END"));
  for (const auto& text : {damaged, truncated, wrong_magic, no_footer}) {
    auto r = inspect_private_key(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Validation);
    EXPECT_TRUE(r.error().detail().starts_with("Invalid OpenSSH private key: ")) << r.error().detail();
    EXPECT_GT(r.error().detail().size(), std::string("Invalid OpenSSH private key: ").size());
    // The reason never repeats key material.
    EXPECT_EQ(r.error().detail().find(g.private_text.substr(body_start, 20)), std::string::npos);
  }
}

// A container whose public blob is not the key of its private part is refused: the fingerprint the
// user sees (and a team receives) must name the key that logs in.
TEST(PrivateKeyInspection, PublicPartMustBeTheKeyThatLogsIn) {
  bc::test::TempDir dir;
  const std::string mismatch = "Invalid OpenSSH private key: the file's public key does not match its private key";
  struct Case {
    const char* name;
    const char* private_args;  // the key whose private part the file keeps
    const char* public_args;   // the key whose public blob the file shows
  };
  const Case cases[] = {
      {"ed25519", "-t ed25519", "-t ed25519"},
      {"ecdsa256", "-t ecdsa -b 256", "-t ecdsa -b 256"},
      {"rsa", "-t rsa -b 2048", "-t rsa -b 2048"},
      {"ed25519_shows_ecdsa", "-t ed25519", "-t ecdsa -b 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = keygen(dir.path(), std::string(c.name) + "_a", c.private_args, "");
    const auto b = keygen(dir.path(), std::string(c.name) + "_b", c.public_args, "");
    const auto genuine = open_container(a.private_text);
    // The fixture reassembles a genuine key exactly, so only the swap below makes the difference.
    ASSERT_EQ(seal_container(genuine), a.private_text);
    ASSERT_TRUE(inspect_private_key(seal_container(genuine)));
    EXPECT_TRUE(ssh_keygen_reads(dir.path(), a.private_text));

    const std::string mixed = seal_container({open_container(b.private_text).public_blob, genuine.private_section});
    EXPECT_FALSE(ssh_keygen_reads(dir.path(), mixed));
    const auto r = inspect_private_key(mixed);
    ASSERT_FALSE(r) << "stored as " << r->fingerprint.value_or("?");
    EXPECT_EQ(r.error(), AppError::validation(mismatch));
  }

  // Ed25519 keeps its public key inside the private part too, twice: a part that carries key B's
  // public key with key A's seed signs as A, so it is refused although both copies agree with the
  // public blob.
  const auto a = keygen(dir.path(), "seed_a", "-t ed25519", "");
  const auto b = keygen(dir.path(), "seed_b", "-t ed25519", "");
  const auto pub_b = open_container(b.private_text).public_blob;
  wire::Bytes after_pk, comment_and_padding;
  const auto b_pk = read_strings(pub_b, 2, after_pk)[1];  // "ssh-ed25519", the public key
  // checkint, checkint, "ssh-ed25519", public key, seed || public key, then comment and padding
  const auto a_section = open_container(a.private_text).private_section;
  const auto a_entry = read_strings(std::span<const std::uint8_t>(a_section).subspan(8), 3, comment_and_padding);
  ASSERT_EQ(a_entry.size(), 3u);
  ASSERT_EQ(a_entry[2].size(), 64u);
  wire::Bytes seed_a_pk_b(a_entry[2].begin(), a_entry[2].begin() + 32);
  seed_a_pk_b.insert(seed_a_pk_b.end(), b_pk.begin(), b_pk.end());
  wire::Writer section;
  section.raw(std::span<const std::uint8_t>(a_section).first(8)).string(a_entry[0]).string(b_pk).string(seed_a_pk_b);
  section.raw(comment_and_padding);
  const auto r = inspect_private_key(seal_container({pub_b, section.take()}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::validation(mismatch));
}

namespace {

// The same container with another public blob; the rest, encrypted section included, is kept.
std::string with_public_blob(const std::string& armoured, const wire::Bytes& public_blob) {
  const auto raw = unarmour(armoured);
  EXPECT_TRUE(raw);
  if (!raw) return {};
  wire::Reader r(std::span<const std::uint8_t>(*raw).subspan(kMagic.size()));
  const auto cipher = r.string(), kdf = r.string(), kdf_options = r.string();
  const auto count = r.u32();
  r.string();  // the public blob being replaced
  const auto section = r.string();
  EXPECT_TRUE(cipher && kdf && kdf_options && count && section);
  if (!section) return {};
  wire::Writer w;
  w.raw(kMagic).string(*cipher).string(*kdf).string(*kdf_options).u32(*count).string(public_blob).string(*section);
  return armour(w.bytes());
}

wire::Bytes public_blob_of(const std::string& armoured) {
  bc::security::ParseFailure failure;
  auto key = bc::security::parse_openssh_private_key(trim(armoured), failure);
  EXPECT_TRUE(key) << failure.message;
  return key ? key->public_blob : wire::Bytes{};
}

bc::SecretBytes nul_terminated(std::string_view s) {
  bc::SecretBytes out(s.size() + 1);
  std::copy(s.begin(), s.end(), out.data());
  out.data()[s.size()] = 0;
  return out;
}

}  // namespace

// An encrypted key's public part can only be compared once the passphrase opens the private part:
// logging in decodes it, and must refuse a file that shows another key than the one it signs with.
TEST(PrivateKeyInspection, EncryptedKeyIsCheckedOnceDecrypted) {
  bc::test::TempDir dir;
  const auto pass = nul_terminated("correct horse");
  for (const char* args : {"-t ed25519", "-t ecdsa -b 256"}) {
    SCOPED_TRACE(args);
    const auto a = keygen(dir.path(), std::string("enc") + args[4], args, "correct horse");
    const auto b = keygen(dir.path(), std::string("other") + args[4], args, "");
    ASSERT_TRUE(bc::ssh::decode_private_key(nul_terminated(a.private_text), &pass));
    ASSERT_EQ(with_public_blob(a.private_text, public_blob_of(a.private_text)), a.private_text);

    const std::string mixed = with_public_blob(a.private_text, public_blob_of(b.private_text));
    EXPECT_TRUE(inspect_private_key(mixed)) << "without the passphrase the mix cannot be seen";
    EXPECT_TRUE(bc::ssh::is_encrypted_private_key(mixed));
    const auto decoded = bc::ssh::decode_private_key(nul_terminated(mixed), &pass);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().detail(), "the file's public key does not match its private key");
  }
}
