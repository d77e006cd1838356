/*
 * Converts import candidates to and from JSON and supplies the small text and file helpers that go
 * with them. to_json and read_candidate use the same key names, so what one writes the other can
 * read back, and a key changed in one must change in the other. Failures come back as a message in
 * std::expected or as an empty optional. File content passes through read_text_file, which bounds
 * its size and hands the bytes to lossy_utf8.
 */
#include "import/candidate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "import/text.hpp"
#include "util/json_refusal.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace bc::import {

namespace {

// The pointer refers into obj, so it is valid only while obj lives unchanged. A key that holds
// null still gives a pointer; only an absent key gives nullptr.
const json* member(const json& obj, std::string_view name) {
  auto it = obj.find(std::string(name));
  return it == obj.end() ? nullptr : &*it;
}

// Three outcomes: absent or null gives an empty optional, a string gives its text, and any other
// type gives the error.
std::expected<std::optional<std::string>, std::string> opt_text(const json& obj, std::string_view name) {
  const json* v = member(obj, name);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

}  // namespace

json to_json(const ImportCandidate& c) {
  json forwards = json::array();
  for (const auto& f : c.port_forwards) forwards.push_back(db::connections::to_json(f));
  json j = json::object();
  j["name"] = c.name;
  j["host"] = c.host;
  j["port"] = c.port;
  j["username"] = c.username ? json(*c.username) : json(nullptr);
  j["tags"] = c.tags;
  j["identityFile"] = c.identity_file ? json(*c.identity_file) : json(nullptr);
  j["proxyJump"] = c.proxy_jump ? json(*c.proxy_jump) : json(nullptr);
  j["notes"] = c.notes;
  j["portForwards"] = std::move(forwards);
  j["duplicateOf"] = c.duplicate_of ? json(*c.duplicate_of) : json(nullptr);
  return j;
}

std::expected<ImportCandidate, std::string> read_candidate(const json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct ImportCandidate"));
  ImportCandidate c;
  // Presence of the four fields is checked before the type of any, so {"name": 5} reports the
  // missing host, not the wrong type of name. The dereferences of member() below rely on this
  // loop.
  for (const char* required : {"name", "host", "port", "tags"})
    if (!member(v, required)) return std::unexpected("missing field `" + std::string(required) + "`");
  const json& name = *member(v, "name");
  if (!name.is_string()) return std::unexpected(invalid_type(name, "a string"));
  c.name = name.get<std::string>();
  const json& host = *member(v, "host");
  if (!host.is_string()) return std::unexpected(invalid_type(host, "a string"));
  c.host = host.get<std::string>();
  const json& port = *member(v, "port");
  if (port.is_number_integer()) {
    // is_number_integer also holds for unsigned values. Without this check 9223372036854775808
    // would turn negative in the conversion to int64.
    if (port.is_number_unsigned() && port.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::unexpected(std::string("invalid value: integer out of range for i64"));
    c.port = port.get<std::int64_t>();
  } else {
    return std::unexpected(invalid_type(port, "i64"));
  }
  const json& tags = *member(v, "tags");
  if (!tags.is_array()) return std::unexpected(invalid_type(tags, "a sequence"));
  for (const auto& t : tags) {
    if (!t.is_string()) return std::unexpected(invalid_type(t, "a string"));
    c.tags.push_back(t.get<std::string>());
  }
  auto user = opt_text(v, "username");
  if (!user) return std::unexpected(user.error());
  c.username = std::move(*user);
  auto identity = opt_text(v, "identityFile");
  if (!identity) return std::unexpected(identity.error());
  c.identity_file = std::move(*identity);
  auto jump = opt_text(v, "proxyJump");
  if (!jump) return std::unexpected(jump.error());
  c.proxy_jump = std::move(*jump);
  auto notes = opt_text(v, "notes");
  if (!notes) return std::unexpected(notes.error());
  // An absent or null note becomes empty text, whereas the other optional fields keep the
  // difference between none and empty.
  c.notes = notes->value_or("");
  auto dup = opt_text(v, "duplicateOf");
  if (!dup) return std::unexpected(dup.error());
  c.duplicate_of = std::move(*dup);
  if (const json* fw = member(v, "portForwards"); fw && !fw->is_null()) {
    if (!fw->is_array()) return std::unexpected(invalid_type(*fw, "a sequence"));
    for (const auto& f : *fw) {
      auto pf = db::connections::read_port_forward(f);
      if (!pf) return std::unexpected(pf.error());
      c.port_forwards.push_back(std::move(*pf));
    }
  }
  return c;
}

// Host "Example.COM", port 22 and user "Root" give "example.com|22|root". Without a username the
// key ends in the bar, "example.com|22|", the same as for an empty username.
std::string duplicate_key(std::string_view host, std::int64_t port, const std::optional<std::string>& username) {
  std::string key = unicode_lower(host);
  key += '|';
  key += std::to_string(port);
  key += '|';
  if (username) key += unicode_lower(*username);
  return key;
}

// With home /home/u, "~/keys/a" becomes "/home/u/keys/a". A lone "~" and forms such as "~bob/a"
// come back unchanged, as does any path when home is unknown.
std::string expand_home(std::string_view path, const std::optional<std::filesystem::path>& home) {
  if (!home || path.size() < 2 || path[0] != '~' || (path[1] != '/' && path[1] != '\\')) return std::string(path);
  return (*home / std::filesystem::path(std::string(path.substr(2)))).string();
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The digits are parsed as an unsigned magnitude, since the lowest int64 has no positive
  // counterpart. from_chars takes no sign for an unsigned type, so "+-5" is refused, and the end
  // check refuses "12x".
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // A magnitude of 9223372036854775808 cannot be negated as an int64, so INT64_MIN is returned
    // directly.
    return magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// "[::1]:8080" gives "::1" and 8080, "localhost:80" gives "localhost" and 80, and a bare "8080"
// gives an empty host. Without brackets the last colon separates, so "::1:80" gives "::1" and 80.
// Port 0 is accepted.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  } else {
    port = text;
  }
  if (!port.empty() && port[0] == '+') port.remove_prefix(1);
  if (port.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  return std::pair<std::string, std::uint16_t>(std::string(host), static_cast<std::uint16_t>(value));
}

// Valid input is copied byte for byte; only invalid input is decoded and encoded again, so its
// length may change.
std::string lossy_utf8(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  for (char32_t c : to_u32(bytes)) append_utf8(out, c);
  return out;
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; regular files ignore the flag.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  // The checks run on the open descriptor, not on the path, so they describe the very file that is
  // read.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  const auto too_large = [limit] { return std::unexpected("larger than " + std::to_string(limit) + " bytes"); };
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
  // The file may grow between fstat and read: never read more than the limit plus one byte.
  std::string buf(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit) + 1, '\0');
  std::size_t n = 0;
  for (;;) {
    // The spare byte lets a file of unchanged size reach end of file without growing the buffer:
    // 10 bytes use a buffer of 11, and the second read returns 0. A growing file doubles the
    // buffer up to limit + 1; once that is full, the file is known to be too large.
    if (n == buf.size()) {
      if (buf.size() > limit) break;
      buf.resize(std::min(buf.size() * 2, limit + 1));
    }
    const ssize_t r = ::read(fd.get(), buf.data() + n, buf.size() - n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (r == 0) break;
    n += static_cast<std::size_t>(r);
  }
  // Catches a file that grew past the limit after fstat reported an acceptable size.
  if (n > limit) return too_large();
  buf.resize(n);
  return lossy_utf8(buf);
}

// Compares with fixed ASCII characters, so bytes of multi-byte UTF-8 sequences are never cut. The
// result is a view into the argument's storage and must not outlive it.
std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_unicode(std::string_view s) { return db::text::trim(s); }

}  // namespace bc::import
