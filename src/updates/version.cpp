/*
 * Turns version text into a Version and ranks two of them. The parser peels text off from the
 * right: the build part, then the pre-release, and what is left must be exactly three numbers. The
 * comparison relies on what parsing enforced, above all that numeric identifiers carry no leading
 * zeros.
 */
#include "updates/version.hpp"

#include <algorithm>
#include <charconv>

namespace bc::updates {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// "0" passes but "01" does not, and a number too large for 64 bits gives no value instead of
// wrapping.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty pieces, so "1..2" gives "1", "" and "2" and the callers can refuse it; even empty
// text yields one piece. The pieces are views into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool valid_identifiers(const std::vector<std::string_view>& ids, bool numeric_rule) {
  for (auto id : ids) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return false;
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionText) return std::nullopt;
  // The build part goes first because it may hold a '-' itself: in "1.0.0+a-b" that dash must not
  // start a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(split(text.substr(plus + 1), '.'), false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    // Without this, "1.0.0-" would pass as the release 1.0.0, since an empty `pre` means none
    // below.
    if (pre.empty()) return std::nullopt;
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  Version v;
  const auto ma = number(core[0]), mi = number(core[1]), pa = number(core[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  if (!pre.empty()) {
    const auto ids = split(pre, '.');
    if (!valid_identifiers(ids, true)) return std::nullopt;
    for (auto id : ids) v.pre.emplace_back(id);
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // The sizes are swapped on purpose: 1.0.0 against 1.0.0-rc.1 is 2 <=> 0, so greater.
  if (a.pre.empty() || b.pre.empty()) return b.pre.size() <=> a.pre.size();  // release above pre-release
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    // Length first, then text, gives numeric order without converting, so identifiers of any
    // length work: "9" is below "10" because 1 < 2.
    if (xn && yn)
      c = x.size() != y.size() ? x.size() <=> y.size() : x.compare(y) <=> 0;  // no leading zeros
    else if (xn != yn)
      c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    else
      c = x.compare(y) <=> 0;
    if (c != 0) return c;
  }
  // With all shared identifiers equal the longer list wins: rc is below rc.1.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace bc::updates
