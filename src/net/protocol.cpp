/*
 * Translates between typed requests and responses and their JSON text, and moves one message over
 * a stream. Reading goes from bytes through DomBuilder to a json tree, then to a reader that picks
 * the alternative by the type member and copies its fields out; faults travel up as Read and end
 * as a Net error. Writing visits the variant with a writer struct, sends the text and finishes the
 * stream, which marks the message's end. The value and operation codecs lend the same strict
 * reading to the pairing grant.
 */
#include "net/protocol.hpp"

#include <limits>
#include <utility>

#include "util/big_endian.hpp"
#include "util/json_writer.hpp"

namespace bc::net::protocol {
namespace {

using json = nlohmann::json;

// Messages nest three deep (the message, a list, an operation); members a newer peer adds get some
// room beyond that.
constexpr std::size_t kMaxDepth = 16;
// Opens the bytes that a certificate's signature covers, so changing a single character makes
// existing signatures fail to verify.
constexpr std::string_view kCertLabel = "brindlecrest device cert v1";
static_assert(kCertLabel.size() == 27);

// Builds the document of one message, refusing a member given twice and nesting deeper than any
// message needs, so that a hostile peer can neither smuggle a second value past the reader nor
// make it build a deep tree.
class DomBuilder : public nlohmann::json_sax<json> {
public:
  // Complete only if sax_parse returned true; after a refusal it holds whatever was built up to
  // then.
  json root;
  std::string fault;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(std::int64_t v) override { return put(json(v)); }
  bool number_unsigned(std::uint64_t v) override { return put(json(v)); }
  bool number_float(double v, const std::string&) override { return put(json(v)); }
  bool string(std::string& v) override { return put(json(std::move(v))); }
  // The interface demands this handler, though JSON text cannot produce a binary value.
  bool binary(json::binary_t&) override { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool end_object() override {
    // Only the pointer goes; the object itself has been in its parent since it was opened.
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool key(std::string& k) override {
    json& object = *stack_.back();
    // Looks at the current object alone: {"a":1,"a":2} is refused, {"a":{"a":1}} is not. Without
    // this, the later value would overwrite the earlier one in place.
    if (object.contains(k)) return refuse("duplicate member `" + k + "`");
    key_ = std::move(k);
    return true;
  }
  // The parser calls this for broken syntax and for text after the document. A reason that is
  // already set is kept.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (fault.empty()) {
      std::string_view what = e.what();
      // "[json.exception.parse_error.101] parse error at ...": the description without its tag.
      if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos)
        what.remove_prefix(close + 2);
      fault = what;
    }
    return false;
  }

private:
  // A handler that returns false makes sax_parse stop and return false as well, so this text
  // becomes the reported reason.
  bool refuse(std::string why) {
    fault = std::move(why);
    return false;
  }
  // Puts a value where the parser stands: at the root, at the end of the open list, or under the
  // last key of the open object. The returned address lets open descend into a container.
  json* place(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      // Appending may move earlier elements, but no pointer to them is on the stack then: a list
      // grows only after the child opened before has been closed.
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // key_ is used before the new value's own keys can overwrite it, so one field serves all
    // levels.
    json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }
  bool open(json v) {
    // Counts the containers already open: 16 may nest, the seventeenth is refused.
    if (stack_.size() >= kMaxDepth) return refuse("nested too deeply");
    stack_.push_back(place(std::move(v)));
    return true;
  }
  // The open containers, outermost first, as pointers into root. The builder must therefore stay
  // where it is while parsing.
  std::vector<json*> stack_;
  std::string key_;
};

// A reading fault inside a document: becomes "malformed message: {text}".
struct Fault {
  std::string text;
};
template <class T>
using Read = std::expected<T, Fault>;
// The result converts to any Read<T>, so readers of different types report faults alike.
std::unexpected<Fault> bad(std::string text) { return std::unexpected<Fault>(Fault{std::move(text)}); }

// Unwraps a Read into var, which may be a declaration or an existing field, or returns the fault
// from the enclosing reader. It expands to several statements, so it must not be the unbraced body
// of an if.
#define BC_READ(var, expr)                                                                          \
  auto BC_TRY_NAME_(bc_read_, __LINE__) = (expr);                                                   \
  if (!BC_TRY_NAME_(bc_read_, __LINE__)) return bad(BC_TRY_NAME_(bc_read_, __LINE__).error().text); \
  var = std::move(*BC_TRY_NAME_(bc_read_, __LINE__))

// Wording for error texts. Both integer types read the same, since they differ only in how the
// parser stored the number.
const char* kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a floating-point number";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "a list";
    case json::value_t::object: return "an object";
    default: return "another value";
  }
}

// The pointer leads into the parsed tree, so it must not outlive it. A null member counts as
// present and fails later, in the check for its type.
Read<const json*> member(const json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end()) return bad("missing member `" + std::string(name) + "`");
  return &*it;
}

Read<std::string> text(const json& object, std::string_view name) {
  BC_READ(const json* v, member(object, name));
  if (!v->is_string()) return bad("member `" + std::string(name) + "` is " + kind(*v) + ", expected a string");
  return v->get<std::string>();
}

// The parser stores integers from 0 up as unsigned and negative ones as signed, so both are
// accepted. 9223372036854775807 passes and one more is out of range; from 2^64 on the parser
// yields a float, which is reported as the wrong kind.
Read<std::int64_t> i64(const json& object, std::string_view name) {
  BC_READ(const json* v, member(object, name));
  // is_number_integer is true for unsigned values too, hence the second test.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  if (v->is_number_unsigned()) return bad("member `" + std::string(name) + "` is out of range");
  return bad("member `" + std::string(name) + "` is " + kind(*v) + ", expected an integer");
}

// max itself is allowed. For the limit of a syncLog, 4294967295 is taken and 4294967296 is out of
// range.
Read<std::uint64_t> u64(const json& object, std::string_view name, std::uint64_t max) {
  BC_READ(const json* v, member(object, name));
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= max) return v->get<std::uint64_t>();
  // Catches unsigned values above max as well as negative ones such as -1.
  if (v->is_number_integer()) return bad("member `" + std::string(name) + "` is out of range");
  return bad("member `" + std::string(name) + "` is " + kind(*v) + ", expected an unsigned integer");
}

Read<bool> boolean(const json& object, std::string_view name) {
  BC_READ(const json* v, member(object, name));
  if (!v->is_boolean()) return bad("member `" + std::string(name) + "` is " + kind(*v) + ", expected a boolean");
  return v->get<bool>();
}

Read<const json*> list(const json& object, std::string_view name) {
  BC_READ(const json* v, member(object, name));
  if (!v->is_array()) return bad("member `" + std::string(name) + "` is " + kind(*v) + ", expected a list");
  return v;
}

Read<const json*> object_member(const json& object, std::string_view name) {
  BC_READ(const json* v, member(object, name));
  if (!v->is_object()) return bad("member `" + std::string(name) + "` is " + kind(*v) + ", expected an object");
  return v;
}

// Checks the shape only: the keys and the signature are taken as text and not verified here.
Read<DeviceCert> read_cert(const json& o) {
  DeviceCert c;
  BC_READ(c.user_id, text(o, "userId"));
  BC_READ(c.device_id, text(o, "deviceId"));
  BC_READ(c.display_name, text(o, "displayName"));
  BC_READ(c.node_id, text(o, "nodeId"));
  BC_READ(c.signing_key, text(o, "signingKey"));
  BC_READ(c.encryption_key, text(o, "encryptionKey"));
  BC_READ(c.signature, text(o, "signature"));
  return c;
}

// List elements arrive unchecked, so this tests for an object itself. payloadJson stays an
// unparsed string; the rules on depth and repeated members do not reach inside it.
Read<oplog::WireOp> read_op(const json& o) {
  if (!o.is_object()) return bad(std::string("an operation is ") + kind(o) + ", expected an object");
  oplog::WireOp w;
  BC_READ(w.op_id, text(o, "opId"));
  BC_READ(w.team_id, text(o, "teamId"));
  BC_READ(w.target_table, text(o, "targetTable"));
  BC_READ(w.record_id, text(o, "recordId"));
  BC_READ(w.action, text(o, "action"));
  BC_READ(w.payload_json, text(o, "payloadJson"));
  BC_READ(w.hlc, text(o, "hlc"));
  BC_READ(w.author_user_id, text(o, "authorUserId"));
  BC_READ(w.author_device_id, text(o, "authorDeviceId"));
  BC_READ(w.signature, text(o, "signature"));
  return w;
}

// The first bad operation fails the whole message, so a caller never gets part of a list. An empty
// list is fine.
Read<std::vector<oplog::WireOp>> read_ops(const json& o, std::string_view name) {
  BC_READ(const json* items, list(o, name));
  std::vector<oplog::WireOp> ops;
  ops.reserve(items->size());
  for (const auto& item : *items) {
    BC_READ(auto op, read_op(item));
    ops.push_back(std::move(op));
  }
  return ops;
}

Read<DeviceCert> cert_member(const json& o) {
  BC_READ(const json* c, object_member(o, "cert"));
  return read_cert(*c);
}

// Counterpart of to_string: a code added there must be added here too, or the receiving side fails
// with an unknown error code.
Read<ErrorCode> error_code(const json& o) {
  BC_READ(std::string code, text(o, "code"));
  if (code == "badRequest") return ErrorCode::BadRequest;
  if (code == "helloFirst") return ErrorCode::HelloFirst;
  if (code == "forbidden") return ErrorCode::Forbidden;
  if (code == "internal") return ErrorCode::Internal;
  return bad("unknown error code `" + code + "`");
}

// Members that no branch asks for are ignored, while an unknown type is a fault. A new alternative
// needs its branch added by hand: the compiler asks for the overload in RequestWriter, but not for
// this.
Read<Request> read_request(const json& o) {
  BC_READ(std::string type, text(o, "type"));
  if (type == "hello") {
    BC_READ(auto cert, cert_member(o));
    return req::Hello{std::move(cert)};
  }
  if (type == "syncLog") {
    req::SyncLog r;
    BC_READ(r.team_id, text(o, "teamId"));
    BC_READ(r.after, i64(o, "after"));
    // The maximum passed here makes the narrowing cast below lossless.
    BC_READ(auto limit, u64(o, "limit", std::numeric_limits<std::uint32_t>::max()));
    r.limit = static_cast<std::uint32_t>(limit);
    return r;
  }
  if (type == "syncPush") {
    req::SyncPush r;
    BC_READ(r.team_id, text(o, "teamId"));
    BC_READ(r.ops, read_ops(o, "ops"));
    // An absent member and an explicit null both leave through at its default; a value of another
    // kind is still a fault.
    if (auto it = o.find("through"); it != o.end() && !it->is_null()) {
      BC_READ(r.through, i64(o, "through"));
    }
    return r;
  }
  if (type == "pairStart") {
    BC_READ(auto nonce, text(o, "nonce"));
    return req::PairStart{std::move(nonce)};
  }
  if (type == "pairFinish") {
    BC_READ(auto proof, text(o, "proof"));
    return req::PairFinish{std::move(proof)};
  }
  if (type == "joinTeam") {
    req::JoinTeam r;
    BC_READ(r.team_id, text(o, "teamId"));
    BC_READ(r.invite_id, text(o, "inviteId"));
    BC_READ(r.secret, text(o, "secret"));
    return r;
  }
  return bad("unknown request type `" + type + "`");
}

// An error answer decodes successfully like the other types, so callers must look at which
// alternative they got.
Read<Response> read_response(const json& o) {
  BC_READ(std::string type, text(o, "type"));
  if (type == "welcome") {
    resp::Welcome r;
    BC_READ(r.cert, cert_member(o));
    BC_READ(r.app_version, text(o, "appVersion"));
    BC_READ(const json* teams, list(o, "sharedTeams"));
    // list vouches only for the list itself, so each element is checked here.
    for (const auto& t : *teams) {
      if (!t.is_string()) return bad(std::string("a shared workspace is ") + kind(t) + ", expected a string");
      r.shared_teams.push_back(t.get<std::string>());
    }
    return r;
  }
  if (type == "log") {
    resp::Log r;
    BC_READ(r.ops, read_ops(o, "ops"));
    BC_READ(r.next, i64(o, "next"));
    BC_READ(r.more, boolean(o, "more"));
    return r;
  }
  if (type == "pushed") {
    // These counters have no limit below the type's own, so the range check refuses only negative
    // integers.
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    resp::Pushed r;
    BC_READ(r.applied, u64(o, "applied", kMax));
    BC_READ(r.duplicates, u64(o, "duplicates", kMax));
    BC_READ(r.rejected, u64(o, "rejected", kMax));
    return r;
  }
  if (type == "pairChallenge") {
    resp::PairChallenge r;
    BC_READ(r.nonce, text(o, "nonce"));
    BC_READ(r.proof, text(o, "proof"));
    return r;
  }
  if (type == "pairGrant") {
    BC_READ(auto sealed, text(o, "sealed"));
    return resp::PairGrant{std::move(sealed)};
  }
  if (type == "joined") {
    resp::Joined r;
    BC_READ(r.team_id, text(o, "teamId"));
    BC_READ(r.name, text(o, "name"));
    return r;
  }
  if (type == "error") {
    resp::Error r;
    BC_READ(r.code, error_code(o));
    BC_READ(r.message, text(o, "message"));
    return r;
  }
  return bad("unknown response type `" + type + "`");
}

#undef BC_READ

// Parses, insists on an object, then lets the reader convert it. The tree is gone when this
// returns, so T must own its data; the readers copy strings out for that reason.
template <class T>
Result<T> decode(std::string_view bytes, Read<T> (*reader)(const json&)) {
  DomBuilder dom;
  // The last argument makes the parser insist on the end of input, so text after the document is a
  // fault.
  const bool ok = json::sax_parse(bytes.begin(), bytes.end(), &dom, json::input_format_t::json, true);
  if (!ok) return fail(AppError::net("malformed message: " + (dom.fault.empty() ? "invalid JSON" : dom.fault)));
  if (!dom.root.is_object())
    return fail(
        AppError::net(std::string("malformed message: the message is ") + kind(dom.root) + ", expected an object"));
  auto r = reader(dom.root);
  if (!r) return fail(AppError::net("malformed message: " + r.error().text));
  return std::move(*r);
}

// Member names must match read_cert. Their order is not covered by the signature, which is made
// over cert_signing_bytes and not over this text.
void write_cert(JsonWriter& w, const DeviceCert& c) {
  w.begin_object()
      .member("userId", c.user_id)
      .member("deviceId", c.device_id)
      .member("displayName", c.display_name)
      .member("nodeId", c.node_id)
      .member("signingKey", c.signing_key)
      .member("encryptionKey", c.encryption_key)
      .member("signature", c.signature)
      .end_object();
}

// Writes a bare list, so inside an object the caller has to write the key first.
void write_ops(JsonWriter& w, const std::vector<oplog::WireOp>& ops) {
  w.begin_array();
  for (const auto& op : ops) {
    w.begin_object()
        .member("opId", op.op_id)
        .member("teamId", op.team_id)
        .member("targetTable", op.target_table)
        .member("recordId", op.record_id)
        .member("action", op.action)
        .member("payloadJson", op.payload_json)
        .member("hlc", op.hlc)
        .member("authorUserId", op.author_user_id)
        .member("authorDeviceId", op.author_device_id)
        .member("signature", op.signature)
        .end_object();
  }
  w.end_array();
}

// Writes the members only; encode puts the braces around them. std::visit needs an overload for
// each alternative, so a forgotten one stops the build. Names and type values must match
// read_request.
struct RequestWriter {
  JsonWriter& w;
  void operator()(const req::Hello& m) {
    w.member("type", "hello").key("cert");
    write_cert(w, m.cert);
  }
  void operator()(const req::SyncLog& m) {
    w.member("type", "syncLog").member("teamId", m.team_id).member("after", m.after).member("limit", m.limit);
  }
  void operator()(const req::SyncPush& m) {
    w.member("type", "syncPush").member("teamId", m.team_id).key("ops");
    write_ops(w, m.ops);
    w.member("through", m.through);
  }
  void operator()(const req::PairStart& m) { w.member("type", "pairStart").member("nonce", m.nonce); }
  void operator()(const req::PairFinish& m) { w.member("type", "pairFinish").member("proof", m.proof); }
  void operator()(const req::JoinTeam& m) {
    w.member("type", "joinTeam").member("teamId", m.team_id).member("inviteId", m.invite_id).member("secret", m.secret);
  }
};

// Works like RequestWriter, with read_response as its counterpart.
struct ResponseWriter {
  JsonWriter& w;
  void operator()(const resp::Welcome& m) {
    w.member("type", "welcome").key("cert");
    write_cert(w, m.cert);
    w.member("appVersion", m.app_version).key("sharedTeams").begin_array();
    for (const auto& t : m.shared_teams) w.value(t);
    w.end_array();
  }
  void operator()(const resp::Log& m) {
    w.member("type", "log").key("ops");
    write_ops(w, m.ops);
    w.member("next", m.next).member("more", m.more);
  }
  void operator()(const resp::Pushed& m) {
    w.member("type", "pushed")
        .member("applied", m.applied)
        .member("duplicates", m.duplicates)
        .member("rejected", m.rejected);
  }
  void operator()(const resp::PairChallenge& m) {
    w.member("type", "pairChallenge").member("nonce", m.nonce).member("proof", m.proof);
  }
  void operator()(const resp::PairGrant& m) { w.member("type", "pairGrant").member("sealed", m.sealed); }
  void operator()(const resp::Joined& m) {
    w.member("type", "joined").member("teamId", m.team_id).member("name", m.name);
  }
  void operator()(const resp::Error& m) {
    w.member("type", "error").member("code", to_string(m.code)).member("message", m.message);
  }
};

// Takes the text by value so that it lives in the coroutine frame while the write is suspended;
// the view points into it.
asio::awaitable<Status> send(Stream& stream, std::string bytes) {
  // Tested before the first write, so an oversized message puts nothing on the stream. Exactly
  // MAX_MESSAGE_BYTES still goes out.
  if (bytes.size() > MAX_MESSAGE_BYTES) co_return fail(AppError::net("message is too large"));
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  BC_CO_TRY_VOID(co_await stream.write_all(view));
  // Messages carry no length of their own; finishing is what lets the peer's read_to_end return. A
  // stream thus carries one message in each direction.
  co_return co_await stream.finish();
}

}  // namespace

const char* to_string(ErrorCode c) {
  switch (c) {
    case ErrorCode::BadRequest: return "badRequest";
    case ErrorCode::HelloFirst: return "helloFirst";
    case ErrorCode::Forbidden: return "forbidden";
    case ErrorCode::Internal: return "internal";
  }
  // Reached only by a value outside the enum. Leaving out a default case lets the compiler warn
  // about an enumerator without a spelling.
  return "internal";
}

// Lays out what a certificate's signature covers: the label, a zero byte, then six fields, each
// behind its length. The lengths fix the borders: without them, user id ab with device id c would
// give the same bytes as a with bc. The signature field is left out, since it cannot cover itself.
// Signer and verifier need identical bytes, so the order of fields must not change.
std::vector<std::uint8_t> cert_signing_bytes(const DeviceCert& c) {
  std::vector<std::uint8_t> out(kCertLabel.begin(), kCertLabel.end());
  out.push_back(0);
  for (const std::string* f :
       {&c.user_id, &c.device_id, &c.display_name, &c.node_id, &c.signing_key, &c.encryption_key}) {
    // A field holding ab becomes 00 00 00 02 61 62. With all six fields empty the result is 27 + 1
    // + 6 * 4 = 52 bytes.
    std::uint8_t len[4];
    store_u32_be(len, static_cast<std::uint32_t>(f->size()));
    out.insert(out.end(), len, len + 4);
    out.insert(out.end(), f->begin(), f->end());
  }
  return out;
}

// The writers put type first, but the readers look members up by name and do not depend on order.
std::string encode(const Request& message) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  std::visit(RequestWriter{w}, message);
  w.end_object();
  return out;
}

std::string encode(const Response& message) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  std::visit(ResponseWriter{w}, message);
  w.end_object();
  return out;
}

// The same strict parse as decode, without the demand for an object, so that a bare list such as
// the grant's teamKeys can be read.
Result<nlohmann::json> decode_value(std::string_view bytes) {
  DomBuilder dom;
  const bool ok = json::sax_parse(bytes.begin(), bytes.end(), &dom, json::input_format_t::json, true);
  if (!ok) return fail(AppError::net("malformed message: " + (dom.fault.empty() ? "invalid JSON" : dom.fault)));
  return std::move(dom.root);
}

// Takes a tree that is already parsed. Fault is private to this file, so its text is turned into
// an AppError here.
Result<std::vector<oplog::WireOp>> decode_wire_ops(const nlohmann::json& list) {
  if (!list.is_array())
    return fail(
        AppError::net(std::string("malformed message: the operations are ") + kind(list) + ", expected a list"));
  std::vector<oplog::WireOp> ops;
  ops.reserve(list.size());
  for (const auto& item : list) {
    auto op = read_op(item);
    if (!op) return fail(AppError::net("malformed message: " + op.error().text));
    ops.push_back(std::move(*op));
  }
  return ops;
}

// The text is a complete list that can stand directly after a key, as encode_grant uses it.
std::string encode_wire_ops(const std::vector<oplog::WireOp>& ops) {
  std::string out;
  JsonWriter w(out);
  write_ops(w, ops);
  return out;
}

// read_request also names the overload that takes a stream; the parameter type of decode selects
// the one that takes a json object.
Result<Request> decode_request(std::string_view bytes) { return decode<Request>(bytes, &read_request); }
Result<Response> decode_response(std::string_view bytes) { return decode<Response>(bytes, &read_response); }

// The text is named before it is handed on: g++ 12 may destroy a temporary of a co_await
// expression twice.
asio::awaitable<Status> write_message(Stream& stream, const Request& message) {
  std::string bytes = encode(message);
  co_return co_await send(stream, std::move(bytes));
}
asio::awaitable<Status> write_message(Stream& stream, const Response& message) {
  std::string bytes = encode(message);
  co_return co_await send(stream, std::move(bytes));
}

asio::awaitable<Result<Request>> read_request(Stream& stream, std::size_t max_bytes) {
  // max_bytes limits what is collected before any parsing starts. The bytes stay in this frame
  // while they are decoded, and the result keeps no view of them.
  BC_CO_TRY(auto bytes, co_await stream.read_to_end(max_bytes));
  co_return decode_request(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

asio::awaitable<Result<Response>> read_response(Stream& stream, std::size_t max_bytes) {
  BC_CO_TRY(auto bytes, co_await stream.read_to_end(max_bytes));
  co_return decode_response(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace bc::net::protocol
