#include "lib/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "util/log.hpp"

namespace bc::assets {

std::string mime_for(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  const auto ext = path.substr(dot);
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".ico") return "image/vnd.microsoft.icon";
  return "application/octet-stream";
}

Result<std::string> brotli_decompress(std::string_view data, std::size_t original_size) {
  std::string out(original_size, '\0');
  std::size_t size = original_size;
  const auto rc = BrotliDecoderDecompress(data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != original_size)
    return fail(AppError::io("an embedded file could not be decompressed"));
  return out;
}

AssetServer::AssetServer(std::span<const EmbeddedFile> files, std::span<const std::string_view> sha256) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (f.path.empty()) continue;
    by_path_.emplace("/" + std::string(f.path), &f);
    if (f.path.ends_with(".js") && i < sha256.size())
      script_sources_.push_back("'sha256-" + std::string(sha256[i]) + "'");
  }
  std::ranges::sort(script_sources_);
  // Our command bridge is a script-message handler, which the policy does not govern: the page
  // needs no connection to any origin but its own. Nor does it need a <base> or a form that
  // submits: injected markup must not turn its relative links or a form into a way out.
  csp_ = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
         "base-uri 'none'; form-action 'none'; script-src 'self'";
  for (const auto& s : script_sources_) csp_ += " " + s;
}

const EmbeddedFile* AssetServer::find(std::string_view path) const {
  auto it = by_path_.find(std::string(path));
  return it == by_path_.end() ? nullptr : it->second;
}

Asset AssetServer::serve(std::string_view requested) const {
  std::string path(requested);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  // Query and fragment are not part of the file's name.
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);

  std::string served = path;
  const EmbeddedFile* file = find(path);
  if (!file) {
    auto log = logger("brindlecrest_lib::shell");
    const std::string html = path + ".html";
    log->debug("Asset `{}` not found; fallback to {}", log_text(path), log_text(html));
    file = find(html);
    served = html;
    if (!file) {
      const std::string index = (path.ends_with('/') ? path : path + "/") + "index.html";
      log->debug("Asset `{}` not found; fallback to {}", log_text(path), log_text(index));
      file = find(index);
      served = index;
    }
    if (!file) {
      log->info("Asset `{}` not found; fallback to index.html", log_text(path));
      served = "/index.html";
      file = find(served);
    }
  }
  Asset a;
  a.path = served;
  a.mime = mime_for(served);
  if (!file) {
    a.body = std::make_shared<const std::string>();
    return a;
  }
  {
    std::lock_guard lock(cache_mu_);
    if (auto it = cache_.find(file); it != cache_.end()) a.body = it->second;
  }
  if (!a.body) {
    auto plain = brotli_decompress(file->data, file->original_size);
    // The table is made by our own build; a stream that does not decode is a build fault.
    if (!plain) std::terminate();
    auto body = std::make_shared<const std::string>(std::move(*plain));
    std::lock_guard lock(cache_mu_);
    a.body = cache_.emplace(file, std::move(body)).first->second;
  }
  if (a.mime == "text/html") a.csp = csp_;
  return a;
}

}  // namespace bc::assets
