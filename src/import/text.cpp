/*
 * Converts between UTF-8 and code points, lower-cases through ICU and matches wildcard patterns.
 * to_u32 and append_utf8 are the base: unicode_lower passes non-ASCII input through both before
 * ICU sees it, and glob_match lower-cases and then decodes both of its arguments. The only state
 * kept between calls is one ICU case map per thread.
 */
#include "import/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace bc::import {

namespace {

struct CaseMapDeleter {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

std::string valid_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : to_u32(s)) append_utf8(out, c);
  return out;
}

}  // namespace

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto n = static_cast<std::int32_t>(utf8.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves i forward by at least one byte and yields a negative value for an ill-formed
    // sequence, so bad input cannot stall the loop.
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  std::uint8_t buf[4];
  std::int32_t len = 0;
  UBool error = false;
  U8_APPEND(buf, len, 4, static_cast<UChar32>(c), error);
  // Surrogates and values above U+10FFFF have no UTF-8 form.
  if (error) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

std::string unicode_lower(std::string_view utf8) {
  bool ascii = true;
  for (unsigned char c : utf8) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(utf8);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  thread_local std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapDeleter>(ucasemap_open("", U_FOLD_CASE_DEFAULT, &err));
  }();
  const std::string src = valid_text(utf8);
  // Without a case map the text comes back well-formed but with its case unchanged.
  if (!map) return src;
  std::string out(src.size() + 16, '\0');
  UErrorCode err = U_ZERO_ERROR;
  std::int32_t len = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<std::int32_t>(out.size()), src.data(),
                                          static_cast<std::int32_t>(src.size()), &err);
  // ICU returns the full length it needs, so one retry is enough; err is cleared first because ICU
  // calls do nothing when handed a failure.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(len), '\0');
    err = U_ZERO_ERROR;
    len = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<std::int32_t>(out.size()), src.data(),
                               static_cast<std::int32_t>(src.size()), &err);
  }
  if (U_FAILURE(err)) return src;
  out.resize(static_cast<std::size_t>(len));
  return out;
}

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool glob_match(std::string_view pattern, std::string_view text) {
  const std::u32string p = to_u32(unicode_lower(pattern));
  const std::u32string t = to_u32(unicode_lower(text));
  std::size_t pi = 0, ti = 0;
  bool have_star = false;
  std::size_t star_p = 0, star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == U'*') {
      have_star = true;
      star_p = pi;
      star_t = ti;
      ++pi;
    } else if (have_star) {
      // Let the star take one more character and retry the rest: "a*b" on "acbb" first fails at
      // "c", then at the end of the pattern with one "b" left, and matches on the last "b".
      ++star_t;
      ti = star_t;
      pi = star_p + 1;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

}  // namespace bc::import
