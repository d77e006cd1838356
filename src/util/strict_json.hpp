#pragma once
// A small strict JSON reader for documents that carry secrets (the identity key file, sealed
// credential payloads): string values are decoded straight into wiping storage, so a secret never
// passes through a general-purpose parser's growing buffers. Everything else is only located.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/secret.hpp"

namespace bc::strict_json {

struct Member {
  std::string name;
  std::string_view raw;  // the value's text inside the document
};

// Reads the members of one object with their raw value text (nested values are checked for
// syntax and skipped). With `whole_text` nothing but white space may follow. Fails on any
// syntax error.
bool read_object(std::string_view text, std::vector<Member>& out, bool whole_text = true);

// The one member called `name`; nullptr when absent. Sets `duplicate` when it occurs twice.
const Member* find_member(const std::vector<Member>& members, std::string_view name, bool& duplicate);

// A raw value read as a JSON string, decoded into wiping storage; none for any other value.
std::optional<SecretBytes> as_string(std::string_view raw);
// A raw value read as an unsigned 32-bit integer (no sign, fraction or exponent).
std::optional<std::uint32_t> as_u32(std::string_view raw);
inline bool is_null(std::string_view raw) { return raw == "null"; }

}  // namespace bc::strict_json
