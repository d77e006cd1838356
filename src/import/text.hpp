#pragma once
// Text helpers of import and export: Unicode lower-casing (root locale, so the result never
// depends on the user's language), Unicode white space, and wildcard matching of host patterns
// and Include file names.
#include <string>
#include <string_view>

namespace bc::import {

// Full Unicode lower-casing (a character may become several); bytes that are not UTF-8 are
// replaced by U+FFFD first.
std::string unicode_lower(std::string_view utf8);

// Unicode White_Space.
bool is_space(char32_t c);

// Whether `text` matches `pattern` ("*" any run, "?" one character), both lower-cased first and
// compared as Unicode characters. Only the most recent "*" is backtracked to, so the work is
// linear in practice.
bool glob_match(std::string_view pattern, std::string_view text);

// UTF-8 decoded to code points; bytes that are not UTF-8 become U+FFFD each.
std::u32string to_u32(std::string_view utf8);
void append_utf8(std::string& out, char32_t c);

}  // namespace bc::import
