#pragma once
// Signed operations of the change log: the record, the exact bytes an author signs, signing and
// verification, reading from `operations_log` rows, the wire form, and the founder-digest test
// that tells team ids from every other workspace id.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "util/error.hpp"

namespace bc::vault {
class KeySet;
}

namespace bc::oplog {

struct WireOp;

struct Op {
  std::string op_id;
  std::string team_id;
  std::string target_table;
  std::string record_id;
  std::string action;
  std::string payload_json;
  std::string hlc;
  std::string author_user_id;
  std::string author_device_id;
  std::vector<std::uint8_t> signature;

  // Operation label, 0x00, then op_id, team_id, target_table, record_id, action, hlc,
  // author_user_id, author_device_id, payload_json, each as a 4-byte big-endian length and bytes.
  std::vector<std::uint8_t> signing_bytes() const;
  // Signs with the KeySet and sets author_user_id/author_device_id from it first.
  void sign_with(const vault::KeySet& keys);
  // Strict Ed25519 check of `signature` over the signing bytes; never an error.
  bool verify(std::span<const std::uint8_t> public_key) const;

  WireOp to_wire() const;
  static Op from_wire(WireOp wire);

  bool operator==(const Op&) const = default;
};

// One `operations_log` row with its position and flag.
struct OpRow {
  std::int64_t rowid = 0;
  bool valid = true;
  Op op;
};

// The wire form: ten text members, signature as lowercase hex.
struct WireOp {
  std::string op_id, team_id, target_table, record_id, action, payload_json, hlc, author_user_id, author_device_id,
      signature;
  // {opId, teamId, targetTable, recordId, action, payloadJson, hlc, authorUserId, authorDeviceId, signature}
  nlohmann::ordered_json to_json() const;
  bool operator==(const WireOp&) const = default;
};

std::vector<Op> ops_from_wire(std::vector<WireOp> wire);

// The 32 lowercase hex characters after the first "." of a workspace id, or none.
std::optional<std::string_view> team_founder_digest(std::string_view team_id);

// The column list every operation query selects, in the order read_op expects.
inline constexpr std::string_view kOpColumns =
    "op_id, team_id, target_table, record_id, action, payload_json, hlc, author_user_id, author_device_id, signature";

// Reads the ten Op columns starting at column `first` (kOpColumns order); a NULL or a value of the
// wrong type is a Db error.
Result<Op> read_op(const db::Statement& st, int first = 0);
// Reads "rowid", "valid" and then the ten Op columns.
Result<OpRow> read_op_row(const db::Statement& st);

}  // namespace bc::oplog
