// Private-key inspection against keys made by ssh-keygen at test time: the public line and the
// fingerprint must be exactly what OpenSSH itself prints, the encrypted flag must be right, and
// anything that is not a private key is refused with the user-facing texts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "db/credentials.hpp"
#include "sshkey/openssh_key.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using bc::AppError;
using bc::db::credentials::inspect_private_key;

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
