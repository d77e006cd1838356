// The JSON text writer against the text of the tree it replaces: for every string and record, the
// writer's bytes must be the bytes of nlohmann's dump of the same value, which is what the page
// has always received.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/connection_types.hpp"
#include "db/credentials.hpp"
#include "db/known_hosts.hpp"
#include "util/json_writer.hpp"

namespace bc {
namespace {

using json = nlohmann::ordered_json;
using namespace std::string_literals;

// Indent -1 gives the compact one-line form, and ensure_ascii false leaves valid non-ASCII text as
// raw UTF-8. With the replace handler, bytes that are not UTF-8 come out as U+FFFD; the default
// strict handler would throw on the broken texts below.
std::string dumped(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Gives 33 bytes, 0x00 to 0x1F and then 0x7F. The first is a nul, so the text is built by
// push_back; a plain C literal would end there. 0x7F lies just past the escaped range, and the
// tree writes it raw when ensure_ascii is off.
std::string every_control_character() {
  std::string s;
  for (int c = 0; c < 0x20; ++c) s.push_back(static_cast<char>(c));
  return s + "\x7f";
}

// Texts that need escapes, that are not ASCII, or that are not UTF-8 at all (a name imported from
// a file, a value from a peer).
const std::vector<std::string> kOddTexts = {
    "",
    "plain web-01.example.com",
    R"(say "hi")",
    R"(C:\path\to\key)",
    "line one\nline two\r\n\ttabbed\bback\fform",
    every_control_character(),
    "Zürich 東京 \u2028 \u202e emoji \U0001F600",
    "nul \0 inside"s,
    "\x80 lone continuation",
    "truncated at the end \xC3",
    "overlong \xC0\xAF slash",
    "surrogate \xED\xA0\x80 half",
    "beyond U+10FFFF \xF4\x90\x80\x80",
    "bad \xFF in \"the\" middle\n",
    "\xE2\x82 cut three-byte, then \xE2\x82\xAC",
};

TEST(JsonWriter, StringsAreWrittenAsTheTreeWritesThem) {
  for (const auto& text : kOddTexts) {
    std::string out;
    append_json_string(out, text);
    EXPECT_EQ(out, dumped(json(text))) << json(text).dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

TEST(JsonWriter, NestingNumbersAndNulls) {
  std::string out;
  JsonWriter w(out);
  // The smallest int64 is spelled as a subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal before the minus applies.
  w.begin_object().member("a", std::int64_t{-9223372036854775807 - 1}).key("b").begin_array();
  // The largest uint64 would turn negative if it passed through a signed type. The empty object
  // and array sit between other elements, so commas after a container that closed at once are
  // checked too.
  w.value(std::uint64_t{18446744073709551615u}).begin_object().end_object().begin_array().end_array().null();
  // An empty optional keeps its key and is written as null; it is not left out.
  w.begin_object().member("c", true).member("d", std::optional<std::string>{}).end_object();
  w.end_array().member("e", false).member("f", json::parse(R"({"x":[1.5,"y"]})")).end_object();
  // nlohmann reads a braced list as an object only when each element is a pair starting with a
  // string, so the value of "b" becomes an array and its last element an object. ordered_json
  // keeps a, b, e, f in the order the writer wrote them.
  json tree = {
      {"a", std::int64_t{-9223372036854775807 - 1}},
      {"b",
       {std::uint64_t{18446744073709551615u}, json::object(), json::array(), nullptr, {{"c", true}, {"d", nullptr}}}},
      {"e", false},
      {"f", json::parse(R"({"x":[1.5,"y"]})")}};
  EXPECT_EQ(out, dumped(tree));
}

// Records whose every text member takes each odd text in turn, and whose optional members are
// absent in some and present in others.
TEST(JsonWriter, RecordListsAreWrittenAsTheirTreesWouldBe) {
  using namespace db;
  std::vector<connections::Connection> conns;
  std::vector<tags::Tag> tag_list;
  std::vector<smart_views::SmartView> views;
  std::vector<credentials::Credential> creds;
  std::vector<known_hosts::KnownHost> hosts;
  for (std::size_t i = 0; i < kOddTexts.size(); ++i) {
    const auto& t = kOddTexts[i];
    // Three places further on and wrapping at the end: of 15 texts, record 12 gets text 0. As t
    // and u differ within a record, two swapped members would show.
    const auto& u = kOddTexts[(i + 3) % kOddTexts.size()];
    const bool some = i % 2 == 0;
    connections::Connection c;
    c.id = "01HZ" + std::to_string(i);
    c.team_id = u;
    c.name = t;
    c.host = u;
    c.port = static_cast<std::int64_t>(i * 1000);
    if (some) {
      c.username = t;
      c.credential_id = u;
      c.jump_host_id = "j";
      c.os_id = "debian";
      c.os_override = "none";
    } else {
      c.last_connected_at = -5;
      c.os_name = t;
    }
    // Joining moves a cut sequence away from the end: in record 9 the final \xC3 is followed by
    // the "b" of text 12.
    c.notes = t + u;
    if (some)
      c.port_forwards = {{connections::ForwardKind::Local, t, 8080, u, 80},
                         {connections::ForwardKind::Dynamic, "", 1080, "", 0},
                         {connections::ForwardKind::Remote, "::1", 65535, "db", 5432}};
    // Gives 0, 1, 2 or 3 tags, so empty, single and comma-separated lists occur.
    for (std::size_t k = 0; k < i % 4; ++k) c.tag_ids.push_back(kOddTexts[k]);
    c.is_favorite = some;
    c.connect_count = static_cast<std::int64_t>(i);
    c.created_at = 1'700'000'000'000 + static_cast<std::int64_t>(i);
    c.updated_at = INT64_MAX;
    conns.push_back(c);

    // Filled by position, so a change in the order of the struct's fields changes what is tested
    // here.
    tag_list.push_back({t, u, some ? std::string() : t, u, some ? std::optional<std::string>(t) : std::nullopt});
    views.push_back({t, u, t + " is:fav", -static_cast<std::int64_t>(i)});

    credentials::Credential cr;
    cr.id = t;
    cr.team_id = u;
    cr.name = t;
    cr.cred_type = static_cast<credentials::CredType>(i % 3);
    if (some) {
      cr.username = u;
      cr.public_key = t;
      cr.fingerprint = "SHA256:" + u;
    }
    cr.has_secret = some;
    cr.has_passphrase = !some;
    cr.usage_count = static_cast<std::int64_t>(i);
    cr.created_at = 1;
    cr.updated_at = 2;
    creds.push_back(cr);

    hosts.push_back({t, u, t, static_cast<std::int64_t>(i), u, "SHA256:" + t, some, 3});
  }

  // The conversion is passed in because some record types have a free to_json and others a member
  // function.
  auto trees = [](const auto& records, auto to_json) {
    json arr = json::array();
    for (const auto& r : records) arr.push_back(to_json(r));
    return dumped(arr);
  };
  EXPECT_EQ(json_array_text(conns), trees(conns, [](const auto& c) { return connections::to_json(c); }));
  EXPECT_EQ(json_array_text(tag_list), trees(tag_list, [](const auto& t) { return tags::to_json(t); }));
  EXPECT_EQ(json_array_text(views), trees(views, [](const auto& v) { return smart_views::to_json(v); }));
  EXPECT_EQ(json_array_text(creds), trees(creds, [](const auto& c) { return c.to_json(); }));
  EXPECT_EQ(json_array_text(hosts), trees(hosts, [](const auto& h) { return h.to_json(); }));
  // The lists above are never empty, so this case needs its own check.
  EXPECT_EQ(json_array_text(std::vector<tags::Tag>{}), "[]");
}

}  // namespace
}  // namespace bc
