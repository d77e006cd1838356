#pragma once
// Texts of argument and record readers' refusals. They name the kind of value received, never
// the value itself (arguments carry passwords, and failures are logged).
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace bc {

const char* json_kind(const nlohmann::ordered_json& v);
// "invalid type: {kind}, expected {expected}"
std::string invalid_type(const nlohmann::ordered_json& v, std::string_view expected);

}  // namespace bc
