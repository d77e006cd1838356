#pragma once
// Text rules shared by the identity and credential code: trimming removes leading and trailing
// Unicode White_Space (never inner white space) and lengths count Unicode scalar values.
#include <cstddef>
#include <string_view>

namespace bc::text {

std::string_view trim(std::string_view s);
// Scalar values of UTF-8 text (continuation bytes are not counted).
std::size_t char_count(std::string_view s);

}  // namespace bc::text
