/*
 * Checks JSON text with a single forward cursor and gives up at the first syntax error, building
 * no tree. read_object delivers each top-level member as a decoded name and the raw text of its
 * value, and as_string and as_u32 later convert such raw text. Nested values are checked for
 * syntax but not kept. Repeated names are all delivered, and find_member is where a repeat shows.
 */
#include "util/strict_json.hpp"

#include <cctype>
#include <charconv>

namespace bc::strict_json {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class JsonReader {
public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  // Reads one object: its members with their raw value text. Fails on any syntax error.
  bool object(std::vector<Member>& out, bool whole_text) {
    ws();
    if (!eat('{')) return false;
    ws();
    if (eat('}')) return !whole_text || at_end();
    for (;;) {
      // A comma leads back here and a name must follow, so {"a":1,} is refused.
      ws();
      auto name = string_value();
      if (!name) return false;
      ws();
      if (!eat(':')) return false;
      ws();
      const std::size_t start = i_;
      if (!skip_value(0)) return false;
      // White space was skipped before start and the cursor stops right after the value, so {"a":
      // 12 } gives the raw text 12. Members read before a later error stay in out.
      out.push_back({std::string(name->view()), s_.substr(start, i_ - start)});
      ws();
      if (eat(',')) continue;
      if (eat('}')) break;
      return false;
    }
    return !whole_text || at_end();
  }

  // Decodes a JSON string token at the cursor into wiping storage.
  std::optional<SecretBytes> string_value() {
    if (!eat('"')) return std::nullopt;
    const std::size_t start = i_;
    // Decoded text is never longer than its escaped form.
    std::size_t end = start;
    while (end < s_.size() && s_[end] != '"') end += (s_[end] == '\\') ? 2 : 1;
    // The scan steps over a backslash and its follower together, so an escaped quote does not end
    // the token. A backslash as the last character pushes end past the text, hence >= and not ==.
    if (end >= s_.size()) return std::nullopt;
    SecretBytes out(end - start);
    std::size_t n = 0;
    while (i_ < end) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      // JSON allows control characters in a string only as escapes.
      if (c < 0x20) return std::nullopt;
      if (c != '\\') {
        out.data()[n++] = c;
        ++i_;
        continue;
      }
      ++i_;
      // The scan counted this character with its backslash, so it lies before the closing quote.
      const char e = s_[i_++];
      switch (e) {
        case '"': out.data()[n++] = '"'; break;
        case '\\': out.data()[n++] = '\\'; break;
        case '/': out.data()[n++] = '/'; break;
        case 'b': out.data()[n++] = '\b'; break;
        case 'f': out.data()[n++] = '\f'; break;
        case 'n': out.data()[n++] = '\n'; break;
        case 'r': out.data()[n++] = '\r'; break;
        case 't': out.data()[n++] = '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::nullopt;
          std::uint32_t code = *cp;
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return std::nullopt;
            i_ += 2;
            auto lo = hex4();
            if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return std::nullopt;
            code = 0x10000 + ((code - 0xD800) << 10) + (*lo - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            // A low surrogate with no high one before it stands for no character.
            return std::nullopt;
          }
          // Fits: the escape occupied at least six bytes, UTF-8 needs at most four.
          if (code < 0x80) {
            out.data()[n++] = static_cast<std::uint8_t>(code);
          } else if (code < 0x800) {
            out.data()[n++] = static_cast<std::uint8_t>(0xC0 | (code >> 6));
            out.data()[n++] = static_cast<std::uint8_t>(0x80 | (code & 0x3F));
          } else if (code < 0x10000) {
            out.data()[n++] = static_cast<std::uint8_t>(0xE0 | (code >> 12));
            out.data()[n++] = static_cast<std::uint8_t>(0x80 | ((code >> 6) & 0x3F));
            out.data()[n++] = static_cast<std::uint8_t>(0x80 | (code & 0x3F));
          } else {
            out.data()[n++] = static_cast<std::uint8_t>(0xF0 | (code >> 18));
            out.data()[n++] = static_cast<std::uint8_t>(0x80 | ((code >> 12) & 0x3F));
            out.data()[n++] = static_cast<std::uint8_t>(0x80 | ((code >> 6) & 0x3F));
            out.data()[n++] = static_cast<std::uint8_t>(0x80 | (code & 0x3F));
          }
          break;
        }
        default: return std::nullopt;
      }
    }
    ++i_;  // closing quote
    out.truncate(n);
    return out;
  }

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool at_end() {
    ws();
    return i_ == s_.size();
  }

private:
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  std::optional<std::uint32_t> hex4() {
    if (i_ + 4 > s_.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_digit(s_[i_++]);
      if (d < 0) return std::nullopt;
      v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
  }
  bool literal(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool number() {
    eat('-');
    // After a leading 0 no further digit is taken, so 01 leaves the 1 unread and the caller fails
    // when it looks for a comma or closing bracket.
    if (eat('0')) {
    } else if (i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    } else {
      return false;
    }
    if (eat('.')) {
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    return i_ > start;
  }
  bool skip_value(int depth) {
    // A member's value starts at depth 0 and each container adds one, so a value at depth 33 is
    // refused. This bounds the recursion on deeply nested input.
    if (depth > 32 || i_ >= s_.size()) return false;
    switch (s_[i_]) {
      // The string is decoded in full just to check its escapes, and the wiping buffer is dropped.
      case '"': return string_value().has_value();
      case '{': {
        ++i_;
        ws();
        if (eat('}')) return true;
        for (;;) {
          ws();
          if (!string_value()) return false;
          ws();
          if (!eat(':')) return false;
          ws();
          if (!skip_value(depth + 1)) return false;
          ws();
          if (eat(',')) continue;
          return eat('}');
        }
      }
      case '[': {
        ++i_;
        ws();
        if (eat(']')) return true;
        for (;;) {
          ws();
          if (!skip_value(depth + 1)) return false;
          ws();
          if (eat(',')) continue;
          return eat(']');
        }
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

bool read_object(std::string_view text, std::vector<Member>& out, bool whole_text) {
  JsonReader r(text);
  return r.object(out, whole_text);
}

const Member* find_member(const std::vector<Member>& members, std::string_view name, bool& duplicate) {
  const Member* found = nullptr;
  for (const auto& m : members) {
    if (m.name != name) continue;
    // The flag is only ever set, so the caller must start it at false. With a repeated name the
    // last member is returned, and the pointer holds only as long as the vector is unchanged.
    if (found) duplicate = true;
    found = &m;
  }
  return found;
}

std::optional<SecretBytes> as_string(std::string_view raw) {
  JsonReader r(raw);
  auto v = r.string_value();
  // Text after the closing quote other than white space is refused, as is raw text that does not
  // begin with a quote.
  if (!v || !r.at_end()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> as_u32(std::string_view t) {
  if (t.empty() || !std::isdigit(static_cast<unsigned char>(t[0]))) return std::nullopt;
  // 0 alone passes, but 007 does not.
  if (t.size() > 1 && t[0] == '0') return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Overflow sets ec, as with 4294967296, while a leftover character moves p short of the end, as
  // with 1.0 or 1e3.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace bc::strict_json
