#pragma once
// A small, strict JSON object reader for the outbox images: it keeps every member's value as the
// exact text it has in the image, so the flush can copy changed values into a payload without
// re-serialising them, and compare unchanged values without building a document. It accepts
// exactly what a strict JSON parser accepts (RFC 8259, UTF-8 checked).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc::oplog::flat {

struct Member {
  std::string key;           // decoded member name (ordering, lookups)
  std::string_view raw_key;  // the name as written, quotes included
  std::string_view raw;      // the value as written
};

// The members of a JSON object in document order, or none when `text` is not exactly one JSON
// object (surrounding white space allowed).
std::optional<std::vector<Member>> parse_object(std::string_view text);

// Whether `text` is exactly one valid JSON value.
bool valid_value(std::string_view text);

}  // namespace bc::oplog::flat
