#pragma once
// How deeply the arrays and objects of a JSON text nest, read before the text is parsed so that a
// hostile document cannot drive a recursive parser deep.
#include <cstddef>
#include <string_view>

namespace bc {

// The deepest nesting of brackets outside strings, counting stopped once it passes `stop_past`
// (then `stop_past + 1`). Says nothing of the text's validity otherwise.
inline std::size_t json_nesting_depth(std::string_view text, std::size_t stop_past = static_cast<std::size_t>(-2)) {
  std::size_t level = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++level > deepest) deepest = level;
      if (deepest > stop_past) return deepest;
    } else if ((c == ']' || c == '}') && level > 0) {
      --level;
    }
  }
  return deepest;
}

// Whether the brackets of `text` never nest deeper than `max_depth`.
inline bool json_depth_within(std::string_view text, std::size_t max_depth) {
  return json_nesting_depth(text, max_depth) <= max_depth;
}

}  // namespace bc
