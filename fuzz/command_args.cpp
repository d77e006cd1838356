// The arguments of a command call as the page sends them (a JSON body), read by every getter of
// the argument decoder under every name the body uses and a few it does not. The oracle: a
// refusal is a validation error and never repeats a value it was given (arguments carry
// passwords and keys). String values are swapped for marked stand-ins first, since a getter
// never looks inside a string, so a marker in a refusal is a value repeated.
#include <nlohmann/json.hpp>

#include "commands/table.hpp"
#include "support/check.hpp"

using bc::commands::Args;
using bc::commands::json;

namespace {

constexpr std::string_view kMark = "\x01value-";

std::size_t marked = 0;

void mark_strings(json& v) {
  if (v.is_string()) {
    v = std::string(kMark) + std::to_string(marked++) + "\x01";
  } else if (v.is_structured()) {
    for (auto& e : v) mark_strings(e);
  }
}

// Numbers long enough not to turn up in a refusal's own words by chance.
void long_numbers(const json& v, std::vector<std::string>& out) {
  if (v.is_number()) {
    auto text = v.dump();
    if (text.size() >= 6) out.push_back(std::move(text));
  } else if (v.is_structured()) {
    for (const auto& e : v) long_numbers(e, out);
  }
}

template <class R>
void check(const R& r, const std::vector<std::string>& numbers, const std::string& names) {
  if (r) return;
  const auto& e = r.error();
  FUZZ_CHECK(e.kind() == bc::AppError::Kind::Validation);
  FUZZ_CHECK(e.detail().find(kMark) == std::string::npos);
  for (const auto& n : numbers)
    if (names.find(n) == std::string::npos) FUZZ_CHECK(e.detail().find(n) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json body = json::parse(bc::fuzz::as_text(data, size), nullptr, false);
  if (body.is_discarded()) return 0;
  marked = 0;
  mark_strings(body);
  std::vector<std::string> numbers;
  long_numbers(body, numbers);

  std::vector<std::string> keys = {"name", "id", "cols", "size", "channel", "password"};
  if (body.is_object())
    for (const auto& [k, v] : body.items()) {
      if (k.find(kMark) != std::string::npos) return 0;  // a name is repeated by right: not a marker
      keys.push_back(k);
    }
  std::string names = "command";
  for (const auto& k : keys) names += " " + k;

  for (bool bytes_payload : {false, true}) {
    Args args("command", body, {}, bytes_payload);
    for (const auto& k : keys) {
      check(args.str(k), numbers, names);
      check(args.opt_str(k), numbers, names);
      check(args.str_list(k), numbers, names);
      check(args.opt_str_list(k), numbers, names);
      check(args.boolean(k), numbers, names);
      check(args.opt_boolean(k), numbers, names);
      check(args.integer(k), numbers, names);
      check(args.opt_integer(k), numbers, names);
      check(args.term_size(k), numbers, names);
      check(args.channel(k), numbers, names);
      check(args.value(k), numbers, names);
      auto secret = args.opt_secret(k);
      check(secret, numbers, names);
      // What a secret was taken from is wiped in the call's own copy.
      if (secret && *secret && args.body().is_object()) {
        const auto& left = args.body().at(k).get_ref<const std::string&>();
        FUZZ_CHECK(std::all_of(left.begin(), left.end(), [](char c) { return c == 0; }));
      }
    }
  }
  return 0;
}
