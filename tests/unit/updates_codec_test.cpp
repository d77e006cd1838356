// The readers of the update server's bytes: versions and their order, release documents,
// RFC 3339 dates and minisign keys and signatures (checked against ones the minisign tool made).
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "updates/manifest.hpp"
#include "updates/minisign.hpp"
#include "updates/version.hpp"

namespace bc::updates {
namespace {

// Neighbours are compared both ways round, so a compare that gave the same sign for either order
// would fail. Three rules show up in the list: a pre-release sorts below its release, a numeric
// identifier below a textual one (alpha.1 before alpha.beta), and numeric identifiers by value
// (beta.2 before beta.11, which plain text order would reverse).
TEST(UpdateVersion, PrecedenceFollowsSemanticVersioning) {
  // Each is lower than the next (semantic versioning's own example ordering, and more).
  const char* ordered[] = {"0.9.9",
                           "1.0.0-alpha",
                           "1.0.0-alpha.1",
                           "1.0.0-alpha.beta",
                           "1.0.0-beta",
                           "1.0.0-beta.2",
                           "1.0.0-beta.11",
                           "1.0.0-rc.1",
                           "1.0.0",
                           "1.0.1",
                           "1.1.0-beta.1",
                           "1.1.0",
                           "1.10.0",
                           "2.0.0",
                           "18446744073709551615.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    const auto a = parse_version(ordered[i]), b = parse_version(ordered[i + 1]);
    // The loop must stop here on a parse failure, because the next lines dereference both results.
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_TRUE(compare(*a, *b) < 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_TRUE(compare(*b, *a) > 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // Build metadata takes no part in precedence, so two versions that differ only after the plus
  // sign compare as equal.
  EXPECT_TRUE(compare(*parse_version("1.2.0+build.7"), *parse_version("1.2.0")) == 0);
  // Both identifiers are too large for 64 bits, yet they are valid and must still be ordered by
  // value. Comparing them as text would put the 1 before the 9 and give the opposite answer.
  EXPECT_TRUE(
      compare(*parse_version("1.0.0-99999999999999999999999"), *parse_version("1.0.0-100000000000000000000000")) < 0);
  // The core must be exactly three numbers without leading zeros or surrounding spaces, and a
  // numeric pre-release identifier may not have a leading zero either. 18446744073709551616 is
  // 2^64, one more than the largest core number accepted in the ordered list above.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                          "1.2.3+", "1.2.3-a_b", " 1.2.3", "1.2.3 ", "18446744073709551616.0.0", "-1.2.3"})
    EXPECT_FALSE(parse_version(bad)) << bad;
  // These 206 characters are well formed by the grammar, so only a limit on length can refuse
  // them.
  EXPECT_FALSE(parse_version("1.2.3-" + std::string(200, 'a')));
}

TEST(UpdateManifest, DatesAreRfc3339) {
  // Wanted values are milliseconds since 1970 in UTC. 12:30 at +02:30 is 10:00Z, so it gives the
  // same number as the plain row, and fraction digits beyond the third are dropped (.123456789
  // adds 123). Lower-case t and z are accepted; a space as separator, a missing zone, an offset
  // without its colon or trailing text is not.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-01T10:00:00Z", 1796119200000},
      {"2026-12-01T10:00:00.5Z", 1796119200500},
      {"2026-12-01t10:00:00.123456789z", 1796119200123},
      {"2026-12-01T12:30:00+02:30", 1796119200000},
      {"1969-12-31T23:59:59.9995Z", 0},  // -0.5 ms, truncated toward zero
      {"1969-12-31T23:59:59.5Z", -500},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-01 10:00:00Z", std::nullopt},
      {"2026-12-01T10:00:00", std::nullopt},
      {"2026-12-01T10:00:00.Z", std::nullopt},
      {"2026-12-01T10:00:00+0200", std::nullopt},
      {"2026-12-01T10:00:00Zjunk", std::nullopt},
  };
  // The comparison is between optionals, so the epoch's valid 0 is kept apart from a refused date.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_rfc3339_ms(text), want) << text;
}

// A key, a file ("hello\n") and its signature, made by `minisign -G -W` and `minisign -S`.
constexpr std::string_view kKey = "untrusted comment: minisign public key EB54215A70F339BA\n"
                                  "RWS6OfNwWiFU62JMyX3JGquwczo/NUGiXbFhqrCisZfb2vQOY+3GD2Gy\n";
// Edits to this text in the tests below keep its four-line shape: an untrusted comment, the
// signature of the content, the trusted comment, and a second signature that covers the first one
// and the trusted comment.
constexpr std::string_view kSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUS6OfNwWiFU6yFSZj1a4JD3h1AVIaOk+4bhhgmk0Epu0efZBRd3y3SvxCEkKBxKUQDZwBhUhGdeuF2Si8Tr0ByEv2qTtvYJNwQ=\n"
    "trusted comment: timestamp:1797576355\tfile:f\thashed\n"
    "57VkOdL9Y9wMcXMyeLDavYpvtFeoroMvbjcJDdLZyTPSnYFQJx7RJNjZsr1959o25Evh/9loGSlivbvdsH9WBA==\n";

// Runs the whole chain in the order a caller needs: read the key, read the signature, feed the
// content, then finish. A failure at any stage becomes the returned status, which lets the tests
// tell by the message which stage refused.
Status verify(std::string_view key_text, std::string_view sig_text, std::string_view content) {
  BC_TRY(auto key, minisign::parse_public_key(key_text));
  BC_TRY(auto sig, minisign::parse_signature(sig_text));
  minisign::Verifier v;
  // In two pieces: the digest is built as a download arrives.
  const auto* p = reinterpret_cast<const std::uint8_t*>(content.data());
  v.update({p, content.size() / 2});
  // The second length is the remainder rather than another half, so an odd size loses no byte: 7
  // bytes go in as 3 and 4.
  v.update({p + content.size() / 2, content.size() - content.size() / 2});
  return v.finish(key, sig);
}

TEST(UpdateSignature, VerifiesWhatMinisignSigned) {
  // libsodium returns 0 on first initialisation, 1 when it was already initialised and -1 on
  // failure, hence the test for at least 0 rather than for 0.
  ASSERT_EQ(sodium_init() >= 0, true);
  EXPECT_TRUE(verify(kKey, kSignature, "hello\n"));
  EXPECT_EQ(minisign::key_id_text(minisign::parse_public_key(kKey)->key_id), "EB54215A70F339BA");

  // Turns either outcome into text. An unexpected success becomes "verified", which matches none
  // of the wanted messages, so the comparison fails readably instead of reading an error that is
  // not there.
  const auto error_of = [](std::string_view key, std::string sig, std::string_view content) {
    auto r = verify(key, sig, content);
    return r ? std::string("verified") : r.error().detail();
  };
  std::string sig(kSignature);
  // The altered content has the same length as the signed one and differs only in its last byte.
  EXPECT_EQ(error_of(kKey, sig, "hello!"), "the package's signature does not match its content");
  std::string comment = sig;
  comment.replace(comment.find("file:f"), 6, "file:g");
  // The content and its own signature are intact here, so only the second signature can expose the
  // edited comment.
  EXPECT_EQ(error_of(kKey, comment, "hello\n"), "the signature's trusted comment does not verify");
  // Another key (same algorithm, different id).
  std::string other(kKey);
  other.replace(other.find("RWS6"), 4, "RWS7");
  // A mismatched key id has its own message, distinct from the one for altered content, although
  // the content here is the signed one.
  EXPECT_NE(error_of(other, sig, "hello\n").find("not with the update key"), std::string::npos);
  // The legacy, non-prehashed form ("Ed") is refused.
  std::string legacy = sig;
  legacy.replace(legacy.find("RUS6"), 4, "RWS6");
  EXPECT_EQ(error_of(kKey, legacy, "hello\n"), "the signature is not prehashed (legacy minisign form)");
  // Line endings written on Windows still read.
  std::string crlf;
  for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(verify(kKey, crlf, "hello\n"));
  // The search includes "timestamp" because "trusted comment" alone would first be found inside
  // "untrusted comment" on the opening line. The replacement is as long as what it replaces, so
  // only the letter case of the prefix changes.
  for (std::string bad : {std::string(), sig.substr(0, sig.size() / 2), sig + "extra line\n",
                          std::string(sig).replace(sig.find("trusted comment: timestamp"), 8, "TRUSTED ")})
    EXPECT_FALSE(minisign::parse_signature(bad));
  EXPECT_FALSE(minisign::parse_signature(std::string(5000, 'a')));
  // The key's Base64 line on its own is refused: the comment line before it is a required part of
  // the key text.
  EXPECT_FALSE(minisign::parse_public_key("RWS6OfNwWiFU62JMyX3JGquwczo/NUGiXbFhqrCisZfb2vQOY+3GD2Gy"));
}

std::string b64(std::string_view s) {
  // The encoded length libsodium reports includes a terminating NUL. Three input bytes need 4
  // characters plus that NUL, so 5 are allocated and the last one is dropped after encoding.
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

TEST(UpdateManifest, ReadsOneStrictDocument) {
  // The signature file has line breaks and a tab, so a document carries it as one Base64 string.
  // It signs "hello\n" and not any package, which is enough here because parse_release only reads
  // a signature; checking it needs the content.
  const std::string sig = b64(kSignature);
  // Appends a good signature to the given members, so that a refused case built with it is wrong
  // only in what it passes in.
  const auto doc = [&](std::string members) { return "{" + members + ",\"signature\":\"" + sig + "\"}"; };

  // The raw string leaves \n as a JSON escape for the parser to decode. The unknown member x is
  // skipped, whatever it holds.
  auto r = parse_release(
      doc(R"("version":"1.2.0","notes":"a\nb","pub_date":"2026-12-01T10:00:00Z","url":"https://h/p","x":[{"y":1}])"));
  ASSERT_TRUE(r) << r.error().detail();
  EXPECT_EQ(r->version, "1.2.0");
  EXPECT_EQ(r->notes, "a\nb");
  EXPECT_EQ(r->date_ms, 1796119200000);
  EXPECT_EQ(r->url, "https://h/p");
  EXPECT_EQ(r->signature.trusted_comment, "timestamp:1797576355\tfile:f\thashed");

  // A null counts as absent for the two optional members, and the scheme of the address is matched
  // without regard to case.
  r = parse_release(doc(R"("version":"1.2.0","notes":null,"pub_date":null,"url":"HTTPS://h/p")"));
  ASSERT_TRUE(r) << r.error().detail();
  EXPECT_EQ(r->notes, std::nullopt);
  EXPECT_EQ(r->date_ms, std::nullopt);

  // Each row pairs a document with a fragment of the wanted message. Duplicate names are refused
  // even inside a member the reader does not use. The last row is blank text and so not JSON
  // either; its message shows that the size is checked before parsing.
  const std::pair<std::string, std::string> refused[] = {
      {"", "is not valid JSON (at byte 1)"},
      {"[]", "is not a JSON object"},
      {"\"text\"", "is not a JSON object"},
      {doc(R"("version":"1.2.0","url":"https://h/p")") + " {}", "is not valid JSON (at byte"},
      {doc(R"("version":"1.2.0","version":"1.2.0","url":"https://h/p")"), "names a member twice"},
      {doc(R"("version":"1.2.0","url":"https://h/p","x":{"a":1,"a":2})"), "names a member twice"},
      {doc(R"("version":"1.2.0","url":"https://h/p","x":)" + std::string(20, '[') + std::string(20, ']')),
       "nests too deeply"},
      {doc(R"("version":1,"url":"https://h/p")"), "has a member `version` that is not text"},
      {doc(R"("version":"1.2.0","notes":5,"url":"https://h/p")"), "has a member `notes` that is not text"},
      {doc(R"("url":"https://h/p")"), "has no version"},
      {doc(R"("version":"1.2.0")"), "has no download address"},
      {R"({"version":"1.2.0","url":"https://h/p"})", "has no signature"},
      {doc(R"("version":"1.2.0","url":"http://h/p")"), "not an https address"},
      {doc(R"("version":"1.2.0","url":"https:///p")"), "not an https address"},
      {doc(R"("version":"1.2.0","url":"https://h/a b")"), "not an https address"},
      {doc(R"("version":"1.2.0","url":"https://h/\u0000")"), "not an https address"},
      {doc(R"("version":"1.2.0","url":"https://h/)" + std::string(2100, 'a') + "\""), "not an https address"},
      {doc(R"("version":"1.2.0","pub_date":"yesterday","url":"https://h/p")"), "not an RFC 3339 date"},
      {doc(R"("version":"1.2","url":"https://h/p")"), "not a semantic version"},
      {R"({"version":"1.2.0","url":"https://h/p","signature":"!!"})", "not Base64"},
      {R"({"version":"1.2.0","url":"https://h/p","signature":")" + b64("not a signature") + "\"}",
       "unreadable signature"},
      {"{\"version\":\"1.2.0\xff\"}", "is not valid JSON"},
      {std::string(kMaxDocument + 1, ' '), "is larger than 65536 bytes"},
  };
  for (const auto& [text, why] : refused) {
    const auto e = parse_release(text);
    ASSERT_FALSE(e) << text;
    EXPECT_EQ(e.error().kind(), AppError::Kind::Json);
    EXPECT_TRUE(e.error().detail().starts_with("the release document ")) << e.error().detail();
    // The printed document is cut to 200 bytes because the oversized row would otherwise flood the
    // failure output.
    EXPECT_NE(e.error().detail().find(why), std::string::npos) << text.substr(0, 200) << " -> " << e.error().detail();
  }
}

}  // namespace
}  // namespace bc::updates
