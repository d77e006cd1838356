// Connection, forward, tag and smart-view records: reading their JSON forms, validation and the
// stored forward text. Pure: no database.
#include <gtest/gtest.h>

#include "db/connection_types.hpp"
#include "db/connections.hpp"
#include "db/smart_views.hpp"
#include "db/tags.hpp"

namespace bc::db {
namespace {

using connections::ConnectionInput;
using connections::ForwardKind;
using connections::PortForward;

// Passes literal JSON, rows and text through the record functions and compares the results or the
// exact refusal words. Input goes through two stages: the read_ functions check shape and type and
// fail with a bare string, then the validate_ functions trim, normalise and apply the value rules,
// failing with an AppError. For connections the forwards leave validation as JSON text, and
// forwards_from_text and connection_from_row turn such text back into records. The tests share no
// state, only the input() helper.
TEST(TextRules, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(text::trim("  db1.example  "), "db1.example");
  EXPECT_EQ(text::trim("\t\u00a0\u3000a b\u2028\u0085"), "a b");  // inner space kept
  EXPECT_EQ(text::trim("\u200b x"), "\u200b x");                  // zero-width space is not White_Space
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_EQ(text::trim("\xff "), "\xff");  // a malformed byte is text, not white space
  // A no-break space counts as a space here just as it does in trim, so the check is not limited
  // to ASCII.
  EXPECT_TRUE(text::has_space_comma_colon("a\u00a0b"));
  EXPECT_TRUE(text::has_space_comma_colon("a,b"));
  EXPECT_TRUE(text::has_space_comma_colon("a:b"));
  EXPECT_FALSE(text::has_space_comma_colon("prod-é_1"));
}

// Reader failures are compared as plain strings, unlike the AppError that validation returns. With
// several members missing the first in reading order is named, so an empty object reports `name`
// and not `host`.
TEST(ConnectionInputReader, RefusesWithTheReadersWords) {
  struct Case {
    json in;
    // The connection's port is read as a u64, so the reader refuses -1 but leaves the 65535 limit
    // to validate_input. A forward's port is read as a u16, and 70000 already fails here. Null is
    // refused for `notes` and `destHost`, which may be left out but not nulled.
    std::string message;
  } cases[] = {
      {json::object(), "missing field `name`"},
      {{{"name", "x"}}, "missing field `host`"},
      {{{"name", 1}, {"host", "h"}}, "invalid type: integer, expected a string"},
      {{{"name", "x"}, {"host", "h"}, {"port", -1}}, "invalid value: integer, expected u64"},
      {{{"name", "x"}, {"host", "h"}, {"port", 22.5}}, "invalid type: floating point, expected u64"},
      {{{"name", "x"}, {"host", "h"}, {"notes", nullptr}}, "invalid type: null, expected a string"},
      {{{"name", "x"}, {"host", "h"}, {"portForwards", {{{"bindPort", 1}}}}}, "missing field `kind`"},
      {{{"name", "x"}, {"host", "h"}, {"portForwards", {{{"kind", "local"}}}}}, "missing field `bindPort`"},
      {{{"name", "x"}, {"host", "h"}, {"portForwards", {{{"kind", "tunnel"}, {"bindPort", 1}}}}},
       "unknown variant, expected one of `local`, `remote`, `dynamic`"},
      {{{"name", "x"}, {"host", "h"}, {"portForwards", {{{"kind", "local"}, {"bindPort", 70000}}}}},
       "invalid value: integer, expected u16"},
      {{{"name", "x"}, {"host", "h"}, {"portForwards", {{{"kind", "local"}, {"bindPort", 1}, {"destHost", nullptr}}}}},
       "invalid type: null, expected a string"},
      {"text", "invalid type: string, expected struct ConnectionInput"},
      {json::array({nullptr, "n"}), "invalid length 2, expected struct ConnectionInput with 10 elements"},
  };
  for (const auto& c : cases) {
    auto r = connections::read_connection_input(c.in);
    ASSERT_FALSE(r) << c.in.dump();
    EXPECT_EQ(r.error(), c.message) << c.in.dump();
  }
}

TEST(ConnectionInputReader, ReadsObjectsAndPositionalArrays) {
  // Null for `teamId` and `port` reads as not given, the unknown member `extra` is ignored, and
  // the absent `notes` becomes an empty string. The two forwards mix the object form with the
  // positional one, whose order is kind, bindHost, bindPort, destHost, destPort.
  json obj = {{"teamId", nullptr},
              {"name", "n"},
              {"host", "h"},
              {"port", nullptr},
              {"extra", 1},
              {"portForwards",
               {{{"kind", "dynamic"}, {"bindPort", 1080}}, json::array({"local", "", 80, "web", 8080})}},
              {"tagIds", {"a", "b"}}};
  auto in = connections::read_connection_input(obj);
  ASSERT_TRUE(in) << in.error();
  EXPECT_FALSE(in->team_id);
  EXPECT_FALSE(in->port);
  EXPECT_EQ(in->notes, "");
  ASSERT_EQ(in->port_forwards->size(), 2u);
  EXPECT_EQ((*in->port_forwards)[1], (PortForward{ForwardKind::Local, "", 80, "web", 8080}));
  EXPECT_EQ(*in->tag_ids, (std::vector<std::string>{"a", "b"}));

  // Positions follow the member order teamId, name, host, port, username, credentialId,
  // jumpHostId, notes, portForwards, tagIds. The array stops after eight of the ten, and the
  // missing tail reads as not given.
  auto arr = connections::read_connection_input(json::array({"t", "n", "h", 2222, nullptr, "c", nullptr, "notes"}));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(*arr->team_id, "t");
  EXPECT_EQ(*arr->port, 2222u);
  EXPECT_EQ(*arr->credential_id, "c");
  EXPECT_EQ(arr->notes, "notes");
  EXPECT_FALSE(arr->port_forwards);
}

// Leaves the name empty, which validation accepts by falling back to the host, so a test only sets
// the fields it is about.
ConnectionInput input(std::string host, std::optional<std::uint64_t> port = std::nullopt) {
  ConnectionInput in;
  in.host = std::move(host);
  in.port = port;
  return in;
}

TEST(ConnectionValidation, RefusesInOrder) {
  // A valid forward goes first, so a refusal shows that checking continues past the first entry.
  auto with_forward = [](PortForward f) {
    auto in = input("h");
    in.port_forwards = std::vector<PortForward>{PortForward{ForwardKind::Local, "", 8080, "ok", 80}, f};
    return in;
  };
  struct Case {
    ConnectionInput in;
    // Addresses are trimmed and stripped of brackets before they are checked, and the message
    // quotes the stripped form: " [-x] " is reported as "-x". For the same reason "[]" counts as
    // an empty destination. Ports 0 and 65536 sit just outside either end of the allowed range.
    std::string message;
  } cases[] = {
      {input(" \t\u3000", 0), "Host is required"},  // host before port
      {input("h", 0), "Port must be between 1 and 65535"},
      {input("h", 65536), "Port must be between 1 and 65535"},
      {with_forward({ForwardKind::Local, "", 0, "x", 1}), "Port forwards need a listening port between 1 and 65535"},
      {with_forward({ForwardKind::Local, " [-x] ", 1, "x", 1}), "Invalid listening address \"-x\" in a port forward"},
      {with_forward({ForwardKind::Remote, "", 1, "a b", 1}), "Invalid destination host \"a b\" in a port forward"},
      {with_forward({ForwardKind::Local, "", 1, "[]", 80}), "Port forwards need a destination host and port"},
      {with_forward({ForwardKind::Local, "", 1, "x", 0}), "Port forwards need a destination host and port"},
  };
  for (const auto& c : cases) {
    auto r = connections::validate_input(c.in);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), AppError::validation(c.message));
  }
}

TEST(ConnectionValidation, NormalisesFields) {
  auto in = input("  db1.example  ");
  // A name that is blank after trimming is replaced by the trimmed host, while the notes keep
  // their outer spaces.
  in.name = "   ";
  in.username = " root ";
  in.notes = "  keep  ";
  // A dynamic forward has no fixed destination, so "ignored" and 9 come out as an empty string and
  // 0. The zone suffix %eth0 survives the removal of spaces and brackets.
  in.port_forwards = std::vector<PortForward>{{ForwardKind::Dynamic, "[::1]", 1080, "ignored", 9},
                                              {ForwardKind::Local, " *", 8080, " [fe80::1%eth0] ", 80}};
  auto n = connections::validate_input(in);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(n->host, "db1.example");
  EXPECT_EQ(n->name, "db1.example");
  EXPECT_EQ(n->username, "root");
  EXPECT_EQ(n->notes, "  keep  ");
  EXPECT_EQ(n->port, 22);
  // The forwards come back as JSON text with the members in a fixed order, and the comparison is
  // exact, so a change of order or spacing fails here.
  EXPECT_EQ(*n->port_forwards,
            R"([{"kind":"dynamic","bindHost":"::1","bindPort":1080,"destHost":"","destPort":0},)"
            R"({"kind":"local","bindHost":"*","bindPort":8080,"destHost":"fe80::1%eth0","destPort":80}])");

  auto blank_user = input("h", 65535);
  blank_user.username = "   ";
  // An empty list and no list stay distinct: the first gives the text "[]", the second, checked on
  // the last line of this test, gives no text at all.
  blank_user.port_forwards = std::vector<PortForward>{};
  auto b = connections::validate_input(blank_user);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->username);
  EXPECT_EQ(b->port, 65535);
  EXPECT_EQ(*b->port_forwards, "[]");
  EXPECT_FALSE(connections::validate_input(input("h"))->port_forwards);
}

// Reading is all or nothing: one unknown kind in the second entry also discards the valid first
// one. An object in place of the array, characters after the closing bracket and a port of 65536
// discard everything too, while white space around the array is accepted. Nothing is reported to
// the caller, which just gets an empty list.
TEST(StoredForwards, UnreadableTextGivesNoForwards) {
  using connections::forwards_from_text;
  EXPECT_TRUE(forwards_from_text("not json").empty());
  EXPECT_TRUE(forwards_from_text(R"({"kind":"local","bindPort":1})").empty());
  EXPECT_TRUE(forwards_from_text(R"([{"kind":"local","bindPort":1},{"kind":"tunnel","bindPort":2}])").empty());
  EXPECT_TRUE(forwards_from_text(R"([{"kind":"local","bindPort":1}] x)").empty());
  EXPECT_TRUE(forwards_from_text(R"([{"kind":"local","bindPort":65536}])").empty());
  auto f = forwards_from_text(R"( [{"kind":"remote","bindPort":9}] )");
  ASSERT_EQ(f.size(), 1u);
  // Members left out of the stored text take their defaults, an empty host and port 0.
  EXPECT_EQ(f[0], (PortForward{ForwardKind::Remote, "", 9, "", 0}));
}

TEST(ConnectionRecord, BuildsFromRow) {
  connections::ConnectionRow row;
  row.id = "c";
  row.port_forwards = "[oops";
  // The text is split at every comma and empty pieces are kept, so "a,b,,c" gives four tags. A
  // default row gives no tags at all, not one empty tag.
  row.tag_ids = "a,b,,c";
  auto c = connections::connection_from_row(row);
  EXPECT_TRUE(c.port_forwards.empty());
  EXPECT_EQ(c.tag_ids, (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_TRUE(connections::connection_from_row(connections::ConnectionRow{}).tag_ids.empty());

  auto j = connections::to_json(c);
  std::vector<std::string> keys;
  // Keys are collected into a vector and not a set, so the order of the members is checked along
  // with their names.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "teamId", "name", "host", "port", "username", "credentialId", "jumpHostId",
                                      "notes", "portForwards", "tagIds", "isFavorite", "lastConnectedAt",
                                      "connectCount", "osId", "osName", "osOverride", "createdAt", "updatedAt"}));
  // An unset optional is written as null and not left out. The key list is taken beforehand
  // because operator[] on a non-const json would itself add a missing key as null.
  EXPECT_TRUE(j["username"].is_null());
}

TEST(TagValidation, ValueFirstThenCharacters) {
  struct Case {
    // The first case breaks both rules, and the message shows that the blank value is reported
    // before the bad key. An empty key is allowed, which is why later cases use one to test the
    // value alone.
    std::string key, value, message;
  } cases[] = {
      {"a b", "   ", "Tag value is required"},
      {"a b", "x", "Tags cannot contain spaces, commas, or extra colons"},
      {"a,b", "x", "Tags cannot contain spaces, commas, or extra colons"},
      {"a:b", "x", "Tags cannot contain spaces, commas, or extra colons"},
      {"", "a\tb", "Tags cannot contain spaces, commas, or extra colons"},
      {"", "a\u00a0b", "Tags cannot contain spaces, commas, or extra colons"},
      {"env", "pr:od", "Tags cannot contain spaces, commas, or extra colons"},
  };
  for (const auto& c : cases) {
    auto r = tags::validate_tag({std::nullopt, c.key, c.value, std::nullopt});
    ASSERT_FALSE(r) << c.key << "/" << c.value;
    EXPECT_EQ(r.error(), AppError::validation(c.message));
  }
  // Validation returns the key and value as a trimmed pair, so callers have to use that pair and
  // not their own input.
  auto ok = tags::validate_tag({std::nullopt, " env ", " prod ", std::nullopt});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "env");
  EXPECT_EQ(ok->second, "prod");
  EXPECT_EQ(tags::label("", "prod"), "prod");
  EXPECT_EQ(tags::label("env", "prod"), "env:prod");
}

TEST(RecordReaders, TagAndSmartViewInputs) {
  EXPECT_EQ(tags::read_tag_input(json{{"key", "k"}}).error(), "missing field `value`");
  // Null for a tag's key reads as an empty key, unlike a connection's `notes`, where null is
  // refused.
  auto t = tags::read_tag_input(json{{"teamId", nullptr}, {"key", nullptr}, {"value", "v"}, {"color", nullptr}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->key, "");
  EXPECT_FALSE(t->color);

  EXPECT_EQ(smart_views::read_smart_view_input(json{{"name", "n"}}).error(), "missing field `query`");
  EXPECT_EQ(smart_views::read_smart_view_input(json{{"name", "n"}, {"query", ""}, {"position", 1.5}}).error(),
            "invalid type: floating point, expected i64");
  // An empty query is accepted because only its absence is refused, and the position is signed, so
  // -1 is kept.
  auto v = smart_views::read_smart_view_input(json{{"name", "n"}, {"query", ""}, {"position", -1}});
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->position, -1);
  EXPECT_EQ(smart_views::validate_input(" \t"), Status(fail(AppError::validation("Smart view name is required"))));
}

}  // namespace
}  // namespace bc::db
