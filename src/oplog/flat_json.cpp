/*
 * Walks JSON text once from left to right with a cursor, checking the grammar and cutting out
 * views instead of building a document. parse_object handles the outer braces itself and decodes
 * each key, while nested values are only validated by the recursive value(), and the span the
 * cursor crossed becomes the member's text. A failed step returns false up the call chain and ends
 * the parse. The views point into the caller's text, which must outlive them.
 */
#include "oplog/flat_json.hpp"

#include <cstdint>

namespace bc::oplog::flat {
namespace {

// Bounds the recursion of value(), so deeply nested input is refused instead of exhausting the
// stack.
constexpr int kMaxDepth = 512;

// The cursor p_ never passes the end of t_ and isn't rewound after a failure, so a reader that has
// returned false from a token method must be dropped.
class Reader {
public:
  explicit Reader(std::string_view t) : t_(t) {}

  void ws() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }
  bool at_end() const { return p_ == t_.size(); }
  std::size_t pos() const { return p_; }
  std::string_view slice(std::size_t from) const { return t_.substr(from, p_ - from); }
  bool eat(char c) {
    if (p_ < t_.size() && t_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // The '\0' at the end of the text starts no value, so value() falls through to number(), which
  // fails.
  char peek() const { return p_ < t_.size() ? t_[p_] : '\0'; }

  // A string token; when `out` is given, its decoded contents.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    while (p_ < t_.size()) {
      // Unsigned, because bytes from 0x80 up would be negative in a signed char and fail the
      // control character test below.
      const auto c = static_cast<unsigned char>(t_[p_]);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++p_ >= t_.size()) return false;
        const char e = t_[p_++];
        switch (e) {
          case '"': put(out, '"'); break;
          case '\\': put(out, '\\'); break;
          case '/': put(out, '/'); break;
          case 'b': put(out, '\b'); break;
          case 'f': put(out, '\f'); break;
          case 'n': put(out, '\n'); break;
          case 'r': put(out, '\r'); break;
          case 't': put(out, '\t'); break;
          case 'u': {
            std::uint32_t cp = 0;
            if (!hex4(cp)) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              std::uint32_t lo = 0;
              if (!eat('\\') || !eat('u') || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return false;
            }
            if (out) utf8(*out, cp);
            break;
          }
          default: return false;
        }
        continue;
      }
      const std::size_t n = utf8_len(c);
      // The length test must come before utf8_ok, which reads n bytes without a bounds check.
      if (n == 0 || p_ + n > t_.size() || !utf8_ok(n)) return false;
      if (out) out->append(t_.data() + p_, n);
      p_ += n;
    }
    return false;
  }

  bool number() {
    eat('-');
    // A leading zero ends the integer part: for 01 the cursor stops before the 1, and the caller
    // fails on it because it expects a separator or the end.
    if (eat('0')) {
    } else if (digit()) {
      while (digit()) {
      }
    } else {
      return false;
    }
    if (eat('.')) {
      if (!digit()) return false;
      while (digit()) {
      }
    }
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      if (!eat('+')) eat('-');
      if (!digit()) return false;
      while (digit()) {
      }
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (t_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Expects the cursor on the value's first character and leaves it right after the last, so a
  // slice taken around the call has no surrounding white space.
  bool value(int depth) {
    if (depth > kMaxDepth) return false;
    switch (peek()) {
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '[': {
        ++p_;
        ws();
        // Empty arrays are accepted only here; after a comma the loop demands another value, so
        // [1,] fails.
        if (eat(']')) return true;
        for (;;) {
          ws();
          if (!value(depth + 1)) return false;
          ws();
          if (eat(']')) return true;
          if (!eat(',')) return false;
        }
      }
      case '{': {
        ++p_;
        ws();
        if (eat('}')) return true;
        for (;;) {
          ws();
          if (!string(nullptr)) return false;
          ws();
          if (!eat(':')) return false;
          ws();
          if (!value(depth + 1)) return false;
          ws();
          if (eat('}')) return true;
          if (!eat(',')) return false;
        }
      }
      default: return number();
    }
  }

private:
  // A null out means the string is checked without being decoded, as value() does.
  static void put(std::string* out, char c) {
    if (out) out->push_back(c);
  }
  bool digit() {
    if (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') {
      ++p_;
      return true;
    }
    return false;
  }
  bool hex4(std::uint32_t& v) {
    if (p_ + 4 > t_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = t_[p_++];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return false;
      v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    return true;
  }
  // Sequence length from the lead byte, 0 if it can't start one: C0 and C1 would be overlong, F5
  // and above lie past U+10FFFF.
  static std::size_t utf8_len(unsigned char c) {
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 0;
  }
  // Continuation bytes, and no overlong, surrogate or out-of-range forms.
  bool utf8_ok(std::size_t n) const {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(t_[p_ + i]); };
    for (std::size_t i = 1; i < n; ++i)
      if ((b(i) & 0xC0) != 0x80) return false;
    // Only the second byte needs a narrower range: after E0 a lower one would encode less than
    // U+0800, after ED a higher one would give a surrogate.
    if (n == 3) {
      if (b(0) == 0xE0 && b(1) < 0xA0) return false;
      if (b(0) == 0xED && b(1) > 0x9F) return false;
    } else if (n == 4) {
      if (b(0) == 0xF0 && b(1) < 0x90) return false;
      if (b(0) == 0xF4 && b(1) > 0x8F) return false;
    }
    return true;
  }
  // Encodes a code point from an escape; string() has already excluded lone surrogates. For
  // example, 0xE9 becomes C3 A9.
  static void utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

}  // namespace

std::optional<std::vector<Member>> parse_object(std::string_view text) {
  Reader r(text);
  r.ws();
  if (!r.eat('{')) return std::nullopt;
  std::vector<Member> out;
  r.ws();
  if (!r.eat('}')) {
    for (;;) {
      r.ws();
      Member m;
      const auto key_start = r.pos();
      if (!r.string(&m.key)) return std::nullopt;
      m.raw_key = r.slice(key_start);
      r.ws();
      if (!r.eat(':')) return std::nullopt;
      r.ws();
      const auto value_start = r.pos();
      // Starts at 1 because the enclosing object is level 0, which gives the same nesting limit as
      // valid_value.
      if (!r.value(1)) return std::nullopt;
      m.raw = r.slice(value_start);
      out.push_back(std::move(m));
      r.ws();
      if (r.eat('}')) break;
      if (!r.eat(',')) return std::nullopt;
    }
  }
  r.ws();
  if (!r.at_end()) return std::nullopt;
  return out;
}

bool valid_value(std::string_view text) {
  Reader r(text);
  r.ws();
  if (!r.value(0)) return false;
  r.ws();
  return r.at_end();
}

}  // namespace bc::oplog::flat
