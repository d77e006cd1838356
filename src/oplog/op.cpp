/*
 * Turns one change-log operation between its three shapes: the length-prefixed bytes an author
 * signs, a row of ten columns, and the wire form with a hex signature. Signing and verification
 * both go through the same byte builder, so they agree only while every signed field stays
 * unchanged in between. Rows are decoded strictly and a wrong column type is an error, whereas
 * wire input is converted without reporting one.
 */
#include "oplog/op.hpp"

#include <sqlite3.h>

#include <cstring>

#include "util/big_endian.hpp"
#include "util/hex.hpp"
#include "vault/keywrap.hpp"
#include "vault/labels.hpp"
#include "vault/vault.hpp"

namespace bc::oplog {
namespace {

// Returns the position after the field so that calls can be chained; the caller must have reserved
// 4 + size bytes. "ab" becomes 00 00 00 02 61 62, and an empty field is just four zero bytes.
std::uint8_t* put_field(std::uint8_t* out, std::string_view field) {
  store_u32_be(out, static_cast<std::uint32_t>(field.size()));
  if (!field.empty()) std::memcpy(out + 4, field.data(), field.size());
  return out + 4 + field.size();
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

Result<std::string> text_column(const db::Statement& st, int col, const char* name) {
  // SQLite would convert a number to text on request, so the stored type is tested before the
  // value is read.
  if (sqlite3_column_type(st.raw(), col) != SQLITE_TEXT)
    return fail(AppError::db(std::string("error occurred while decoding column \"") + name + "\": not a text value"));
  return st.text(col);
}

}  // namespace

std::vector<std::uint8_t> Op::signing_bytes() const {
  // The order is part of the signed format: payload_json comes last here but sixth in the column
  // list. Reordering would make existing signatures fail.
  const std::string* fields[] = {&op_id, &team_id,        &target_table,     &record_id,   &action,
                                 &hlc,   &author_user_id, &author_device_id, &payload_json};
  // The extra 1 is the zero byte after the label.
  std::size_t size = labels::kOperation.size() + 1;
  for (const auto* f : fields) size += 4 + f->size();
  std::vector<std::uint8_t> out(size);
  std::uint8_t* p = out.data();
  std::memcpy(p, labels::kOperation.data(), labels::kOperation.size());
  p += labels::kOperation.size();
  *p++ = 0;
  for (const auto* f : fields) p = put_field(p, *f);
  return out;
}

void Op::sign_with(const vault::KeySet& keys) {
  // Both ids are among the signed bytes, so they must be set before signing_bytes runs.
  author_user_id = keys.user_id();
  author_device_id = keys.device_id();
  const auto bytes = signing_bytes();
  const auto sig = keys.sign(bytes);
  signature.assign(sig.begin(), sig.end());
}

bool Op::verify(std::span<const std::uint8_t> public_key) const {
  return security::verify_signature(public_key, signing_bytes(), signature);
}

WireOp Op::to_wire() const {
  return WireOp{op_id,        team_id, target_table,   record_id,        action,
                payload_json, hlc,     author_user_id, author_device_id, hex_encode(signature)};
}

Op Op::from_wire(WireOp w) {
  // Malformed hex yields an empty signature rather than a failure, leaving the judgement to
  // verify.
  auto sig = hex_decode(w.signature);
  // Positional initialisation in Op's declaration order; swapping two strings would still compile.
  return Op{std::move(w.op_id),
            std::move(w.team_id),
            std::move(w.target_table),
            std::move(w.record_id),
            std::move(w.action),
            std::move(w.payload_json),
            std::move(w.hlc),
            std::move(w.author_user_id),
            std::move(w.author_device_id),
            sig ? std::move(*sig) : std::vector<std::uint8_t>{}};
}

std::vector<Op> ops_from_wire(std::vector<WireOp> wire) {
  std::vector<Op> out;
  out.reserve(wire.size());
  for (auto& w : wire) out.push_back(Op::from_wire(std::move(w)));
  return out;
}

nlohmann::ordered_json WireOp::to_json() const {
  nlohmann::ordered_json j;
  j["opId"] = op_id;
  j["teamId"] = team_id;
  j["targetTable"] = target_table;
  j["recordId"] = record_id;
  j["action"] = action;
  j["payloadJson"] = payload_json;
  j["hlc"] = hlc;
  j["authorUserId"] = author_user_id;
  j["authorDeviceId"] = author_device_id;
  j["signature"] = signature;
  return j;
}

std::optional<std::string_view> team_founder_digest(std::string_view team_id) {
  // Splits at the first dot, so a second one lands in the digest and is rejected as non-hex. The
  // result is a view into team_id and must not outlive its characters.
  const auto dot = team_id.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto digest = team_id.substr(dot + 1);
  if (digest.size() != 32) return std::nullopt;
  for (char c : digest)
    if (!is_lower_hex(c)) return std::nullopt;
  return digest;
}

Result<Op> read_op(const db::Statement& st, int first) {
  // Runs parallel to fields below, and both must follow kOpColumns.
  static constexpr const char* names[] = {"op_id",        "team_id", "target_table",   "record_id",       "action",
                                          "payload_json", "hlc",     "author_user_id", "author_device_id"};
  Op op;
  std::string* fields[] = {&op.op_id,        &op.team_id, &op.target_table,   &op.record_id,       &op.action,
                           &op.payload_json, &op.hlc,     &op.author_user_id, &op.author_device_id};
  for (int i = 0; i < 9; ++i) {
    BC_TRY(*fields[i], text_column(st, first + i, names[i]));
  }
  // With first = 2, as read_op_row passes, the signature is column 11.
  const int sig_col = first + 9;
  if (sqlite3_column_type(st.raw(), sig_col) != SQLITE_BLOB)
    return fail(AppError::db("error occurred while decoding column \"signature\": not a blob value"));
  op.signature = st.blob(sig_col);
  return op;
}

Result<OpRow> read_op_row(const db::Statement& st) {
  // Checked first because SQLite reads a NULL integer as 0, which would pass for an operation that
  // is not valid.
  if (sqlite3_column_type(st.raw(), 0) != SQLITE_INTEGER || sqlite3_column_type(st.raw(), 1) != SQLITE_INTEGER)
    return fail(AppError::db("error occurred while decoding column \"rowid\" or \"valid\": not an integer value"));
  OpRow row;
  row.rowid = st.int64(0);
  row.valid = st.int64(1) != 0;
  BC_TRY(row.op, read_op(st, 2));
  return row;
}

}  // namespace bc::oplog
