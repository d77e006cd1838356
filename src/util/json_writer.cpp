/*
 * Appends JSON text to the caller's string as values arrive, with need_comma_ as the state between
 * calls. Opening a container or writing a name clears it, finishing a value or container sets it,
 * and separate() reads it before the next item. Nesting is not recorded, so callers must pair
 * begin and end calls and write a name before a value in an object.
 */
#include "util/json_writer.hpp"

#include <array>
#include <charconv>

#include "util/utf8.hpp"

namespace bc {

namespace {

// The escape of each byte below 0x20 and of the two characters that need one; empty: as it is.
constexpr std::array<std::string_view, 128> kEscapes = [] {
  std::array<std::string_view, 128> e{};
  constexpr std::string_view kControl[32] = {"\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005",
                                             "\\u0006", "\\u0007", "\\b",     "\\t",     "\\n",     "\\u000b",
                                             "\\f",     "\\r",     "\\u000e", "\\u000f", "\\u0010", "\\u0011",
                                             "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
                                             "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d",
                                             "\\u001e", "\\u001f"};
  for (int i = 0; i < 32; ++i) e[i] = kControl[i];
  e['"'] = "\\\"";
  e['\\'] = "\\\\";
  return e;
}();

template <class Int>
void append_integer(std::string& out, Int n) {
  // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so to_chars has room
  // and its error code is not read.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) {
      // The first byte above ASCII decides for the whole string, so pure ASCII text skips the
      // UTF-8 check.
      if (valid_utf8(s)) break;
      // Not UTF-8: nlohmann's writer replaces the bad bytes; its exact output is the contract.
      out +=
          nlohmann::ordered_json(std::string(s)).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      return;
    }
  }
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The range test comes first because kEscapes has only 128 entries. For a"b the quote at i = 1
    // flushes a, appends its escape and sets run to 2; the tail append after the loop then copies
    // b.
    if (c >= 0x80 || kEscapes[c].empty()) continue;
    out.append(s.data() + run, i - run);
    out.append(kEscapes[c]);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void JsonWriter::separate() {
  if (need_comma_) out_.push_back(',');
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  // An empty container also sets the flag, because it is itself a finished value in its parent.
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  separate();
  append_json_string(out_, s);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::int64_t n) {
  separate();
  append_integer(out_, n);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::uint64_t n) {
  separate();
  append_integer(out_, n);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  separate();
  out_.append(b ? "true" : "false");
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_.append("null");
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::ordered_json& v) {
  separate();
  // With the replace handler, dump does not throw on strings that are not UTF-8.
  out_ += v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  need_comma_ = true;
  return *this;
}

}  // namespace bc
