// The identity key file: both forms, the exact file text, the atomic write, the reader's refusals
// and the promotion of staged files.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "security/keyfile.hpp"
#include "support/temp_dir.hpp"
#include "util/hex.hpp"
#include "vault/labels.hpp"

namespace fs = std::filesystem;
using bc::AppError;
using bc::SecretBytes;
using namespace bc::security;
using ojson = nlohmann::ordered_json;

namespace {

// Byte i is seed + 3 * i, cut to 8 bits: seed 7 gives 7, 10, 13 and so on up to 196 at i = 63.
// Different seeds give different secrets, so a test can tell which file it has read back. The 64
// bytes make 128 hex digits in a plain file.
SecretBytes test_secret(std::uint8_t seed = 7) {
  SecretBytes s(64);
  for (std::size_t i = 0; i < 64; ++i) s.data()[i] = static_cast<std::uint8_t>(seed + i * 3);
  return s;
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, not an error, so
// a comparison with the expected text is what reveals it.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Overwrites in place, and follows a link if there is one, unlike the writer under test. The
// stream closes on return, so the text is in the file before the next read.
void put(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// An "argon2id" file built by hand with chosen parameters (cheap ones keep the tests fast).
ojson protected_file(const SecretBytes& secret, std::string_view password, KdfParams kdf) {
  // 16 bytes of salt and 12 of nonce, the nonce size that the IETF variant of ChaCha20-Poly1305
  // takes. In hex they are 32 and 24 digits.
  std::uint8_t salt[16], nonce[12];
  randombytes_buf(salt, sizeof salt);
  randombytes_buf(nonce, sizeof nonce);
  // Uses the same derivation as the code under test, so the file opens only with this password,
  // salt and set of parameters.
  auto key = derive_key_file_key(password, salt, kdf);
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this function
  // must return one.
  EXPECT_TRUE(key.has_value());
  // Sixteen bytes longer than the secret, for the Poly1305 tag appended to the ciphertext: 64 + 16
  // = 80 bytes, or 160 hex digits.
  std::vector<std::uint8_t> ct(secret.size() + 16);
  unsigned long long n = 0;
  // The label goes in as additional data: the tag covers it, but it is not stored in the file. A
  // reader that passes other bytes there fails to authenticate, even with the right password.
  crypto_aead_chacha20poly1305_ietf_encrypt(ct.data(), &n, secret.data(), secret.size(),
                                            reinterpret_cast<const unsigned char*>(bc::labels::kIdentityFile.data()),
                                            bc::labels::kIdentityFile.size(), nullptr, nonce, key->data());
  // ordered_json keeps insertion order, so the members come out in the same order as in a file
  // from write_key_file.
  ojson j;
  j["protection"] = "argon2id";
  j["version"] = 1;
  j["kdf"] = {{"m_kib", kdf.m_kib}, {"t", kdf.t}, {"p", kdf.p}};
  j["salt"] = bc::hex_encode(std::span<const std::uint8_t>(salt));
  j["nonce"] = bc::hex_encode(std::span<const std::uint8_t>(nonce));
  j["ciphertext"] = bc::hex_encode(ct);
  return j;
}

// 8 KiB, one pass, one lane. The refusal cases below show that less than 8 KiB per lane is turned
// down, so the memory cost cannot go lower.
constexpr KdfParams kCheap{8, 1, 1};

}  // namespace

TEST(KeyFile, PlainFileRoundTripAndExactText) {
  bc::test::TempDir dir;
  auto secret = test_secret();
  ASSERT_TRUE(write_key_file(dir.path(), kKeyFileName, secret, std::nullopt));
  const std::string text = slurp(dir.path() / "identity.key");
  // Spelled out by hand instead of printed by the JSON library, so a change in spacing, member
  // order or a final newline fails the test.
  const std::string expected = std::string("{\n  \"protection\": \"none\",\n  \"version\": 1,\n  \"secret\": \"") +
                               bc::hex_encode(secret.span()) + "\"\n}";
  EXPECT_EQ(text, expected);

  auto back = read_key_file(dir.path(), std::nullopt);
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_TRUE(back->equals(secret));
  // A plain file ignores a password.
  auto with_pw = read_key_file(dir.path(), std::string_view("anything at all"));
  ASSERT_TRUE(with_pw);
  EXPECT_TRUE(with_pw->equals(secret));

  // The text alone opens the same way; text longer than any key file is refused unread.
  auto from_text = open_key_file_text(text, std::nullopt);
  ASSERT_TRUE(from_text) << from_text.error().debug();
  EXPECT_TRUE(from_text->equals(secret));
  // Trailing spaces are valid JSON, so the 65536 added here can be refused only for the length of
  // the text.
  auto padded = open_key_file_text(text + std::string(64 * 1024, ' '), std::nullopt);
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error(), AppError::crypto("the key file is corrupt"));
}

TEST(KeyFile, ProtectedFileRoundTripModeAndFreshSalts) {
  bc::test::TempDir dir;
  auto secret = test_secret(42);
  ASSERT_TRUE(write_key_file(dir.path(), kKeyFileName, secret, std::string_view("correct horse")));
  const std::string first = slurp(dir.path() / "identity.key");

  // Member order, two-space indentation, no final newline: exactly what a pretty printer gives.
  const auto parsed = ojson::parse(first);
  // Parsing and printing again gives back the same bytes only because ordered_json keeps the
  // member order found in the file.
  EXPECT_EQ(parsed.dump(2), first);
  std::vector<std::string> keys;
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"protection", "version", "kdf", "salt", "nonce", "ciphertext"}));
  // The writer's own cost: 65536 KiB is 64 MiB, with three passes and one lane. These numbers are
  // stored in the file, so the reader derives with what the file says.
  EXPECT_EQ(parsed["kdf"].dump(), R"({"m_kib":65536,"t":3,"p":1})");
  // Two hex digits per byte: 16 bytes of salt give 32, 12 of nonce give 24, and 64 of secret plus
  // a 16-byte tag give 160.
  EXPECT_EQ(parsed["salt"].get<std::string>().size(), 32u);
  EXPECT_EQ(parsed["nonce"].get<std::string>().size(), 24u);
  EXPECT_EQ(parsed["ciphertext"].get<std::string>().size(), 160u);

  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "identity.key").c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "identity.key.tmp"));

  auto back = read_key_file(dir.path(), std::string_view("correct horse"));
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_TRUE(back->equals(secret));

  // One letter in another case gives another key, and the tag check fails. That check cannot tell
  // a wrong password from damaged ciphertext, so both get this message.
  auto wrong = read_key_file(dir.path(), std::string_view("correct horsE"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), AppError::validation("Wrong master password"));
  auto none = read_key_file(dir.path(), std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), AppError::validation("Enter your master password"));

  // Same secret and password, written over the existing file. The salt and nonce must be drawn
  // anew each time, since using a nonce twice under one key would break the cipher's protection.
  ASSERT_TRUE(write_key_file(dir.path(), kKeyFileName, secret, std::string_view("correct horse")));
  const auto second = ojson::parse(slurp(dir.path() / "identity.key"));
  EXPECT_NE(second["salt"], parsed["salt"]);
  EXPECT_NE(second["nonce"], parsed["nonce"]);
  EXPECT_NE(second["ciphertext"], parsed["ciphertext"]);
  auto again = read_key_file(dir.path(), std::string_view("correct horse"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->equals(secret));
}

TEST(KeyFile, ReaderAcceptsUpperCaseVersionsAndExtraMembers) {
  bc::test::TempDir dir;
  auto secret = test_secret();
  std::string upper = bc::hex_encode(secret.span());
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Members in another order, an unknown nested member and version 7 are accepted. The version
  // must be present and in range, as the refusal cases show, but need not be 1.
  ojson j{{"extra", {1, 2, {{"x", nullptr}}}}, {"secret", upper}, {"version", 7}, {"protection", "none"}};
  put(dir.path() / "identity.key", j.dump());
  auto back = read_key_file(dir.path(), std::nullopt);
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_TRUE(back->equals(secret));

  // Escaped characters in a protected file's members decode like any JSON string.
  auto pf = protected_file(secret, "pw-pw-pw", kCheap);
  std::string text = pf.dump();
  const std::string salt = pf["salt"].get<std::string>();
  char esc_first[8];
  std::snprintf(esc_first, sizeof esc_first, "\\u%04x", static_cast<unsigned>(salt[0]));
  // Searches for the whole 32-digit salt but replaces only its first character, so the other 31
  // digits stay as they are.
  text.replace(text.find(salt), 1, esc_first);
  put(dir.path() / "identity.key", text);
  auto esc = read_key_file(dir.path(), std::string_view("pw-pw-pw"));
  ASSERT_TRUE(esc) << esc.error().debug();
  EXPECT_TRUE(esc->equals(secret));
}

TEST(KeyFile, MalformedFilesAreRefused) {
  auto secret = test_secret();
  const std::string good_hex = bc::hex_encode(secret.span());
  const auto pf = protected_file(secret, "password1", kCheap);
  // Copies the valid protected file and replaces one member. The rest stays correct, so a refusal
  // can be put down to that member.
  auto with = [&](const char* key, ojson v) {
    ojson j = pf;
    j[key] = std::move(v);
    return j.dump();
  };
  // Reported when the file's structure or encoding is bad: broken JSON, a missing or duplicate
  // member, a wrong type, bad hex or a wrong length of secret or nonce.
  const AppError corrupt = AppError::crypto("the key file is corrupt");
  // Also expected for ciphertext that is valid hex but too short: 40 digits are 20 bytes, which
  // fail the tag check, and an empty one has no tag at all.
  const AppError wrong = AppError::validation("Wrong master password");
  struct Case {
    const char* name;
    std::string text;
    AppError expected;
  };
  // The limits are hit from just outside: 4294967296 is one more than 32 bits hold, and substr(2)
  // drops one byte of the secret. The duplicate member is written as raw text because a JSON
  // object value holds a key once. With 4096 KiB, 64 lanes have 64 KiB each, enough memory, so the
  // lane count is what is refused. With 8 KiB and two lanes, 16 would be needed, and the memory
  // error comes before the one about lanes.
  std::vector<Case> cases = {
      {"not json", "{\"protection\": \"none\",", corrupt},
      {"empty", "", corrupt},
      {"array", "[]", corrupt},
      {"trailing garbage", ojson{{"protection", "none"}, {"version", 1}, {"secret", good_hex}}.dump() + "x", corrupt},
      {"no protection", ojson{{"version", 1}, {"secret", good_hex}}.dump(), corrupt},
      {"other protection", ojson{{"protection", "aes"}, {"version", 1}, {"secret", good_hex}}.dump(), corrupt},
      {"protection case", ojson{{"protection", "None"}, {"version", 1}, {"secret", good_hex}}.dump(), corrupt},
      {"no version", ojson{{"protection", "none"}, {"secret", good_hex}}.dump(), corrupt},
      {"negative version", ojson{{"protection", "none"}, {"version", -1}, {"secret", good_hex}}.dump(), corrupt},
      {"version too big", ojson{{"protection", "none"}, {"version", 4294967296ll}, {"secret", good_hex}}.dump(),
       corrupt},
      {"secret not a string", ojson{{"protection", "none"}, {"version", 1}, {"secret", 5}}.dump(), corrupt},
      {"secret 126 hex", ojson{{"protection", "none"}, {"version", 1}, {"secret", good_hex.substr(2)}}.dump(), corrupt},
      {"secret bad hex", ojson{{"protection", "none"}, {"version", 1}, {"secret", "zz" + good_hex.substr(2)}}.dump(),
       corrupt},
      {"duplicate secret",
       "{\"protection\":\"none\",\"version\":1,\"secret\":\"" + good_hex + "\",\"secret\":\"" + good_hex + "\"}",
       corrupt},
      {"kdf missing p", with("kdf", {{"m_kib", 8}, {"t", 1}}), corrupt},
      {"kdf string", with("kdf", "fast"), corrupt},
      {"salt not hex", with("salt", "nothex"), corrupt},
      {"nonce 11 bytes", with("nonce", std::string(22, 'a')), corrupt},
      {"nonce 13 bytes", with("nonce", std::string(26, 'a')), corrupt},
      {"ciphertext not hex", with("ciphertext", "xyz0"), corrupt},
      {"ciphertext cut short", with("ciphertext", pf["ciphertext"].get<std::string>().substr(0, 40)), wrong},
      {"ciphertext empty", with("ciphertext", ""), wrong},
      {"m_kib 4", with("kdf", {{"m_kib", 4}, {"t", 1}, {"p", 1}}),
       AppError::crypto("bad key derivation parameters: memory cost is too small")},
      {"m_kib huge", with("kdf", {{"m_kib", 4000000000u}, {"t", 1}, {"p", 1}}),
       AppError::crypto("bad key derivation parameters: memory cost is too large")},
      {"t zero", with("kdf", {{"m_kib", 8}, {"t", 0}, {"p", 1}}),
       AppError::crypto("bad key derivation parameters: time cost is too small")},
      {"t huge", with("kdf", {{"m_kib", 8}, {"t", 4000000000u}, {"p", 1}}),
       AppError::crypto("bad key derivation parameters: time cost is too large")},
      {"p zero", with("kdf", {{"m_kib", 8}, {"t", 1}, {"p", 0}}),
       AppError::crypto("bad key derivation parameters: too few lanes")},
      {"p many", with("kdf", {{"m_kib", 4096}, {"t", 1}, {"p", 64}}),
       AppError::crypto("bad key derivation parameters: only one lane is supported")},
      {"m_kib below 8 per lane", with("kdf", {{"m_kib", 8}, {"t", 1}, {"p", 2}}),
       AppError::crypto("bad key derivation parameters: memory cost is too small")},
  };
  for (const auto& c : cases) {
    // A new directory per case, so no file from an earlier case can be read by mistake.
    bc::test::TempDir dir;
    put(dir.path() / "identity.key", c.text);
    // This is the password pf was made with, so protected cases fail for their altered member and
    // not for the password. The plain ones ignore it.
    auto r = read_key_file(dir.path(), std::string_view("password1"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().debug();
  }

  // Without a password a protected file is refused before any member is decoded.
  bc::test::TempDir dir;
  // The same text gave the corrupt error in the table above, where a password was supplied. Here
  // the request for a password must come first.
  put(dir.path() / "identity.key", with("salt", "nothex"));
  auto r = read_key_file(dir.path(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::validation("Enter your master password"));

  // A missing file is the operating system's error.
  bc::test::TempDir empty;
  auto missing = read_key_file(empty.path(), std::nullopt);
  ASSERT_FALSE(missing);
  // Only the kind is compared, since the message text comes from the system.
  EXPECT_EQ(missing.error().kind(), AppError::Kind::Io);
}

TEST(KeyFile, WriteNeverFollowsALinkAndCleansUpOnFailure) {
  bc::test::TempDir dir, outside;
  auto secret = test_secret();
  // A planted link at the temporary name must not redirect the secret elsewhere.
  const fs::path victim = outside.path() / "victim";
  put(victim, "untouched");
  // If the writer opened the temporary name without care, the secret would go through this link
  // into the victim file.
  fs::create_symlink(victim, dir.path() / "identity.key.tmp");
  ASSERT_TRUE(write_key_file(dir.path(), kKeyFileName, secret, std::nullopt));
  EXPECT_EQ(slurp(victim), "untouched");
  // fs::exists follows links, and the victim is still there, so a link left behind would count as
  // existing and fail this check.
  EXPECT_FALSE(fs::exists(dir.path() / "identity.key.tmp"));
  // Renaming the link itself into place would leave identity.key pointing outside the directory.
  EXPECT_FALSE(fs::is_symlink(dir.path() / "identity.key"));

  // The rename fails when the target is a non-empty directory: the temporary goes away.
  bc::test::TempDir d2;
  fs::create_directories(d2.path() / "identity.key" / "x");
  auto r = write_key_file(d2.path(), kKeyFileName, secret, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
  EXPECT_FALSE(fs::exists(d2.path() / "identity.key.tmp"));
}

TEST(KeyFile, PromotionAndDeletion) {
  bc::test::TempDir dir;
  // Different seeds, so the checks below can tell whether identity.key holds the old or the staged
  // secret.
  auto old_secret = test_secret(1), staged = test_secret(2);
  ASSERT_TRUE(write_key_file(dir.path(), kKeyFileName, old_secret, std::nullopt));
  // A staged file carries the user's id after the key file's name, here U1.
  ASSERT_TRUE(write_key_file(dir.path(), "identity.key.U1", staged, std::nullopt));
  // Not a valid key file: it must be removed by its name, without its contents having to parse.
  put(dir.path() / "identity.key.U2", "other user's staged file");
  put(dir.path() / "identity.key.U2.tmp", "half written");

  // Another user's staged file goes, its temporary stays, our file is untouched.
  ASSERT_TRUE(promote_staged_key_file(dir.path(), "U9"));
  EXPECT_FALSE(fs::exists(dir.path() / "identity.key.U1"));  // every staged file is removed
  EXPECT_FALSE(fs::exists(dir.path() / "identity.key.U2"));
  EXPECT_TRUE(fs::exists(dir.path() / "identity.key.U2.tmp"));
  // U9 has no staged file. The promotion still succeeds, and the current key must survive it.
  auto kept = read_key_file(dir.path(), std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->equals(old_secret));

  // The staged file for the given user replaces identity.key.
  ASSERT_TRUE(write_key_file(dir.path(), "identity.key.U1", staged, std::nullopt));
  // U1 had to be staged again just above, because the promotion for U9 removed the first one.
  ASSERT_TRUE(promote_staged_key_file(dir.path(), "U1"));
  EXPECT_FALSE(fs::exists(dir.path() / "identity.key.U1"));
  auto now = read_key_file(dir.path(), std::nullopt);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->equals(staged));

  delete_key_file(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / "identity.key"));
  delete_key_file(dir.path());  // absent: silently nothing
}

TEST(KeyFile, DerivationIsDeterministicAndRefusesOddSalts) {
  // A fixed salt, since random ones would give different keys and the comparison of a and b would
  // mean nothing.
  const std::uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto a = derive_key_file_key("pw", salt, kCheap);
  auto b = derive_key_file_key("pw", salt, kCheap);
  auto c = derive_key_file_key("pX", salt, kCheap);
  // The three results are checked before they are dereferenced below.
  ASSERT_TRUE(a && b && c);
  // 32 bytes is the key size of ChaCha20-Poly1305, which the key is used for.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_TRUE(a->equals(*b));
  EXPECT_FALSE(a->equals(*c));
  // Half the usual length. It must come back as an error, not as a key derived from a padded or
  // partly read salt.
  const std::uint8_t short_salt[8] = {};
  auto bad = derive_key_file_key("pw", short_salt, kCheap);
  ASSERT_FALSE(bad);
  // Only the prefix is fixed here; the reason that follows it is left open.
  EXPECT_TRUE(bad.error().detail().starts_with("key derivation failed: "));
}
