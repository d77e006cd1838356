/*
 * Fetches over HTTPS, either into a string or piece by piece into a caller's sink. Both ways
 * configure a handle with `make`, describe the job in a `Transfer` and block in `perform`, during
 * which curl calls `on_write` for each piece of body. A callback can only tell curl to stop, so
 * the actual reason travels back in `Transfer::error`.
 */
#include "updates/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace bc::updates::http {
namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

Result<Easy> make(const std::string& url, const Options& o) {
  static std::once_flag once;
  // The global set-up must be finished before several threads create handles; `call_once` makes
  // later callers wait for the first.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Easy e(curl_easy_init());
  if (!e) return fail(AppError::net("the HTTP client could not be set up"));
  CURL* c = e.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Without this, curl may use signals for time-outs, which does not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to name the host being contacted.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.timeout.count()));
  if (!o.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
  if (!o.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, o.user_agent.c_str());
  return e;
}

// curl holds the address of this object during `perform`, so it must stay in place until that
// returns. `received` never exceeds `max`.
struct Transfer {
  CURL* easy = nullptr;
  std::uint64_t max = 0;
  std::uint64_t received = 0;
  std::optional<AppError> error;  // set by a callback that stopped the transfer
  std::function<Status(std::span<const std::uint8_t>)> sink;
};

std::optional<std::uint64_t> announced(CURL* c) {
  curl_off_t length = -1;
  // curl reports -1 for an unknown length; an announced length of 0 is still returned as a size.
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

std::size_t on_write(char* data, std::size_t, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Compared by subtraction so that the sum cannot overflow. With `max` 100 and 90 received, a
  // piece of 11 is refused whole and the sink never sees it.
  if (n > t->max - t->received) {
    t->error = AppError::net("the reply is larger than " + std::to_string(t->max) + " bytes");
    // Accepting fewer bytes than were offered makes curl abort the transfer.
    return 0;
  }
  t->received += n;
  if (auto r = t->sink({reinterpret_cast<const std::uint8_t*>(data), n}); !r) {
    t->error = r.error();
    return 0;
  }
  return n;
}

Result<long> perform(Transfer& t) {
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(t.easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
  // This refuses an announced length over the limit; `on_write` also covers replies that announce
  // none.
  curl_easy_setopt(t.easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.max));
  const CURLcode rc = curl_easy_perform(t.easy);
  // Checked before `rc`, because after a stopped callback curl reports only a general write error.
  if (t.error) return fail(*t.error);
  if (rc == CURLE_FILESIZE_EXCEEDED)
    return fail(AppError::net("the reply is larger than " + std::to_string(t.max) + " bytes"));
  // The buffer starts zeroed, so an empty first byte means curl left no detail and its generic
  // text is used.
  if (rc != CURLE_OK) return fail(AppError::net(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

Result<Document> get(const std::string& url, std::size_t max_bytes, const Options& options) {
  BC_TRY(Easy e, make(url, options));
  // Limits the whole exchange, body included, which suits a small document.
  curl_easy_setopt(e.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  Document doc;
  Transfer t;
  t.easy = e.get();
  t.max = max_bytes;
  t.sink = [&doc](std::span<const std::uint8_t> bytes) -> Status {
    doc.body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  };
  BC_TRY(doc.status, perform(t));
  // Lower statuses go back to the caller, so a 204 is a success with an empty body.
  if (doc.status >= 400) return fail(AppError::net("the update server answered " + std::to_string(doc.status)));
  return doc;
}

Result<std::uint64_t> download(const std::string& url, std::uint64_t max_bytes, const Options& options,
                               const Sink& sink, const OnChunk& on_chunk) {
  BC_TRY(Easy e, make(url, options));
  // A package may take long; what is bounded is a stall: under one byte per second for the time-out.
  curl_easy_setopt(e.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  // curl wants whole seconds, and 0 would switch the stall check off: 30'000 ms gives 30, while
  // 500 ms divides to 0 and is raised to 1.
  curl_easy_setopt(e.get(), CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<std::int64_t>(1, options.timeout.count() / 1000)));
  Transfer t;
  t.easy = e.get();
  t.max = max_bytes;
  long first_status = 0;
  t.sink = [&](std::span<const std::uint8_t> bytes) -> Status {
    // Bytes arrive only after the final reply's head: refuse an error page before keeping any.
    if (first_status == 0) {
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &first_status);
      if (first_status != 200) return fail(AppError::net("the update server answered " + std::to_string(first_status)));
    }
    BC_TRY_VOID(sink(bytes));
    // Progress is reported only after the sink has accepted the piece.
    if (on_chunk) on_chunk(bytes.size(), announced(t.easy));
    return {};
  };
  BC_TRY(const long status, perform(t));
  // A reply without a body never reaches the sink, so its status has to be checked here too.
  if (status != 200) return fail(AppError::net("the update server answered " + std::to_string(status)));
  return t.received;
}

}  // namespace bc::updates::http
