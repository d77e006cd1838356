/*
 * Turns pasted text into a checked InviteLink without touching the network or the database.
 * read_invite_link trims the text, separates the prefix from the query, and decodes the query one
 * key=value part at a time. Only then does it check the collected fields as a whole, with the
 * expiry last, so a malformed link is reported as not an invite even when it is also expired.
 */
#include "membership/invite_link.hpp"

#include <charconv>

#include "oplog/op.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace bc::membership {
namespace {

constexpr std::string_view kPrefix = "brindlecrest://invite?";

AppError not_an_invite() { return AppError::validation(std::string(kNotAnInviteText)); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form-style escaping: "+" becomes a space and "%2B" becomes 2*16+11 = 43, a plus sign. A
// cut-off or non-hex escape such as "%4" gives none. UTF-8 is checked on the finished text because
// one character may be spread over several escapes.
std::optional<std::string> decode_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out.push_back(' ');
    } else if (v[i] == '%') {
      const int hi = i + 1 < v.size() ? hex_value(v[i + 1]) : -1;
      const int lo = i + 2 < v.size() ? hex_value(v[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// from_chars takes no leading plus, so one is removed first. The whole text must be a number that
// fits: "12x" and an overflowing value both give none.
std::optional<std::int64_t> read_i64(std::string_view s) {
  if (s.starts_with("+")) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<InviteLink> read_invite_link(std::string_view text, std::int64_t now_ms) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  auto wrapper = [](char c) { return c == '"' || c == '<' || c == '>'; };
  while (!text.empty() && wrapper(text.front())) text.remove_prefix(1);
  while (!text.empty() && wrapper(text.back())) text.remove_suffix(1);

  // Text without a question mark is taken as the bare query.
  std::string_view query = text;
  if (const auto q = text.find('?'); q != std::string_view::npos) {
    if (!equal_ignoring_case(text.substr(0, q + 1), kPrefix)) return fail(not_an_invite());
    query = text.substr(q + 1);
  }
  InviteLink link;
  std::optional<std::string> secret;
  std::size_t start = 0;
  // The bound includes the end, so an empty query or a trailing "&" gives one last empty part,
  // which matches no key and does no harm.
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const auto part = query.substr(start, end - start);
    start = end + 1;
    const auto eq = part.find('=');
    const auto key = part.substr(0, eq);
    // Every value is decoded before its key is looked at, so a bad escape under an unknown key
    // also refuses the link. Unknown keys are otherwise ignored, and the last of a repeated key
    // wins.
    auto value = decode_value(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!value) return fail(not_an_invite());
    if (key == "team")
      link.team_id = std::move(*value);
    else if (key == "id")
      link.invite_id = std::move(*value);
    else if (key == "secret")
      secret = std::move(*value);
    else if (key == "peer")
      link.peer = std::move(*value);
    else if (key == "exp")
      link.expires_at = read_i64(*value);
    if (end == query.size()) break;
  }
  // The secret is later hashed as text (invite_secret_hash), where "AB" and "ab" would differ, so
  // it is brought to lower case here.
  if (secret) {
    for (char& c : *secret)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    link.secret = *secret;
  }
  const auto bytes = hex_decode(link.secret);
  // 16 bytes means 32 hex digits; a link without a secret fails here too, as its text is empty.
  if (!bytes || bytes->size() != 16 || !oplog::team_founder_digest(link.team_id) || link.invite_id.empty() ||
      link.peer.empty())
    return fail(not_an_invite());
  if (link.expires_at && now_ms >= *link.expires_at)
    return fail(AppError::validation("This invite expired. Ask for a new one."));
  return link;
}

}  // namespace bc::membership
