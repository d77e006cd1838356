#pragma once
// Writes JSON text straight into a string, without building a tree first: the long list answers
// (thousands of records) cost a fraction of a tree's allocations this way.
//
// The bytes are those of nlohmann's dump(-1, ' ', false, error_handler_t::replace) of the same
// value: members in the order written, no white space, short escapes for \b \f \n \r \t " and \,
// \u00xx (lower-case hex) for the other control characters, everything else as it is, and text
// that is not UTF-8 handed to nlohmann's own writer, so its replacement of bad bytes is the same.
//
//   std::string out;
//   JsonWriter w(out);
//   w.begin_object().member("id", id).member("port", port).key("tags").begin_array();
//   for (auto& t : tags) w.value(t);
//   w.end_array().end_object();
#include <nlohmann/json.hpp>

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace bc {

class JsonWriter {
public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // A member's name; its value is written next.
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(std::int64_t n);
  JsonWriter& value(std::uint64_t n);
  JsonWriter& value(int n) { return value(static_cast<std::int64_t>(n)); }
  JsonWriter& value(unsigned n) { return value(static_cast<std::uint64_t>(n)); }
  JsonWriter& value(std::uint16_t n) { return value(static_cast<std::uint64_t>(n)); }
  JsonWriter& value(bool b);
  JsonWriter& null();
  // Any other value, written by nlohmann (rare members such as numbers with a fraction).
  JsonWriter& value(const nlohmann::ordered_json& v);
  template <class T>
  JsonWriter& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }

  template <class T>
  JsonWriter& member(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

private:
  // A comma goes before every value or member name that is not the first of its container; a
  // value right after its member name needs none.
  void separate();

  std::string& out_;
  bool need_comma_ = false;
};

// `s` as a JSON string, quotes included, appended to `out` (the writer's string form).
void append_json_string(std::string& out, std::string_view s);

// A list answer as JSON text: an array of the records, each written by the write_json(JsonWriter&,
// const Record&) of its own module.
template <class Records>
std::string json_array_text(const Records& records) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  auto it = std::begin(records);
  const auto end = std::end(records);
  if (it != end) {
    write_json(w, *it++);
    // The records of one list are alike: room for all of them at twice the first one's size is
    // claimed at once. Pages never written are never touched, so claiming too much costs
    // nothing, while growing step by step would copy (and touch) every byte again.
    out.reserve(out.size() * 2 * static_cast<std::size_t>(std::distance(std::begin(records), end)) + 64);
  }
  for (; it != end; ++it) write_json(w, *it);
  w.end_array();
  return out;
}

}  // namespace bc
