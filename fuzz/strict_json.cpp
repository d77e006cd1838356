// The strict JSON object reader (key file, sealed payloads) against nlohmann's parser on the same
// text: on valid UTF-8 without NUL both must accept or refuse the same documents, name the same
// members in the same order, and decode the same strings and unsigned numbers. The reader's own
// limits (nesting deeper than 32, a BOM) and nlohmann's refusal of numbers beyond a double are
// the only differences allowed.
#include "util/strict_json.hpp"

#include <nlohmann/json.hpp>

#include "support/check.hpp"
#include "util/json_depth.hpp"
#include "util/utf8.hpp"

namespace sj = bc::strict_json;
using ojson = nlohmann::ordered_json;

namespace {

void compare_value(std::string_view raw, const ojson& v) {
  auto s = sj::as_string(raw);
  FUZZ_CHECK(s.has_value() == v.is_string());
  if (s) FUZZ_CHECK(s->view() == v.get_ref<const std::string&>());
  auto u = sj::as_u32(raw);
  const bool plain_u32 = v.is_number_unsigned() && v.get<std::uint64_t>() <= UINT32_MAX && !raw.empty() &&
                         std::all_of(raw.begin(), raw.end(), [](char c) { return c >= '0' && c <= '9'; });
  FUZZ_CHECK(u.has_value() == plain_u32);
  if (u) FUZZ_CHECK(*u == v.get<std::uint64_t>());
  FUZZ_CHECK(sj::is_null(raw) == v.is_null());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = bc::fuzz::as_text(data, size);
  std::vector<sj::Member> members;
  const bool ours = sj::read_object(text, members);
  // The reader must not fail on a prefix and succeed with trailing text allowed, or the reverse.
  std::vector<sj::Member> prefix_members;
  if (ours) FUZZ_CHECK(sj::read_object(text, prefix_members, false));
  for (const auto& m : members) {
    bool dup = false;
    FUZZ_CHECK(sj::find_member(members, m.name, dup) != nullptr);
  }

  if (!bc::valid_utf8(text) || text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) return 0;
  ojson doc;
  try {
    doc = ojson::parse(text);
  } catch (const ojson::out_of_range&) {
    return 0;  // a number beyond a double: nlohmann's limit, not a syntax error
  } catch (const ojson::parse_error&) {
    FUZZ_CHECK(!ours);
    return 0;
  }
  if (!doc.is_object()) {
    FUZZ_CHECK(!ours);
    return 0;
  }
  // The reader refuses values nested more than 32 levels inside a member's value: past 33 levels
  // in all, the two readers may differ.
  if (bc::json_nesting_depth(text, 33) > 33) return 0;
  FUZZ_CHECK(ours);
  // nlohmann keeps the last of duplicate members, in the place of the first.
  std::vector<std::string> names;
  for (const auto& m : members)
    if (std::find(names.begin(), names.end(), m.name) == names.end()) names.push_back(m.name);
  FUZZ_CHECK(names.size() == doc.size());
  std::size_t i = 0;
  for (const auto& [key, value] : doc.items()) {
    FUZZ_CHECK(key == names[i++]);
    bool dup = false;
    const sj::Member* m = sj::find_member(members, key, dup);
    FUZZ_CHECK(m != nullptr);
    compare_value(m->raw, value);
  }
  return 0;
}
