#pragma once
#include <cstddef>
#include <string_view>

namespace bc {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

// The length of the longest start of `s` that is whole text: strict UTF-8 (as valid_utf8), every
// character complete, and no NUL. It ends before the first byte that breaks that, or before a
// character that the end of `s` cuts short. Plain ASCII is taken eight bytes at a time.
std::size_t whole_text_stretch(std::string_view s);

}  // namespace bc
