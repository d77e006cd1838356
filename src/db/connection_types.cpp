/*
 * Turns connections, port forwards, tags and smart views from JSON arguments into structs and back
 * into JSON. Reading is driven by tables: a reader hands its field table and a switch over field
 * indexes to one record walker, and the first error text stops the read and becomes the result.
 * Writing exists as a JSON tree, as streamed text and, for connection lists, as a column table, so
 * a member added to one form has to be added to the others in the same place. Decoding checks
 * types and ranges, while rules about meaning, such as a port of 0, are left to the validation
 * step. Stored rows take a separate path that never reports an error and falls back to an empty
 * forward list.
 */
#include "db/connection_types.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <span>
#include <utility>

#include "util/json_refusal.hpp"
#include "util/json_table.hpp"

namespace bc::db {

// ---- text rules -------------------------------------------------------------------------------

namespace text {

// Expects a decoded code point, not a raw byte. 0x85 and 0xA0 also occur as continuation bytes in
// UTF-8, so testing bytes would cut characters in half: "à" is C3 A0 and would lose its second
// byte.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// Lies above anything decode can assemble, since four bytes carry at most 21 bits, so it cannot be
// mistaken for a real character.
constexpr char32_t kBad = 0xFFFFFFFF;

// Decodes the UTF-8 sequence starting at s[i]; a malformed byte decodes as kBad with length 1,
// which no rule treats as white space.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  // Needs i < s.size(). For example E3 80 80 has a three-byte lead with payload 3; adding six bits
  // per continuation byte gives 0xC0 and then 0x3000, the ideographic space.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return {kBad, 1};
  }
  // A sequence cut off by the end of the text counts as malformed; without this test the loop
  // below would read past the view.
  if (i + len > s.size()) return {kBad, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Length 1 makes the caller resume at the very next byte, so a comma that follows a broken
    // lead byte is still seen as a comma.
    if ((b & 0xC0) != 0x80) return {kBad, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

}  // namespace

// Works on whole characters from both ends and returns a view into the caller's text, so the
// result must not outlive it. Text made of white space alone, or empty text, gives an empty view.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [cp, len] = decode(s, begin);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the first byte of the last character.
    std::size_t j = end - 1;
    while (j > begin && end - j < 4 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
    // The character must end exactly at `end`. With a space followed by a stray 0x80, the step
    // back lands on the space, whose length 1 does not reach `end`, so trimming stops and the
    // stray byte is kept.
    auto [cp, len] = decode(s, j);
    if (j + len != end || !is_white_space(cp)) break;
    end = j;
  }
  return s.substr(begin, end - begin);
}

// Advances by the decoded length, so the multi-byte spaces are recognised as well as the ASCII
// ones. Empty text gives false.
bool has_space_comma_colon(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decode(s, i);
    if (cp == ',' || cp == ':' || is_white_space(cp)) return true;
    i += len;
  }
  return false;
}

}  // namespace text

// ---- the record reader ------------------------------------------------------------------------

namespace {

using object_t = json::object_t;

// Strict: numbers, booleans and null are refused instead of being converted to text.
Decoded<std::string> read_string(const json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// Accepts whole numbers from 0 to max. A negative or too large number is reported as an invalid
// value, while anything else, including a float such as 22.0, is an invalid type. `type` is the
// name shown in both messages.
Decoded<std::uint64_t> read_unsigned(const json& v, std::uint64_t max, std::string_view type) {
  // Has to come before the signed branch, because nlohmann's is_number_integer is also true for
  // unsigned values, and reading a value above the int64 maximum as signed would change it.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(fmt::format("invalid value: integer, expected {}", type));
    return n;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // The sign is tested first: cast to unsigned, -1 would become the largest 64-bit value and
    // pass whenever max is that value.
    if (n < 0 || static_cast<std::uint64_t>(n) > max)
      return std::unexpected(fmt::format("invalid value: integer, expected {}", type));
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(invalid_type(v, type));
}

// The parser stores non-negative literals as unsigned, so 5 arrives through the first branch and
// -5 through the second. The range check keeps 9223372036854775808 from wrapping to a negative
// number in the cast.
Decoded<std::int64_t> read_i64(const json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(std::string("invalid value: integer, expected i64"));
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected(invalid_type(v, "i64"));
}

// All or nothing: the first element that is not a string fails the list with that element's
// message. An empty array is valid and gives an empty list; duplicates are kept.
Decoded<std::vector<std::string>> read_string_list(const json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto s = read_string(e);
    if (!s) return std::unexpected(std::move(s).error());
    out.push_back(std::move(*s));
  }
  return out;
}

// One row of a field table. Its position in the table is the index given to visit and also the
// member's place in the array form, so reordering a table changes both the matching switch and the
// accepted input.
struct Field {
  std::string_view name;
  bool required;
};

// Walks a record given as an object (members in input order, unknown ones ignored) or as a
// positional array, calling visit(index, value) for each present member; then reports the
// first required member that was missing. visit returns an error text or nothing.
template <class Visit>
std::optional<std::string> read_record(const json& v, std::string_view struct_name, std::span<const Field> fields,
                                       Visit&& visit) {
  // Order decides which error is reported: a bad value found while walking the members wins over a
  // missing required one. A member that is present but null counts as seen, and it is up to visit
  // whether null is acceptable.
  if (v.is_object()) {
    // Indexed by field position, so a field table may have at most 16 entries.
    std::array<bool, 16> seen{};
    for (const auto& [key, value] : v.items()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == key) {
          if (auto err = visit(i, value)) return err;
          seen[i] = true;
          break;
        }
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i]) return fmt::format("missing field `{}`", fields[i].name);
    return std::nullopt;
  }
  // Elements are read before the length is judged. For a port forward, three elements are enough,
  // since the last two are optional; two elements fail with "invalid length 2" because bindPort at
  // index 2 is required; six fail as too long, unless one of the first five is already wrong.
  if (v.is_array()) {
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < n && i < fields.size(); ++i)
      if (auto err = visit(i, v[i])) return err;
    if (n > fields.size()) return fmt::format("invalid length {}, expected fewer elements in array", n);
    for (std::size_t i = n; i < fields.size(); ++i)
      if (fields[i].required)
        return fmt::format("invalid length {}, expected {} with {} elements", n, struct_name, fields.size());
    return std::nullopt;
  }
  return invalid_type(v, struct_name);
}

// Assigns an optional member: null means absent.
template <class T, class Reader>
std::optional<std::string> assign_opt(std::optional<T>& out, const json& v, Reader&& read) {
  // Null clears the target instead of leaving it, so a null member ends up the same as one that
  // was never given.
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  auto r = read(v);
  if (!r) return std::move(r).error();
  out = std::move(*r);
  return std::nullopt;
}

// For members that cannot be null: null goes to the reader like any other value and is refused
// there by the readers used here. On failure `out` keeps its old value.
template <class T, class Reader>
std::optional<std::string> assign(T& out, const json& v, Reader&& read) {
  auto r = read(v);
  if (!r) return std::move(r).error();
  out = std::move(*r);
  return std::nullopt;
}

// Appends a member without the ordered map's search for an existing key: the callers build
// fresh objects whose keys are distinct by construction.
template <class V>
void put(object_t& o, const char* key, V&& value) {
  // nlohmann's ordered map derives from this vector, which is what allows the append. Nothing
  // checks for duplicates here: passing the same key twice would leave two members with that name
  // in the output.
  static_cast<std::vector<std::pair<const std::string, json>>&>(o).emplace_back(key, json(std::forward<V>(value)));
}

// Keeps the key in the output and gives it null when there is no value, so the set of members does
// not depend on the record.
template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

}  // namespace

// ---- connections ------------------------------------------------------------------------------

namespace connections {

// The names must match those read_kind accepts, since stored forwards are written with one and
// read back with the other. The views point at literals and stay valid. The last return covers a
// value outside the enum.
std::string_view to_string(ForwardKind k) {
  switch (k) {
    case ForwardKind::Local: return "local";
    case ForwardKind::Remote: return "remote";
    case ForwardKind::Dynamic: return "dynamic";
  }
  return "local";
}

namespace {

// Matches exact lower-case names; "Local" is refused. Because a stored forward is read through
// here too, renaming a kind would make stored lists that use the old name read as empty.
Decoded<ForwardKind> read_kind(const json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "enum ForwardKind"));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "local") return ForwardKind::Local;
  if (s == "remote") return ForwardKind::Remote;
  if (s == "dynamic") return ForwardKind::Dynamic;
  return std::unexpected(std::string("unknown variant, expected one of `local`, `remote`, `dynamic`"));
}

// The upper bound makes the narrowing cast lossless. Port 0 is accepted at this stage;
// validate_forward is what refuses it.
Decoded<std::uint16_t> read_u16(const json& v) {
  auto n = read_unsigned(v, 65535, "u16");
  if (!n) return std::unexpected(std::move(n).error());
  return static_cast<std::uint16_t>(*n);
}

// The order is tied to the case numbers in read_port_forward.
constexpr Field kForwardFields[] = {
    {"kind", true}, {"bindHost", false}, {"bindPort", true}, {"destHost", false}, {"destPort", false}};

// The order is tied to the case numbers in read_connection_input. In array form at least three
// elements are needed, because host, the last required field, is at index 2.
constexpr Field kInputFields[] = {{"teamId", false},     {"name", true},      {"host", true},
                                  {"port", false},       {"username", false}, {"credentialId", false},
                                  {"jumpHostId", false}, {"notes", false},    {"portForwards", false},
                                  {"tagIds", false}};

// One unreadable forward fails the whole list. This decodes without validating, so a forward with
// listening port 0 still gets through to validate_input.
Decoded<std::vector<PortForward>> read_forward_list(const json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<PortForward> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto f = read_port_forward(e);
    if (!f) return std::unexpected(std::move(f).error());
    out.push_back(std::move(*f));
  }
  return out;
}

// Compares single bytes, so the bytes of a non-ASCII character are refused. The colon and percent
// sign let through IPv6 forms such as fe80::1%eth0; brackets are absent because check_forward_host
// strips the outer ones first.
bool forward_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == ':' || c == '%' || c == '*';
}

}  // namespace

// Also supplies the stored form through forwards_to_text, so the keys written here must stay
// readable by kForwardFields.
json to_json(const PortForward& f) {
  object_t o;
  o.reserve(5);
  put(o, "kind", to_string(f.kind));
  put(o, "bindHost", f.bind_host);
  put(o, "bindPort", f.bind_port);
  put(o, "destHost", f.dest_host);
  put(o, "destPort", f.dest_port);
  return json(std::move(o));
}

void write_json(JsonWriter& w, const PortForward& f) {
  w.begin_object()
      .member("kind", to_string(f.kind))
      .member("bindHost", f.bind_host)
      .member("bindPort", f.bind_port)
      .member("destHost", f.dest_host)
      .member("destPort", f.dest_port)
      .end_object();
}

// Starts from a default forward, so absent optional members keep an empty host or port 0. Used for
// command arguments and for stored text alike; a stricter rule here would also apply to rows
// already saved.
Decoded<PortForward> read_port_forward(const json& v) {
  PortForward f;
  auto err = read_record(v, "struct PortForward", kForwardFields, [&](std::size_t i, const json& m) {
    switch (i) {
      case 0: return assign(f.kind, m, read_kind);
      case 1: return assign(f.bind_host, m, read_string);
      case 2: return assign(f.bind_port, m, read_u16);
      case 3: return assign(f.dest_host, m, read_string);
      default: return assign(f.dest_port, m, read_u16);
    }
  });
  if (err) return std::unexpected(std::move(*err));
  return f;
}

// An empty list becomes "[]", the text that forwards_from_text recognises without parsing. The
// replace handler substitutes invalid UTF-8, where the default handler would throw from dump.
std::string forwards_to_text(const std::vector<PortForward>& forwards) {
  json arr = json::array();
  for (const auto& f : forwards) arr.push_back(to_json(f));
  return arr.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::vector<PortForward> forwards_from_text(std::string_view stored) {
  if (stored == "[]") return {};
  // With exceptions off, malformed text comes back as a discarded value, which the next line turns
  // into an empty list.
  json v = json::parse(stored, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_array()) return {};
  std::vector<PortForward> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto f = read_port_forward(e);
    if (!f) return {};
    out.push_back(std::move(*f));
  }
  return out;
}

// "[::1]" becomes "::1". An empty host passes and is returned empty, so a caller that needs one
// must test for it, as validate_forward does for the destination. White space left inside the
// brackets, as in "[ ::1]", is refused as a forbidden character.
Result<std::string> check_forward_host(std::string_view host, std::string_view label) {
  std::string_view t = text::trim(host);
  while (!t.empty() && t.front() == '[') t.remove_prefix(1);
  while (!t.empty() && t.back() == ']') t.remove_suffix(1);
  bool ok = t.empty() || t.front() != '-';
  for (char c : t) ok = ok && forward_host_char(c);
  if (!ok) return fail(AppError::validation(fmt::format("Invalid {} \"{}\" in a port forward", label, t)));
  return std::string(t);
}

// Builds a new forward from checked parts instead of editing the input. That is what clears the
// destination of a dynamic forward: the early return leaves its host empty and its port 0,
// whatever the caller sent. An empty listening address is accepted.
Result<PortForward> validate_forward(const PortForward& f) {
  if (f.bind_port == 0) return fail(AppError::validation("Port forwards need a listening port between 1 and 65535"));
  PortForward out;
  out.kind = f.kind;
  out.bind_port = f.bind_port;
  BC_TRY(out.bind_host, check_forward_host(f.bind_host, "listening address"));
  if (f.kind == ForwardKind::Dynamic) return out;  // no fixed destination
  BC_TRY(out.dest_host, check_forward_host(f.dest_host, "destination host"));
  if (out.dest_host.empty() || f.dest_port == 0)
    return fail(AppError::validation("Port forwards need a destination host and port"));
  out.dest_port = f.dest_port;
  return out;
}

// Only name and host must be present, and they may still be blank here; validate_input settles
// that. An absent notes member reads as empty text, and absent or null optional members stay
// unset, which lets an update tell "not given" from an empty list.
Decoded<ConnectionInput> read_connection_input(const json& v) {
  ConnectionInput in;
  auto err = read_record(v, "struct ConnectionInput", kInputFields,
                         [&](std::size_t i, const json& m) -> std::optional<std::string> {
                           switch (i) {
                             case 0: return assign_opt(in.team_id, m, read_string);
                             case 1: return assign(in.name, m, read_string);
                             case 2: return assign(in.host, m, read_string);
                             case 3:
                               // The full 64-bit range is accepted on purpose of the split between
                               // decoding and validation: 70000 decodes and is then refused by
                               // validate_input with its own port message, while -1 already fails
                               // here.
                               return assign_opt(in.port, m, [](const json& x) {
                                 return read_unsigned(x, std::numeric_limits<std::uint64_t>::max(), "u64");
                               });
                             case 4: return assign_opt(in.username, m, read_string);
                             case 5: return assign_opt(in.credential_id, m, read_string);
                             case 6: return assign_opt(in.jump_host_id, m, read_string);
                             case 7: return assign(in.notes, m, read_string);  // null is refused
                             case 8: return assign_opt(in.port_forwards, m, read_forward_list);
                             default: return assign_opt(in.tag_ids, m, read_string_list);
                           }
                         });
  if (err) return std::unexpected(std::move(*err));
  return in;
}

// Leaves the required texts and tag ids of `c` moved from, so the record must not be used
// afterwards. The optional texts pass through opt, which takes a const reference and copies them.
// The reserve matches the 19 members below.
json to_json(Connection&& c) {
  object_t o;
  o.reserve(19);
  put(o, "id", std::move(c.id));
  put(o, "teamId", std::move(c.team_id));
  put(o, "name", std::move(c.name));
  put(o, "host", std::move(c.host));
  put(o, "port", c.port);
  put(o, "username", opt(c.username));
  put(o, "credentialId", opt(c.credential_id));
  put(o, "jumpHostId", opt(c.jump_host_id));
  put(o, "notes", std::move(c.notes));
  json forwards = json::array();
  for (const auto& f : c.port_forwards) forwards.push_back(to_json(f));
  put(o, "portForwards", std::move(forwards));
  json tag_ids = json::array();
  // Working on the underlying array allows the reserve and lets the id strings be moved in one by
  // one.
  auto& ids = tag_ids.get_ref<json::array_t&>();
  ids.reserve(c.tag_ids.size());
  for (auto& id : c.tag_ids) ids.emplace_back(std::move(id));
  put(o, "tagIds", std::move(tag_ids));
  put(o, "isFavorite", c.is_favorite);
  put(o, "lastConnectedAt", opt(c.last_connected_at));
  put(o, "connectCount", c.connect_count);
  put(o, "osId", opt(c.os_id));
  put(o, "osName", opt(c.os_name));
  put(o, "osOverride", opt(c.os_override));
  put(o, "createdAt", c.created_at);
  put(o, "updatedAt", c.updated_at);
  return json(std::move(o));
}

// Copies the record and hands the copy to the moving overload, which keeps a single list of
// members for both.
json to_json(const Connection& c) {
  Connection copy = c;
  return to_json(std::move(copy));
}

// Streams straight to the writer without building a tree. Keys and their order have to follow
// to_json.
void write_json(JsonWriter& w, const Connection& c) {
  w.begin_object()
      .member("id", c.id)
      .member("teamId", c.team_id)
      .member("name", c.name)
      .member("host", c.host)
      .member("port", c.port)
      .member("username", c.username)
      .member("credentialId", c.credential_id)
      .member("jumpHostId", c.jump_host_id)
      .member("notes", c.notes);
  w.key("portForwards").begin_array();
  for (const auto& f : c.port_forwards) write_json(w, f);
  w.end_array();
  w.key("tagIds").begin_array();
  for (const auto& id : c.tag_ids) w.value(id);
  w.end_array();
  w.member("isFavorite", c.is_favorite)
      .member("lastConnectedAt", c.last_connected_at)
      .member("connectCount", c.connect_count)
      .member("osId", c.os_id)
      .member("osName", c.os_name)
      .member("osOverride", c.os_override)
      .member("createdAt", c.created_at)
      .member("updatedAt", c.updated_at)
      .end_object();
}

std::string table_text(std::span<const Connection> list) {
  std::string out;
  // An estimate of 160 bytes per record plus a fixed part, for example 1,600,512 bytes for 10,000
  // connections. It saves regrowth while writing; longer output still fits, since the string grows
  // as needed.
  out.reserve(list.size() * 160 + 512);
  using W = JsonWriter;
  using C = Connection;
  JsonTableWriter t(out, list.size());
  t.values("id", list, [](W& w, const C& c) { w.value(c.id); })
      .shared("teamId", list, [](W& w, const C& c) { w.value(c.team_id); })
      .values("name", list, [](W& w, const C& c) { w.value(c.name); })
      .values("host", list, [](W& w, const C& c) { w.value(c.host); })
      .shared("port", list, [](W& w, const C& c) { w.value(c.port); })
      .shared("username", list, [](W& w, const C& c) { w.value(c.username); })
      .shared("credentialId", list, [](W& w, const C& c) { w.value(c.credential_id); })
      .shared("jumpHostId", list, [](W& w, const C& c) { w.value(c.jump_host_id); })
      .values("notes", list, [](W& w, const C& c) { w.value(c.notes); })
      .values("portForwards", list,
              [](W& w, const C& c) {
                w.begin_array();
                for (const auto& f : c.port_forwards) write_json(w, f);
                w.end_array();
              })
      .shared_lists("tagIds", list, [](const C& c) -> const std::vector<std::string>& { return c.tag_ids; })
      .shared("isFavorite", list, [](W& w, const C& c) { w.value(c.is_favorite); })
      .values("lastConnectedAt", list, [](W& w, const C& c) { w.value(c.last_connected_at); })
      .values("connectCount", list, [](W& w, const C& c) { w.value(c.connect_count); })
      .shared("osId", list, [](W& w, const C& c) { w.value(c.os_id); })
      .shared("osName", list, [](W& w, const C& c) { w.value(c.os_name); })
      .shared("osOverride", list, [](W& w, const C& c) { w.value(c.os_override); })
      .values("createdAt", list, [](W& w, const C& c) { w.value(c.created_at); })
      .values("updatedAt", list, [](W& w, const C& c) { w.value(c.updated_at); })
      .finish();
  return out;
}

// Takes the row by value so that its texts can be moved into the record.
Connection connection_from_row(ConnectionRow row) {
  Connection c;
  c.id = std::move(row.id);
  c.team_id = std::move(row.team_id);
  c.name = std::move(row.name);
  c.host = std::move(row.host);
  c.port = row.port;
  c.username = std::move(row.username);
  c.credential_id = std::move(row.credential_id);
  c.jump_host_id = std::move(row.jump_host_id);
  c.notes = std::move(row.notes);
  c.port_forwards = forwards_from_text(row.port_forwards);
  // No text means no tags, and the list stays empty. The list query also selects NULL here and
  // fills the ids in later.
  if (row.tag_ids) {
    std::string_view rest = *row.tag_ids;
    for (;;) {
      const auto comma = rest.find(',');
      // For "a,b" the first pass takes "a" and drops it with its comma; the second finds no comma,
      // so substr takes the remaining "b" and the loop ends. Ids therefore must not contain a
      // comma.
      c.tag_ids.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  c.is_favorite = row.is_favorite;
  c.last_connected_at = row.last_connected_at;
  c.connect_count = row.connect_count;
  c.os_id = std::move(row.os_id);
  c.os_name = std::move(row.os_name);
  c.os_override = std::move(row.os_override);
  c.created_at = row.created_at;
  c.updated_at = row.updated_at;
  return c;
}

}  // namespace connections

// ---- tags ---------------------------------------------------------------------------------------

namespace tags {

namespace {
// The order is tied to the case numbers in read_tag_input; value is the one required member.
constexpr Field kTagFields[] = {{"teamId", false}, {"key", false}, {"value", true}, {"color", false}};
}

json to_json(const Tag& t) {
  object_t o;
  o.reserve(5);
  put(o, "id", t.id);
  put(o, "teamId", t.team_id);
  put(o, "key", t.key);
  put(o, "value", t.value);
  put(o, "color", opt(t.color));
  return json(std::move(o));
}

void write_json(JsonWriter& w, const Tag& t) {
  w.begin_object()
      .member("id", t.id)
      .member("teamId", t.team_id)
      .member("key", t.key)
      .member("value", t.value)
      .member("color", t.color)
      .end_object();
}

Decoded<TagInput> read_tag_input(const json& v) {
  TagInput in;
  auto err =
      read_record(v, "struct TagInput", kTagFields, [&](std::size_t i, const json& m) -> std::optional<std::string> {
        switch (i) {
          case 0: return assign_opt(in.team_id, m, read_string);
          case 1: {
            // Goes through an optional so that a null key reads as an empty one, the same as a key
            // left out, which marks a plain tag. On a wrong type the key is set to empty too, but
            // the returned error discards the whole input.
            std::optional<std::string> key;
            auto e = assign_opt(key, m, read_string);
            in.key = key.value_or("");
            return e;
          }
          case 2: return assign(in.value, m, read_string);
          default: return assign_opt(in.color, m, read_string);
        }
      });
  if (err) return std::unexpected(std::move(*err));
  return in;
}

// ("env", "prod") gives "env:prod" and ("", "prod") gives "prod", without a leading colon.
std::string label(std::string_view key, std::string_view value) {
  if (key.empty()) return std::string(value);
  std::string out;
  out.reserve(key.size() + 1 + value.size());
  out.append(key).append(":").append(value);
  return out;
}

}  // namespace tags

// ---- smart views --------------------------------------------------------------------------------

namespace smart_views {

namespace {
// The order is tied to the case numbers in read_smart_view_input. Name and query must be present
// but may be empty here.
constexpr Field kViewFields[] = {{"name", true}, {"query", true}, {"position", false}};
}

json to_json(const SmartView& v) {
  object_t o;
  o.reserve(4);
  put(o, "id", v.id);
  put(o, "name", v.name);
  put(o, "query", v.query);
  put(o, "position", v.position);
  return json(std::move(o));
}

void write_json(JsonWriter& w, const SmartView& v) {
  w.begin_object()
      .member("id", v.id)
      .member("name", v.name)
      .member("query", v.query)
      .member("position", v.position)
      .end_object();
}

// A position left out or given as null stays unset, so the caller can tell it from an explicit 0.
// Negative positions are accepted.
Decoded<SmartViewInput> read_smart_view_input(const json& v) {
  SmartViewInput in;
  auto err = read_record(v, "struct SmartViewInput", kViewFields,
                         [&](std::size_t i, const json& m) -> std::optional<std::string> {
                           switch (i) {
                             case 0: return assign(in.name, m, read_string);
                             case 1: return assign(in.query, m, read_string);
                             default: return assign_opt(in.position, m, read_i64);
                           }
                         });
  if (err) return std::unexpected(std::move(*err));
  return in;
}

}  // namespace smart_views

// ---- copy ---------------------------------------------------------------------------------------

namespace copy {

json to_json(const CopyResult& r) {
  object_t o;
  o.reserve(3);
  put(o, "connections", r.connections);
  put(o, "credentials", r.credentials);
  put(o, "tags", r.tags);
  return json(std::move(o));
}

}  // namespace copy

}  // namespace bc::db
