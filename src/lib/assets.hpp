#pragma once
// Serving the embedded user-interface files: lookup with the single-page fallback, brotli
// decompression, media types and the content security policy of HTML responses.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/embedded.hpp"
#include "util/error.hpp"

namespace bc::webui {
// Generated at build time (cmake/webui.cmake): the files and the Base64 SHA-256 of each.
std::span<const EmbeddedFile> embedded_files();
std::span<const std::string_view> embedded_sha256();
}  // namespace bc::webui

namespace bc::assets {

// The scheme the page is served from; the page's origin is "bc-app://localhost".
inline constexpr std::string_view kScheme = "bc-app";
inline constexpr std::string_view kOrigin = "bc-app://localhost";

struct Asset {
  std::string path;  // the embedded path that was served
  std::string mime;
  std::shared_ptr<const std::string> body;  // decompressed bytes
  std::optional<std::string> csp;           // HTML only: the Content-Security-Policy header
};

// "text/html", "text/javascript", "text/css", "image/svg+xml", "image/vnd.microsoft.icon", or
// "application/octet-stream" for anything else.
std::string mime_for(std::string_view path);

Result<std::string> brotli_decompress(std::string_view data, std::size_t original_size);

class AssetServer {
public:
  AssetServer(std::span<const EmbeddedFile> files, std::span<const std::string_view> sha256);
  // Over the program's embedded table (defined with the table, in the desktop program).
  static const AssetServer& embedded();

  // Always answers: an unknown path gets "/index.html" (after trying P.html and P/index.html).
  // Thread-safe; decompressed bodies are kept after their first use.
  Asset serve(std::string_view path) const;

  // The policy of HTML responses: the fixed directives and script-src with every script hash.
  const std::string& csp() const { return csp_; }
  // "'sha256-…'" of each embedded ".js" file, sorted.
  const std::vector<std::string>& script_sources() const { return script_sources_; }

private:
  const EmbeddedFile* find(std::string_view path) const;
  std::unordered_map<std::string, const EmbeddedFile*> by_path_;
  std::vector<std::string> script_sources_;
  std::string csp_;
  mutable std::mutex cache_mu_;
  mutable std::unordered_map<const EmbeddedFile*, std::shared_ptr<const std::string>> cache_;
};

}  // namespace bc::assets
