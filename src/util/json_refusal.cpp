/*
 * Maps a JSON value's type tag to a fixed word and formats that word into the refusal, without
 * reading the value's content.
 */
#include "util/json_refusal.hpp"

#include <fmt/format.h>

namespace bc {

const char* json_kind(const nlohmann::ordered_json& v) {
  using t = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case t::null: return "null";
    case t::boolean: return "boolean";
    case t::string: return "string";
    // Both storage types share one word, so 5 and -5 are each reported as integer.
    case t::number_integer:
    case t::number_unsigned: return "integer";
    case t::number_float: return "floating point";
    case t::array: return "sequence";
    case t::object: return "map";
    case t::binary: return "byte array";
    default: return "value";
  }
}

std::string invalid_type(const nlohmann::ordered_json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_kind(v), expected);
}

}  // namespace bc
