/*
 * Finds out which operating system a connected host runs and remembers it for the connection.
 * detect_os() checks the setting and whether a detection is due, runs the command on the target
 * and passes both output streams, made valid UTF-8, to parse_os_release(). That picks an id from
 * the os-release fields, then from the uname line, then from the error text. The result is stored
 * first and only then emitted as an event; a failure is logged and ends the task early.
 */
#include "ssh/session/detect.hpp"

#include <algorithm>
#include <array>

#include "db/connection_types.hpp"
#include "settings/settings.hpp"
#include "ssh/session/registry.hpp"
#include "util/await_answer.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace bc::ssh::detect {

namespace {

struct Alias {
  std::string_view alias;
  std::string_view id;  // empty: the token is not accepted
};
// Searched before the known ids and compared with a lowercased token, so each alias here must be
// lowercase.
constexpr Alias kAliases[] = {
    {"ol", "oracle"},
    {"amzn", "amazon"},
    {"sles", "suse"},
    {"sled", "suse"},
    {"sle_hpc", "suse"},
    {"sle-micro", "suse"},
    {"mint", "linuxmint"},
    {"popos", "pop"},
    {"redhat", "rhel"},
    {"archarm", "arch"},
    {"opensuse-leap", "opensuse"},
    {"opensuse-microos", "opensuse"},
    {"opensuse-slowroll", "opensuse"},
    {"opensuse-tumbleweed", "opensuse"},
    {"linux", ""},
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(const wire::Bytes& bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char b = bytes[i];
    std::size_t len = b < 0x80                   ? 1
                      : (b >= 0xC2 && b <= 0xDF) ? 2
                      : (b >= 0xE0 && b <= 0xEF) ? 3
                      : (b >= 0xF0 && b <= 0xF4) ? 4
                                                 : 0;
    bool ok = len > 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (bytes[i + k] & 0xC0) == 0x80;
    if (ok && len == 3) {
      unsigned char c = bytes[i + 1];
      // Refuses overlong forms (0xE0 followed by less than 0xA0) and UTF-16 surrogates (0xED
      // followed by 0xA0 or more).
      ok = !(b == 0xE0 && c < 0xA0) && !(b == 0xED && c >= 0xA0);
    }
    if (ok && len == 4) {
      unsigned char c = bytes[i + 1];
      ok = !(b == 0xF0 && c < 0x90) && !(b == 0xF4 && c >= 0x90);
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
      i += len;
    } else {
      // Only one byte is skipped, so decoding resumes at the next: E2 82 41 gives two U+FFFD and
      // then "A".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// The first `n` Unicode scalar values of valid UTF-8.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t count = 0, i = 0;
  for (; i < s.size(); ++i) {
    // Continuation bytes are not counted, and the loop stops at the start of character n + 1, so a
    // multi-byte character is never split.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
  }
  return std::string(s.substr(0, i));
}

// Undoes shell-style quoting: within double quotes a backslash yields the next character, so
// "a\"b" becomes a"b; single quotes are stripped and their content kept as is. A value without a
// matching pair is returned unchanged.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    auto inner = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size()) {
        out += inner[++i];
      } else {
        out += inner[i];
      }
    }
    return out;
  }
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

// The views point into s, which must outlive them.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The server's text in the log's debug form, Some("...") or None: backslashes and controls
// written out (log_text), quotes escaped.
std::string optional_debug(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(\"";
  for (char c : log_text(*v)) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\")";
}

}  // namespace

// The alias table goes first, so "linux" ends as nullopt there without reaching the known ids.
std::optional<std::string> normalize_os_id(std::string_view token) {
  auto t = lower(token);
  for (const auto& a : kAliases)
    if (a.alias == t) return a.id.empty() ? std::nullopt : std::optional<std::string>(std::string(a.id));
  for (auto id : db::connections::kOsIds)
    if (id == t) return std::string(id);
  return std::nullopt;
}

OsInfo parse_os_release(std::string_view out, std::string_view err) {
  std::optional<std::string> uname, id, id_like, name, pretty;
  std::string_view rest = out;
  while (true) {
    auto nl = rest.find('\n');
    auto line = db::text::trim(rest.substr(0, nl));
    if (!line.empty()) {
      auto eq = line.find('=');
      if (eq == std::string_view::npos) {
        // The first line without "=" is taken as the uname output; later ones are ignored.
        if (!uname) uname = std::string(line);
      } else {
        auto key = line.substr(0, eq);
        auto value = unquote(db::text::trim(line.substr(eq + 1)));
        std::optional<std::string>* slot = key == "ID"            ? &id
                                           : key == "ID_LIKE"     ? &id_like
                                           : key == "NAME"        ? &name
                                           : key == "PRETTY_NAME" ? &pretty
                                                                  : nullptr;
        // The first occurrence of a key wins, and other keys have no slot.
        if (slot && !*slot) *slot = std::move(value);
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }

  OsInfo info;
  const auto& chosen = pretty ? pretty : name;
  if (chosen && !chosen->empty()) info.name = first_chars(*chosen, 100);

  // ID is tried before ID_LIKE, and the first token that maps wins: ID=ol gives "oracle" whatever
  // ID_LIKE says.
  for (const auto* list : {&id, &id_like}) {
    if (!*list || info.id) continue;
    for (auto t : tokens(**list)) {
      if (auto n = normalize_os_id(t)) {
        info.id = n;
        break;
      }
    }
  }
  // Reached when neither field gave a known id. A plain "linux" is accepted here, unlike in
  // normalize_os_id(), because nothing more specific was found.
  if (!info.id && uname) {
    auto u = lower(*uname);
    if (u == "darwin")
      info.id = "macos";
    else if (u == "linux" || u == "freebsd" || u == "openbsd" || u == "netbsd")
      info.id = u;
    else if (u.starts_with("mingw") || u.starts_with("msys") || u.starts_with("cygwin"))
      info.id = "windows";
  }
  // The Windows command prompt reports an unknown command as "not recognized as an internal or
  // external command" on the error stream, so an empty standard output is required as well.
  if (!info.id && db::text::trim(out).empty() && err.find("not recognized as") != std::string_view::npos)
    info.id = "windows";
  if (!info.name && info.id == "macos") info.name = "macOS";
  return info;
}

asio::awaitable<void> detect_os(std::string connection_id, std::shared_ptr<SessionShared> shared,
                                std::shared_ptr<TargetHandle> target) {
  auto log = logger("brindlecrest_lib::ssh::detect");
  auto enabled =
      settings::read_bool(shared->db, settings::kOsDetectionKey, settings::Settings::defaults().os_detection);
  if (!enabled) {
    log->warn("could not read settings: {}", enabled.error().display());
    co_return;
  }
  if (!*enabled) co_return;

  // A missing row makes detection due; a set os_override blocks it, and so does a detection less
  // than 24 hours old. The database connection and statement are locals of the lambda, so neither
  // is held across the co_await below.
  auto due = [&]() -> Result<bool> {
    BC_TRY(auto c, shared->db.acquire());
    BC_TRY(auto st,
           c->prepare("SELECT os_override, os_detected_at FROM connection_local_state WHERE connection_id = ?"));
    st.bind_all(connection_id);
    BC_TRY(bool row, st.step());
    if (!row) return true;
    if (!st.is_null(0)) return false;
    if (!st.is_null(1) && now_ms() - st.int64(1) < kRedetectAfterMs) return false;
    return true;
  }();
  if (!due) {
    log->warn("could not read the connection's OS: {}", due.error().display());
    co_return;
  }
  if (!*due) co_return;

  // Runs the command on the target; the caller resumes on its own executor.
  auto exec = [target](std::move_only_function<void(Result<ExecOutput>)> done) {
    target->exec_capture(std::string(kCommand), kOutputCap, kDeadline, std::move(done));
  };
  auto outcome = co_await await_answer<Result<ExecOutput>>(std::move(exec));
  // Nothing is stored on failure, so os_detected_at stays as it was and a later call can try
  // again.
  if (!outcome) {
    log->debug("OS detection failed: {}", log_text(outcome.error().display()));
    co_return;
  }
  auto info = parse_os_release(lossy_utf8(outcome->out), lossy_utf8(outcome->err));
  log->info("ssh: detected OS {} ({})", optional_debug(info.id), optional_debug(info.name));

  // Stored even when no id or name was found: the fresh os_detected_at then holds off another
  // attempt for 24 hours. The update touches only the detection columns, so os_override survives.
  auto stored = [&]() -> Status {
    BC_TRY(auto c, shared->db.acquire());
    return c->run(
        "INSERT INTO connection_local_state (connection_id, os_id, os_name, os_detected_at) VALUES (?, ?, ?, ?)\n"
        "         ON CONFLICT (connection_id) DO UPDATE\n"
        "            SET os_id = excluded.os_id, os_name = excluded.os_name, os_detected_at = excluded.os_detected_at",
        connection_id, info.id, info.name, now_ms());
  }();
  if (!stored) {
    log->warn("could not record the connection's OS: {}", stored.error().display());
    co_return;
  }
  emit(shared->channel, OsDetectedEvent{info.id});
}

}  // namespace bc::ssh::detect
