/*
 * Runs the updater around one shared Updates object: check stores a found release as pending,
 * status reports it, configure drops it when the channel changes, and install downloads, verifies
 * and installs it. HTTP, hashing and file copying go through run_blocking, while the settings are
 * read and written directly in the calling function or coroutine. The pending release is guarded
 * by pending_mu, and check_lock lets one check run at a time. The background loop uses the same
 * check as other callers, decides from the stored settings whether it is due, and is woken early
 * by configure.
 */
#include "updates/updates.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <sys/utsname.h>

#include <charconv>

#include "db/users.hpp"
#include "net/network.hpp"
#include "updates/http.hpp"
#include "util/log.hpp"
#include "util/notifier.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

// g++ 12 reports Asio's awaitable frames (allocated by its recycling allocator and freed by the
// matching operator delete) as mismatched once it inlines them; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bc::updates {
namespace {

constexpr std::string_view kEnabledKey = "updates.enabled";
constexpr std::string_view kChannelKey = "updates.channel";
constexpr std::string_view kLastCheckKey = "updates.last_check";
constexpr std::int64_t kDayMs = 86'400'000;

std::shared_ptr<spdlog::logger> log() { return logger("brindlecrest_lib::updates"); }

std::string this_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  utsname u{};
  return uname(&u) == 0 ? u.machine : "unknown";
#endif
}

http::Options http_options(const UpdaterConfig& c) {
  http::Options o;
  o.timeout = c.timeout;
  o.ca_file = c.ca_file;
  o.user_agent = "Brindlecrest/" + c.current_version;
  return o;
}

// The address "{endpoint}?channel={word}" as a URL, placeholders kept; the parser's text on failure.
Result<std::string> endpoint_url(const UpdaterConfig& c, UpdateChannel ch) {
  const std::string text = c.endpoint + "?channel=" + std::string(channel_word(ch));
  // The handle serves as a syntax check: curl's parsed form is dropped and the text goes back
  // unchanged, since ask_endpoint still has to find the placeholders in it.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return fail(AppError::validation("Bad update address: out of memory"));
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return fail(AppError::validation("Bad update address: " + std::string(curl_url_strerror(rc))));
  return text;
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  // The search resumes behind the inserted text, so a value that itself contains the placeholder
  // can't cause an endless loop. A match at 10 replaced by "x86_64" continues at 16.
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

// The facility's check: ask the endpoint and keep a release only when it is newer. Blocking.
Result<std::optional<Release>> ask_endpoint(const UpdaterConfig& c, std::string url) {
  // Parsed before the request, since without it an answer couldn't be compared and asking would be
  // pointless.
  const auto current = parse_version(c.current_version);
  if (!current) return fail(AppError::net("the running version is not a semantic version"));
  replace_all(url, "{{target}}", c.target);
  replace_all(url, "{{arch}}", c.arch.empty() ? this_arch() : c.arch);
  replace_all(url, "{{current_version}}", c.current_version);
  BC_TRY(auto doc, http::get(url, kMaxDocument, http_options(c)));
  if (doc.status == 204) return std::optional<Release>();
  if (doc.status != 200) return fail(AppError::net("the update server answered " + std::to_string(doc.status)));
  BC_TRY(auto release, parse_release(doc.body));
  // An equal version counts as no release too: a server offering 1.2.0 to a running 1.2.0 gives
  // none.
  if (compare(release.parsed, *current) <= 0) return std::optional<Release>();
  return std::optional<Release>(std::move(release));
}

Status write_last_check(const db::Pool& pool, std::int64_t now) {
  BC_TRY(auto conn, pool.acquire());
  return db::users::set_app_setting(*conn, kLastCheckKey, std::to_string(now));
}

UpdateChannel default_channel(std::string_view current_version) {
  // A hyphen introduces a semantic version's pre-release part, so "1.3.0-beta.1" starts on Beta
  // and "1.3.0" on Stable.
  return current_version.find('-') != std::string_view::npos ? UpdateChannel::Beta : UpdateChannel::Stable;
}

void send(const ChannelPtr& ch, const json& message) {
  if (ch) ch->send_json(message);
}

}  // namespace

UpdaterConfig default_config() {
  UpdaterConfig c;
  c.installed = detect_package(kPackagedAs);
  return c;
}

std::string_view channel_word(UpdateChannel c) { return c == UpdateChannel::Beta ? "beta" : "stable"; }

// In the object form the single key names the channel and its value isn't looked at, so {"beta":
// null} reads as beta.
Result<UpdateChannel> channel_from_json(const json& v) {
  std::string text;
  if (v.is_string())
    text = v.get<std::string>();
  else if (v.is_object() && v.size() == 1)
    text = v.begin().key();
  else
    return fail(AppError::validation("invalid type: " + std::string(v.type_name()) + ", expected `stable` or `beta`"));
  if (text == "stable") return UpdateChannel::Stable;
  if (text == "beta") return UpdateChannel::Beta;
  return fail(AppError::validation("unknown variant `" + text::visible(text, text::Layout::Line) +
                                   "`, expected `stable` or `beta`"));
}

UpdateInfo UpdateInfo::from_release(const Release& r) {
  UpdateInfo i;
  i.version = r.version;
  if (r.notes && !text::trim(*r.notes).empty()) i.notes = text::visible(*r.notes, text::Layout::Lines);
  i.date = r.date_ms;
  return i;
}

json UpdateInfo::to_json() const {
  json j = json::object();
  j["version"] = version;
  j["notes"] = notes ? json(*notes) : json(nullptr);
  j["date"] = date ? json(*date) : json(nullptr);
  return j;
}

json UpdateStatus::to_json() const {
  json j = json::object();
  j["enabled"] = enabled ? json(*enabled) : json(nullptr);
  j["channel"] = channel_word(channel);
  j["lastCheck"] = last_check ? json(*last_check) : json(nullptr);
  j["currentVersion"] = current_version;
  j["bundle"] = bundle ? json(*bundle) : json(nullptr);
  j["canInstall"] = can_install;
  j["available"] = available ? available->to_json() : json(nullptr);
  return j;
}

std::optional<Release> Updates::pending_update() {
  std::lock_guard lock(pending_mu);
  return pending;
}

// None means the choice was never stored, which differs from a stored "false". Stored text other
// than "true" reads as false.
Result<std::optional<bool>> enabled_setting(const db::Pool& pool) {
  BC_TRY(auto v, db::users::get_app_setting(pool, kEnabledKey));
  if (!v) return std::optional<bool>();
  return std::optional<bool>(*v == "true");
}

// An unset key and an unknown word both end at the default, because an empty optional equals
// neither literal.
Result<UpdateChannel> channel(const db::Pool& pool, std::string_view current_version) {
  BC_TRY(auto v, db::users::get_app_setting(pool, kChannelKey));
  if (v == "stable") return UpdateChannel::Stable;
  if (v == "beta") return UpdateChannel::Beta;
  return default_channel(current_version);
}

std::optional<std::int64_t> parse_last_check(std::string_view text) {
  // from_chars takes a minus but no plus, so a plus is cut off first. A minus behind it isn't
  // accepted as a sign, so "+-5" fails the digit test, while "+5" reads as 5 and "-5" as -5. A
  // number beyond 64 bits, such as 9223372036854775808, fails in from_chars and gives none.
  const bool plus = !text.empty() && text[0] == '+';
  if (plus) text.remove_prefix(1);
  const bool negative = !plus && !text.empty() && text[0] == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

Result<std::optional<std::int64_t>> last_check(const db::Pool& pool) {
  BC_TRY(auto v, db::users::get_app_setting(pool, kLastCheckKey));
  if (!v) return std::optional<std::int64_t>();
  return parse_last_check(*v);
}

bool loop_should_check(std::optional<bool> enabled, std::optional<std::int64_t> last, std::int64_t now) {
  if (enabled != true) return false;
  // A last check in the future means the clock was set back; without this test the loop would stay
  // silent until a day after that time.
  if (!last || now < *last) return true;
  return now - *last >= kDayMs;
}

asio::awaitable<Result<std::optional<UpdateInfo>>> check(AppState& state) {
  Updates& u = *state.updates;
  // Held until the coroutine ends, so the request, the stored time and the pending release of one
  // check don't mix with another's. The channel is read after the wait and is therefore current.
  auto guard = co_await u.check_lock.lock();
  BC_CO_TRY(const UpdateChannel ch, channel(state.db, u.config.current_version));
  BC_CO_TRY(std::string url, endpoint_url(u.config, ch));

  const UpdaterConfig& config = u.config;
  auto ask = [&config, url]() { return ask_endpoint(config, url); };
  auto found = co_await state.runtime->run_blocking(std::move(ask));
  // A failed check leaves the stored time and the pending release alone: an earlier find stays
  // installable, and the loop tries again at its next look instead of a day later.
  if (!found) {
    const std::string why = found.error().detail();
    log()->warn("update check failed: {}", log_text(why));
    co_return fail(AppError::net("Couldn't check for updates: " + why));
  }
  // The time is stored whether or not a release was found. If storing fails, the check ends here
  // and the pending release stays as it was.
  BC_CO_TRY_VOID(write_last_check(state.db, now_ms()));
  if (*found)
    log()->info("update available: {} ({})", log_text((*found)->version), channel_word(ch));
  else
    log()->info("no update available ({})", channel_word(ch));

  std::optional<UpdateInfo> info;
  // Built before the move below empties `found`. When nothing was found, that same move clears an
  // earlier pending release.
  if (*found) info = UpdateInfo::from_release(**found);
  {
    std::lock_guard lock(u.pending_mu);
    u.pending = std::move(*found);
  }
  // Sent after the release is stored and the lock released, so a listener that installs at once
  // finds it.
  if (info && state.notifier) state.notifier->emit("update-available", info->to_json());
  co_return info;
}

Result<UpdateStatus> status(AppState& state) {
  Updates& u = *state.updates;
  UpdateStatus s;
  BC_TRY(s.enabled, enabled_setting(state.db));
  BC_TRY(s.channel, channel(state.db, u.config.current_version));
  BC_TRY(s.last_check, last_check(state.db));
  s.current_version = u.config.current_version;
  s.bundle = bundle_word(u.config.installed.kind);
  s.can_install = can_install(u.config.installed.kind);
  if (auto p = u.pending_update()) s.available = UpdateInfo::from_release(*p);
  return s;
}

asio::awaitable<Result<UpdateStatus>> configure(AppState& state, bool enabled, UpdateChannel ch) {
  Updates& u = *state.updates;
  // The old values are read before they are overwritten, to tell whether anything changed. An
  // unset switch differs from both true and false, so the first choice counts as a change even
  // when it is "off".
  BC_CO_TRY(const auto previous_enabled, enabled_setting(state.db));
  BC_CO_TRY(const auto previous_channel, channel(state.db, u.config.current_version));
  {
    BC_CO_TRY(auto conn, state.db.acquire());
    BC_CO_TRY_VOID(db::users::set_app_setting(*conn, kEnabledKey, enabled ? "true" : "false"));
    BC_CO_TRY_VOID(db::users::set_app_setting(*conn, kChannelKey, channel_word(ch)));
  }
  if (previous_enabled != enabled || previous_channel != ch) {
    log()->info("automatic update checks {} ({})", enabled ? "on" : "off", channel_word(ch));
    // A release found on the old channel must not be installed under the new one, so it is
    // dropped. Deleting the stored time makes loop_should_check treat the new channel as never
    // checked.
    if (previous_channel != ch) {
      {
        std::lock_guard lock(u.pending_mu);
        u.pending.reset();
      }
      BC_CO_TRY(auto conn, state.db.acquire());
      BC_CO_TRY_VOID(conn->run("DELETE FROM app_settings WHERE key = ?", kLastCheckKey));
    }
    // Notified after the delete, so the woken loop sees the time gone and asks at once. If just
    // the switch was turned on and the last check was 3 hours ago, the loop wakes but doesn't ask.
    if (enabled) u.wake.notify();
  }
  co_return status(state);
}

asio::awaitable<Status> install(AppState& state, ChannelPtr progress) {
  Updates& u = *state.updates;
  const UpdaterConfig& config = u.config;
  if (!can_install(config.installed.kind))
    co_return fail(
        AppError::validation("This copy can't update itself. Download the new version from " + std::string(kWebSite)));
  // The download and its verification work on this copy, so a check or channel change that
  // replaces the pending release meanwhile can't mix one release's address with another's
  // signature.
  const auto release = u.pending_update();
  if (!release) co_return fail(AppError::not_found("update"));
  log()->info("downloading update {}", log_text(release->version));

  // Download into an unnamed temporary file, hashing as the bytes arrive; verify at the end.
  auto fetch = [&config, &release, progress]() -> Result<TempFile> {
    BC_TRY(auto key, minisign::parse_public_key_base64(config.public_key));
    const auto dir = config.temp_dir.empty() ? std::filesystem::temp_directory_path() : config.temp_dir;
    BC_TRY(TempFile file, TempFile::create(dir));
    minisign::Verifier verifier;
    std::uint64_t downloaded = 0;
    // Hash and file receive the same bytes in the same order, so what finish verifies is what was
    // written.
    const auto sink = [&](std::span<const std::uint8_t> bytes) -> Status {
      verifier.update(bytes);
      return file.write(bytes);
    };
    const auto on_chunk = [&](std::uint64_t length, std::optional<std::uint64_t> total) {
      downloaded += length;
      json m = json::object();
      m["kind"] = "downloading";
      m["downloaded"] = downloaded;
      m["total"] = total ? json(*total) : json(nullptr);
      send(progress, m);
    };
    BC_TRY_VOID(http::download(release->url, config.max_package, http_options(config), sink, on_chunk));
    // The file leaves the lambda after this passes; on failure it is closed, and the download
    // disappears with it.
    BC_TRY_VOID(verifier.finish(key, release->signature));
    return file;
  };
  auto package = co_await state.runtime->run_blocking(std::move(fetch));
  if (!package) {
    const std::string why = package.error().detail();
    log()->error("update download failed: {}", log_text(why));
    co_return fail(AppError::net("Couldn't download the update: " + why));
  }

  json installing = json::object();
  installing["kind"] = "installing";
  send(progress, installing);
  log()->info("installing update {}", log_text(release->version));
  // Since restart ends the program, open work is settled first: the network stops, the write-ahead
  // log is folded into the database file and the log is flushed. The checkpoint is a best effort,
  // and its failure doesn't stop the install.
  if (state.net) co_await net::stop(*state.net);
  if (auto conn = state.db.acquire()) (void)(*conn)->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  log_flush();

  const std::filesystem::path target = config.installed.program;
  const bool appimage = config.installed.kind == PackageKind::AppImage;
  auto put = [&package, target, appimage]() -> Status {
    if (!appimage) return fail(AppError::io("this kind of package is not installed on Linux"));
    return install_in_place(*package, target);
  };
  auto installed = co_await state.runtime->run_blocking(std::move(put));
  if (!installed) {
    const std::string why = installed.error().detail();
    log()->error("update install failed: {}", log_text(why));
    // The program keeps running after a failed install, so the network comes back; the install
    // error is the one returned.
    if (state.net) (void)co_await net::start(*state.net);
    co_return fail(AppError::validation("Couldn't install the update: " + why));
  }
  if (config.restart) config.restart(target);
  co_return Status{};
}

asio::awaitable<void> update_loop(std::weak_ptr<AppState> weak) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  std::chrono::milliseconds delay{}, period{};
  std::shared_ptr<Updates> updates;
  if (auto s = weak.lock()) {
    // The loop keeps Updates itself but just a weak pointer to the state, so it can read the
    // wake-up and the period while waiting without keeping the application alive.
    updates = s->updates;
    delay = updates->config.loop_delay;
    period = updates->config.loop_period;
  } else {
    co_return;
  }
  std::error_code ec;  // a stopped runtime drops the task; an aborted wait just ends it
  timer.expires_after(delay);
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  for (;;) {
    {
      auto s = weak.lock();
      if (!s) co_return;
      // A failed read of the switch counts as off, while a failed read of the time counts as never
      // checked.
      const auto enabled = enabled_setting(s->db);
      const auto last = last_check(s->db);
      if (loop_should_check(enabled ? *enabled : std::nullopt, last ? *last : std::nullopt, now_ms()))
        (void)co_await check(*s);
    }
    // Until the period passes or a wake-up arrives; the wait is sliced so that it needs no
    // cancellation, and a wake-up given meanwhile stays stored for the next look.
    constexpr std::chrono::milliseconds kSlice{200};
    const auto until = std::chrono::steady_clock::now() + period;
    while (!updates->wake.has_permit() && std::chrono::steady_clock::now() < until) {
      // The last slice is cut to the time left: a period of 500 ms waits 200, 200 and 100.
      timer.expires_after(
          std::min<std::chrono::steady_clock::duration>(kSlice, until - std::chrono::steady_clock::now()));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    // An untaken permit would make the wait above end at once on each round, and the loop would
    // spin. Without a permit this must not wait, or the periodic look would hang until the next
    // wake-up.
    if (updates->wake.has_permit()) co_await updates->wake.wait();  // takes the stored permit
  }
}

}  // namespace bc::updates
