// Argument decoding for the command bridge. Refusals name the command, the key and what was wrong;
// they never repeat the value itself (it may be a password or a private key).
#include <fmt/format.h>

#include "commands/table.hpp"
#include "util/json_refusal.hpp"

namespace bc::commands {
namespace {

// A JSON number that holds an integral value, or none.
std::optional<std::int64_t> as_i64(const json& v, bool* out_of_range) {
  *out_of_range = false;
  // The JSON library calls an unsigned number an integer too, and its parser stores 5 as unsigned
  // and -5 as signed. This test therefore takes only the signed kind, which always fits.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Checked before the cast, which would turn a larger value negative: 9223372036854775807
    // passes, 9223372036854775808 sets the flag.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) {
      *out_of_range = true;
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  // Fractions, 3.0 included, and non-numbers end here with the flag still false, which lets
  // integer_of tell a wrong type from a wrong range.
  return std::nullopt;
}

// The errors made here name neither key nor command; term_size takes their detail text and wraps
// it with both.
Result<std::uint32_t> as_u32(const json& v) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    // The number is read in the kind it is stored in, so -1 is refused instead of wrapping to a
    // huge unsigned value. 4294967295 is the largest accepted; 0 passes.
    if (v.is_number_unsigned() ? v.get<std::uint64_t>() > UINT32_MAX
                               : (v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > INT64_C(0xFFFFFFFF)))
      return fail(AppError::validation("invalid value: integer, expected u32"));
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  return fail(AppError::validation(invalid_type(v, "u32")));
}

}  // namespace

Args::Args(std::string command, json body, ChannelResolver resolver, bool bytes_payload, bool table_answers)
    : command_(std::move(command)),
      body_(std::move(body)),
      resolver_(std::move(resolver)),
      bytes_payload_(bytes_payload),
      table_answers_(table_answers) {}

AppError Args::invalid(std::string_view key, std::string_view message) const {
  return AppError::validation(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message));
}

// Gives a pointer into body_, not a copy, so it must not outlive this Args. With `required` true a
// success is never nullptr, which is why the required readers use it unchecked; with false,
// nullptr stands for both an absent key and an explicit null.
Result<const json*> Args::find(std::string_view key, bool required) const {
  // Comes before the `required` test, so even an optional key is refused when the call carried
  // bytes.
  if (bytes_payload_)
    return fail(AppError::validation(
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  // A body that is not an object counts as having no keys: optional ones read as absent, required
  // ones as missing.
  if (body_.is_object()) {
    auto it = body_.find(key);
    if (it != body_.end()) {
      if (!it->is_null() || required) return &*it;  // a required key given as null is a wrong type
      return nullptr;
    }
  }
  if (required) return fail(AppError::validation(fmt::format("command {} missing required key {}", command_, key)));
  return nullptr;
}

Result<std::string> Args::str(std::string_view key) const {
  BC_TRY(const json* v, find(key, true));
  if (!v->is_string()) return fail(invalid(key, invalid_type(*v, "a string")));
  return v->get<std::string>();
}

// An empty string is a present value and stays distinct from an absent or null key.
Result<std::optional<std::string>> Args::opt_str(std::string_view key) const {
  BC_TRY(const json* v, find(key, false));
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return fail(invalid(key, invalid_type(*v, "a string")));
  return std::optional<std::string>(v->get<std::string>());
}

// Reading a secret changes the arguments: its text in body_ is overwritten, so a key can be read
// this way only once. That is possible in a const method because body_ is mutable.
Result<std::optional<SecretString>> Args::opt_secret(std::string_view key) const {
  BC_TRY(const json* v, find(key, false));
  if (!v) return std::optional<SecretString>();
  if (!v->is_string()) return fail(invalid(key, invalid_type(*v, "a string")));
  // Looked up again because find gives a pointer to const, and the wipe needs the stored string
  // itself.
  auto& text = body_.find(key)->get_ref<std::string&>();
  auto secret = SecretString::from(text);
  // Must follow the building of the SecretString, which reads these bytes; without it the plain
  // text would stay in body_ for as long as the Args lives.
  sodium_memzero(text.data(), text.size());
  return std::optional<SecretString>(std::move(secret));
}

namespace {
// All or nothing: one element that is not a string refuses the whole list. Order and duplicates
// are kept, and an empty array gives an empty list.
Result<std::vector<std::string>> string_list(const Args& a, std::string_view key, const json& v) {
  if (!v.is_array()) return fail(a.invalid(key, invalid_type(v, "a sequence")));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return fail(a.invalid(key, invalid_type(e, "a string")));
    out.push_back(e.get<std::string>());
  }
  return out;
}
}  // namespace

Result<std::vector<std::string>> Args::str_list(std::string_view key) const {
  BC_TRY(const json* v, find(key, true));
  return string_list(*this, key, *v);
}

// Absent and `[]` differ: the first gives no list, the second an empty one. list_connections
// chooses its query by that difference.
Result<std::optional<std::vector<std::string>>> Args::opt_str_list(std::string_view key) const {
  BC_TRY(const json* v, find(key, false));
  if (!v) return std::optional<std::vector<std::string>>();
  BC_TRY(auto list, string_list(*this, key, *v));
  return std::optional<std::vector<std::string>>(std::move(list));
}

// Only JSON true and false pass; 0, 1 and "true" are refused as a wrong type.
Result<bool> Args::boolean(std::string_view key) const {
  BC_TRY(const json* v, find(key, true));
  if (!v->is_boolean()) return fail(invalid(key, invalid_type(*v, "a boolean")));
  return v->get<bool>();
}

Result<std::optional<bool>> Args::opt_boolean(std::string_view key) const {
  BC_TRY(const json* v, find(key, false));
  if (!v) return std::optional<bool>();
  if (!v->is_boolean()) return fail(invalid(key, invalid_type(*v, "a boolean")));
  return std::optional<bool>(v->get<bool>());
}

namespace {
Result<std::int64_t> integer_of(const Args& a, std::string_view key, const json& v) {
  bool out_of_range = false;
  auto i = as_i64(v, &out_of_range);
  // Tested before `i`, since as_i64 returns none in both failing cases and a number that is too
  // large would otherwise be reported as a wrong type.
  if (out_of_range) return fail(a.invalid(key, "invalid value: integer, expected i64"));
  if (!i) return fail(a.invalid(key, invalid_type(v, "i64")));
  return *i;
}
}  // namespace

Result<std::int64_t> Args::integer(std::string_view key) const {
  BC_TRY(const json* v, find(key, true));
  return integer_of(*this, key, *v);
}

Result<std::optional<std::int64_t>> Args::opt_integer(std::string_view key) const {
  BC_TRY(const json* v, find(key, false));
  if (!v) return std::optional<std::int64_t>();
  BC_TRY(auto i, integer_of(*this, key, *v));
  return std::optional<std::int64_t>(i);
}

Result<ssh::TermSize> Args::term_size(std::string_view key) const {
  BC_TRY(const json* v, find(key, true));
  ssh::TermSize size;
  // Writes the member only once its number has passed as_u32, and puts the key and command around
  // that function's error.
  auto member = [&](const json& m, std::uint32_t& out) -> Status {
    auto r = as_u32(m);
    if (!r) return fail(invalid(key, r.error().detail()));
    out = *r;
    return {};
  };
  if (v->is_array()) {
    // Positional form [cols, rows].
    if (v->size() != 2)
      return fail(invalid(key, fmt::format("invalid length {}, expected struct TermSize with 2 elements", v->size())));
    // Order matters in this form: [80, 24] means 80 columns and 24 rows.
    BC_TRY_VOID(member((*v)[0], size.cols));
    BC_TRY_VOID(member((*v)[1], size.rows));
    return size;
  }
  if (!v->is_object()) return fail(invalid(key, invalid_type(*v, "struct TermSize")));
  // Other members of the object are ignored. When both are missing, the refusal names `cols`, as
  // it is looked for first.
  for (const char* name : {"cols", "rows"}) {
    auto it = v->find(name);
    if (it == v->end()) return fail(invalid(key, fmt::format("missing field `{}`", name)));
    BC_TRY_VOID(member(*it, std::string_view(name) == "cols" ? size.cols : size.rows));
  }
  return size;
}

Result<ChannelPtr> Args::channel(std::string_view key) const {
  BC_TRY(const json* v, find(key, true));
  // Without a resolver every reference is refused, with the same error as one the resolver does
  // not know.
  ChannelPtr ch = resolver_ ? resolver_(*v) : nullptr;
  if (!ch) return fail(invalid(key, invalid_type(*v, "a channel reference")));
  return ch;
}

// Returns a copy of the JSON with no type check. An explicit null therefore comes back as a
// successful null value, and judging it is left to the reader the caller passes it to.
Result<json> Args::value(std::string_view key) const {
  BC_TRY(const json* v, find(key, true));
  return *v;
}

}  // namespace bc::commands
