// Serving the embedded user interface: fallback to the page, media types, the policy header and
// the script hashes, on a small table of our own and on the program's real table.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "lib/assets.hpp"
#include "support/log_capture.hpp"

namespace bc::assets {
namespace {

// Compresses in one shot. The buffer holds the encoder's worst case plus 16 bytes, so even a tiny
// text that grows when compressed fits. `n` goes in as the capacity and comes back as the length
// written, which the final resize cuts to.
std::string brotli(const std::string& s) {
  std::string out(BrotliEncoderMaxCompressedSize(s.size()) + 16, '\0');
  std::size_t n = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                        reinterpret_cast<const std::uint8_t*>(s.data()), &n,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

std::string sha256_b64(std::string_view s) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  // The encoded length counts the terminating NUL, so `b` can be returned as a C string: 32 digest
  // bytes give 44 characters plus the NUL. The original variant keeps the `=` padding and the `+`
  // and `/` alphabet that policy hash sources are compared with below.
  char b[sodium_base64_ENCODED_LEN(sizeof d, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b, sizeof b, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
  return b;
}

// One index ties the lists together: entry i of `compressed`, `hashes` and `files` belongs to
// `plain[i]`. `hash_views` points into `hashes`, so the table must outlive whatever reads those
// views, and a copy's views would still point at the original.
struct SmallTable {
  std::vector<std::pair<std::string, std::string>> plain = {
      {"index.html", "<!doctype html><title>Brindlecrest</title>"},
      {"logo.svg", "<svg/>"},
      {"assets/index-AbC_12-x.js", "console.log(1)"},
      {"assets/index-AbC_12-x.css", "body{}"},
      {"assets/core-zz.js", "export{}"},
      {"docs/index.html", "<p>docs</p>"},
      {"favicon.ico", "ico"},
      {"data.bin", "\x01\x02"},
  };
  std::vector<std::string> compressed;
  std::vector<std::string> hashes;
  std::vector<std::string_view> hash_views;
  std::vector<EmbeddedFile> files;
  SmallTable() {
    for (auto& [p, s] : plain) {
      compressed.push_back(brotli(s));
      hashes.push_back(sha256_b64(s));
    }
    // Views are taken in a second pass because growing a vector relocates its strings, which can
    // invalidate views of short ones.
    for (std::size_t i = 0; i < plain.size(); ++i) {
      files.push_back({plain[i].first, compressed[i], plain[i].second.size()});
      hash_views.push_back(hashes[i]);
    }
  }
};

TEST(AssetsTest, LookupFallbackAndMediaTypes) {
  // sodium_init returns 1 when the library is already initialised, so a repeated call passes and
  // only -1 fails.
  ASSERT_GE(sodium_init(), 0);
  SmallTable t;
  AssetServer server(t.files, t.hash_views);
  struct Case {
    const char* request;
    const char* served;
    const char* mime;
  };
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      {"/connections/42", "/index.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/logo.svg", "/logo.svg", "image/svg+xml"},
      {"/assets/index-AbC_12-x.js", "/assets/index-AbC_12-x.js", "text/javascript"},
      {"/assets/index-AbC_12-x.css?v=1", "/assets/index-AbC_12-x.css", "text/css"},
      {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
      {"/data.bin", "/data.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    const auto a = server.serve(c.request);
    EXPECT_EQ(a.path, c.served) << c.request;
    EXPECT_EQ(a.mime, c.mime) << c.request;
    // The policy must be present for HTML answers and absent for everything else, fallback pages
    // included.
    EXPECT_EQ(a.csp.has_value(), std::string_view(c.mime) == "text/html") << c.request;
  }
  // Bodies are the plain bytes.
  EXPECT_EQ(*server.serve("/logo.svg").body, "<svg/>");
  EXPECT_EQ(*server.serve("/nowhere").body, t.plain[0].second);
}

TEST(AssetsTest, UnknownPathIsLogged) {
  SmallTable t;
  AssetServer server(t.files, t.hash_views);
  test::LogCapture logs;
  server.serve("/missing/page");
  const auto lines = logs.lines("brindlecrest_lib::shell");
  // An assertion that stops the test, because `back()` on an empty list is undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "brindlecrest_lib::shell|info|Asset `/missing/page` not found; fallback to index.html");
  // The path is the page's text: a line break in it is written out, and so is a backslash.
  server.serve("/a\nb\\n\x1b");
  // Traced: the request holds a real line break, then a backslash followed by `n`, then an escape
  // byte. They are logged as `\n`, `\\n` and `\x1b`, so a typed backslash sequence can't pass for
  // a real line break.
  EXPECT_EQ(logs.lines("brindlecrest_lib::shell").back(),
            "brindlecrest_lib::shell|info|Asset `/a\\nb\\\\n\\x1b` not found; fallback to index.html");
}

TEST(AssetsTest, PolicyListsEveryScriptHash) {
  SmallTable t;
  AssetServer server(t.files, t.hash_views);
  const auto csp = *server.serve("/").csp;
  // `rfind` with position 0 matches only at the start, so a result of 0 means the policy begins
  // with this text.
  EXPECT_EQ(csp.rfind("default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
                      "base-uri 'none'; form-action 'none'; script-src 'self' 'sha256-",
                      0),
            0u)
      << csp;
  // The table hands over a hash for all eight files, yet only those of scripts may become sources.
  ASSERT_EQ(server.script_sources().size(), 2u);  // two .js files
  for (const char* js : {"console.log(1)", "export{}"})
    EXPECT_NE(csp.find("'sha256-" + sha256_b64(js) + "'"), std::string::npos) << js;
  EXPECT_TRUE(std::is_sorted(server.script_sources().begin(), server.script_sources().end()));
}

// The program's own table: every embedded script, decompressed, hashes to a source in the policy,
// and the page is there.
TEST(AssetsTest, EmbeddedTableMatchesItsPolicy) {
  ASSERT_GE(sodium_init(), 0);
  const auto& server = AssetServer::embedded();
  const auto index = server.serve("/index.html");
  ASSERT_EQ(index.path, "/index.html");
  // The loop dereferences this policy, so a missing one ends the test here.
  ASSERT_TRUE(index.csp);
  std::size_t scripts = 0;
  for (const auto& f : webui::embedded_files()) {
    if (!std::string_view(f.path).ends_with(".js")) continue;
    ++scripts;
    const auto a = server.serve("/" + std::string(f.path));
    EXPECT_EQ(a.mime, "text/javascript");
    // The hash is recomputed from the served body, so a decompression error shows up as well as a
    // wrong hash in the table.
    EXPECT_NE(index.csp->find("'sha256-" + sha256_b64(*a.body) + "'"), std::string::npos) << f.path;
  }
  // The loop finds each script in the policy; equal counts also catch a source that no script
  // accounts for.
  EXPECT_EQ(server.script_sources().size(), scripts);
}

}  // namespace
}  // namespace bc::assets
