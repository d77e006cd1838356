// The connection commands through the command table on a real database: validation and reference
// order, tag links on create and update, signing after every outcome, soft delete and restore of
// exactly the links that were live, and the device-local favourite and OS choice.
#include <gtest/gtest.h>

#include "db/connections.hpp"
#include "db/smart_views.hpp"
#include "db/tags.hpp"
#include "support/app_fixture.hpp"

namespace bc::test {
namespace {

// Each test here runs commands by name with JSON arguments, then checks the answer and the rows
// left in the database, so a wrong write shows even when the answer looks right. create() and
// tag() set up records and return what later calls pass back, while exec() puts rows straight into
// states a test needs without running a command. oplog_outbox is the shared signal: with the vault
// unlocked a signing step empties it, and with the vault locked it keeps every queued write. The
// final test compares list answers as text, decoding the compact table form back into records
// first.
class ConnectionCommands : public AppTest {
protected:
  // A refusal is recorded without stopping the test and yields a null value. Callers that then
  // read ["id"] as a string get an exception from the JSON library, so the first reported failure
  // is the one to look at.
  json create(json input) {
    auto r = call("create_connection", {{"input", std::move(input)}});
    EXPECT_TRUE(r) << error_text(r);
    return r ? *r : json();
  }
  // Sends no key, so tags made here differ only by workspace and value. A failure returns an empty
  // id and the test runs on.
  std::string tag(const std::string& team, const std::string& value) {
    auto r = call("create_tag", {{"input", {{"teamId", team}, {"value", value}}}});
    EXPECT_TRUE(r) << error_text(r);
    return r ? (*r)["id"].get<std::string>() : std::string();
  }
  // Counts waiting entries of the whole database, not of one record, so tests compare it with zero
  // or with an earlier reading.
  std::int64_t outbox() { return count("SELECT COUNT(*) FROM oplog_outbox"); }
};

// Several cases break more than one rule at once, and the message shows which check runs first.
// Blank host, port 0 and an unknown workspace together report only the host; a Reader workspace
// with a bad credential reports the role; a bad credential with a bad jump host reports the
// credential. The order is therefore fields, host, port, workspace, role, credential, jump host.
TEST_F(ConnectionCommands, RefusalsComeInOrderAndWriteNothing) {
  unlock();
  const auto reader = add_team("READER");
  const auto other = add_team("EDITOR");
  // This connection exists, but in another workspace than the one a create without teamId uses.
  // The last case thus shows that a valid id is not enough: the jump host must share the new
  // connection's workspace.
  const auto jump = create({{"name", "j"}, {"host", "j"}, {"teamId", other}})["id"].get<std::string>();
  struct Case {
    json input;
    std::string error;
  } cases[] = {
      {{{"host", "h"}}, "invalid args `input` for command `create_connection`: missing field `name`"},
      {{{"name", "n"}, {"host", "  "}, {"port", 0}, {"teamId", "nope"}}, "Host is required"},
      {{{"name", "n"}, {"host", "h"}, {"port", 65536}}, "Port must be between 1 and 65535"},
      {{{"name", "n"}, {"host", "h"}, {"teamId", "nope"}}, "workspace not found"},
      {{{"name", "n"}, {"host", "h"}, {"teamId", reader}, {"credentialId", "x"}},
       "You're a Reader in this team, so you can't change it"},
      {{{"name", "n"}, {"host", "h"}, {"credentialId", ""}, {"jumpHostId", ""}},
       "Credential not found in this workspace"},
      {{{"name", "n"}, {"host", "h"}, {"jumpHostId", ""}}, "Jump host not found in this workspace"},
      {{{"name", "n"}, {"host", "h"}, {"jumpHostId", jump}}, "Jump host not found in this workspace"},
  };
  // Read after the jump host was created, so the comparison below covers the refused calls alone.
  const auto before = count("SELECT COUNT(*) FROM connections");
  for (const auto& c : cases) {
    auto r = call("create_connection", {{"input", c.input}});
    EXPECT_EQ(error_text(r), c.error) << c.input.dump();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections"), before);

  const auto id = create({{"name", "a"}, {"host", "a"}})["id"].get<std::string>();
  // The id exists and is in the right workspace, so only the check against pointing at itself can
  // refuse it.
  auto self = call("update_connection", {{"id", id}, {"input", {{"name", "a"}, {"host", "a"}, {"jumpHostId", id}}}});
  EXPECT_EQ(error_text(self), "A connection cannot be its own jump host");
  // Marking the row deleted separates two checks: a blank host is still reported first, so input
  // is validated before the row is looked up, and with a good host a deleted row counts as not
  // found.
  exec("UPDATE connections SET is_deleted = 1 WHERE id = ?", id);
  EXPECT_EQ(error_text(call("update_connection", {{"id", id}, {"input", {{"name", "a"}, {"host", " "}}}})),
            "Host is required");
  EXPECT_EQ(error_text(call("update_connection", {{"id", id}, {"input", {{"name", "a"}, {"host", "a"}}}})),
            "connection not found");
}

TEST_F(ConnectionCommands, CreateAndUpdateKeepOrReplaceForwardsLinksAndReferences) {
  unlock();
  const auto other = add_team("EDITOR");
  const auto live = tag(personal, "live");
  const auto foreign = tag(other, "foreign");
  exec("INSERT INTO credentials (id, team_id, name, cred_type, created_at, updated_at) VALUES ('cred', ?, 'c', "
       "'AGENT', 1, 1)",
       personal);

  // Covers the clean-up of input in one call. The blank name falls back to the trimmed host, the
  // absent port becomes 22, and a dynamic forward loses its destination, so "x" and 5 are stored
  // as "" and 0. Of the four tag ids only one link remains: foreign belongs to another workspace,
  // "unknown" has no row, and live is given twice.
  auto c = create({{"name", "  "},
                   {"host", " db1.example "},
                   {"username", " root "},
                   {"credentialId", "cred"},
                   {"portForwards", {{{"kind", "dynamic"}, {"bindPort", 1080}, {"destHost", "x"}, {"destPort", 5}}}},
                   {"tagIds", {live, foreign, "unknown", live}}});
  const auto id = c["id"].get<std::string>();
  EXPECT_EQ(c["teamId"], personal);
  EXPECT_EQ(c["name"], "db1.example");
  EXPECT_EQ(c["port"], 22);
  EXPECT_EQ(c["username"], "root");
  EXPECT_EQ(c["tagIds"], json::array({live}));
  EXPECT_EQ(c["portForwards"][0]["destHost"], "");
  EXPECT_EQ(c["isFavorite"], false);
  EXPECT_TRUE(c["lastConnectedAt"].is_null());
  // Compared as text, so key order and spacing count too. bindHost is written as an empty string
  // although the input left it out.
  EXPECT_EQ(text("SELECT port_forwards FROM connections WHERE id = ?", id),
            R"([{"kind":"dynamic","bindHost":"","bindPort":1080,"destHost":"","destPort":0}])");

  // Absent forwards and tags keep them; absent references clear them; teamId never moves it.
  auto u = call("update_connection", {{"id", id}, {"input", {{"name", "n"}, {"host", "h"}, {"teamId", other}}}});
  ASSERT_TRUE(u) << error_text(u);
  EXPECT_EQ((*u)["teamId"], personal);
  EXPECT_EQ((*u)["portForwards"].size(), 1u);
  EXPECT_EQ((*u)["tagIds"], json::array({live}));
  EXPECT_TRUE((*u)["credentialId"].is_null());

  // An empty array is an order to clear, unlike an absent field, which keeps what is stored.
  u = call("update_connection",
           {{"id", id},
            {"input", {{"name", "n"}, {"host", "h"}, {"portForwards", json::array()}, {"tagIds", json::array()}}}});
  ASSERT_TRUE(u) << error_text(u);
  EXPECT_TRUE((*u)["portForwards"].empty());
  EXPECT_TRUE((*u)["tagIds"].empty());
  // Unlinking marks the link row deleted instead of removing it. One row also confirms that the
  // repeated tag id made a single link.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connection_tags WHERE connection_id = ? AND is_deleted = 1", id), 1);
}

TEST_F(ConnectionCommands, SignsAfterSuccessAndFailureButNotForLocalState) {
  unlock();
  const auto reader = add_team("READER");
  ASSERT_GT(outbox(), 0);  // the seeded workspace and the team rows wait to be signed

  // A refused write still runs the signing step, which signs what others left in the outbox.
  auto refused = call("create_connection", {{"input", {{"name", "n"}, {"host", "h"}, {"teamId", reader}}}});
  EXPECT_EQ(error_text(refused), "You're a Reader in this team, so you can't change it");
  EXPECT_EQ(outbox(), 0);
  // Read once the outbox is empty, so entries left by the setup are already included in the
  // baseline.
  const auto ops = count("SELECT COUNT(*) FROM operations_log");

  const auto id = create({{"name", "n"}, {"host", "h"}})["id"].get<std::string>();
  EXPECT_EQ(outbox(), 0);
  // The new connection leads to exactly one stored INSERT operation, signed within the same call.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations_log WHERE record_id = ? AND action = 'INSERT'", id), 1);

  // Device-local writes leave no outbox entry and run no signing.
  exec("INSERT INTO tags (id, team_id, value, created_at, updated_at) VALUES ('pending', ?, 'p', 1, 1)", personal);
  // This one waiting entry is the probe for the next three calls: signing would bring the count to
  // 0, and a queued write would raise it to 2. It must stay at 1.
  ASSERT_EQ(outbox(), 1);
  ASSERT_TRUE(call("set_favorites", {{"ids", {id}}, {"favorite", true}}));
  ASSERT_TRUE(call("set_os_override", {{"ids", {id}}, {"os", "ubuntu"}}));
  ASSERT_TRUE(call("create_smart_view", {{"input", {{"name", "v"}, {"query", ""}}}}));
  EXPECT_EQ(outbox(), 1);

  // Unreadable arguments run neither the store work nor the signing step.
  EXPECT_EQ(error_text(call("delete_connections", {{"ids", "x"}})),
            "invalid args `ids` for command `delete_connections`: invalid type: string, expected a sequence");
  EXPECT_EQ(outbox(), 1);
  // An empty list is valid input, so the call reaches the signing step with nothing to delete and
  // takes the outbox from 1 to 0. The string above failed before that point.
  ASSERT_TRUE(call("delete_connections", {{"ids", json::array()}}));
  EXPECT_EQ(outbox(), 0);
  EXPECT_GT(count("SELECT COUNT(*) FROM operations_log"), ops);
}

// The vault stays locked here, so queued writes remain countable. Tags a, b and c are linked up to
// the delete, "gone" is unlinked before it, and "later" is linked at the delete but has its tag
// deleted afterwards; only the first three may return.
TEST_F(ConnectionCommands, RestoreBringsBackExactlyTheLinksLiveAtDelete) {
  const std::string t[] = {tag(personal, "a"), tag(personal, "b"), tag(personal, "c"), tag(personal, "gone"),
                           tag(personal, "later")};
  const auto id =
      create({{"name", "n"}, {"host", "h"}, {"tagIds", {t[0], t[1], t[2], t[3], t[4]}}})["id"].get<std::string>();
  // Shares tag a with the first connection, so a restore that picked links by tag alone would
  // wrongly revive this one's link.
  const auto other = create({{"name", "o"}, {"host", "o"}, {"tagIds", {t[0]}}})["id"].get<std::string>();
  // Unlinked before the delete: keeps its own time and stays unlinked.
  ASSERT_TRUE(call("bulk_tag_connections", {{"connectionIds", {id}}, {"add", json::array()}, {"remove", {t[3]}}}));
  // count() is used here to read a single number, the time of the unlink. Only one connection ever
  // had this tag, so the tag id is enough to find the row.
  const auto removed_at = count("SELECT updated_at FROM connection_tags WHERE tag_id = ?", t[3]);

  ASSERT_TRUE(call("delete_connections", {{"ids", {id, other, "unknown"}}}));
  // One delete call stamps one time on all the links it takes down, across both connections: a, b,
  // c and "later" of the first, and a of the other. The link removed earlier is left out because
  // it has its own time.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT updated_at) FROM connection_tags WHERE connection_id IN (?, ?) "
                  "AND is_deleted = 1 AND tag_id != ?",
                  id, other, t[3]),
            1);
  // The links taken down carry the same time as their connection, which sets them apart from links
  // removed before. Four match: a, b, c and "later".
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections c JOIN connection_tags ct ON ct.connection_id = c.id "
                  "WHERE c.id = ? AND ct.updated_at = c.updated_at",
                  id),
            4);
  // The delete must not restamp a link that was already removed, or it would look like one that
  // was live at the delete.
  EXPECT_EQ(count("SELECT updated_at FROM connection_tags WHERE tag_id = ?", t[3]), removed_at);
  // A tag deleted after the connection stays unlinked on restore.
  ASSERT_TRUE(call("delete_tag", {{"id", t[4]}}));

  ASSERT_TRUE(call("restore_connections", {{"ids", {id}}}));
  auto c = call("list_connections", {{"teamId", personal}});
  ASSERT_TRUE(c);
  // Only the first connection was restored; the other stays out of the list.
  ASSERT_EQ(c->size(), 1u);
  auto ids = (*c)[0]["tagIds"].get<std::vector<std::string>>();
  // Both sides are sorted because the order of the tag ids is not what this test checks.
  std::ranges::sort(ids);
  std::vector<std::string> want{t[0], t[1], t[2]};
  std::ranges::sort(want);
  EXPECT_EQ(ids, want);
  // Deleting twice, and restoring a live connection, change nothing (the locked vault keeps the
  // outbox, so any write would show there).
  const auto before = outbox();
  ASSERT_TRUE(call("restore_connections", {{"ids", {id}}}));
  ASSERT_TRUE(call("delete_connections", {{"ids", {other}}}));
  EXPECT_EQ(outbox(), before);
  // The link to the shared tag is still deleted for the other connection, so restoring the first
  // one did not reach it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connection_tags WHERE connection_id = ? AND is_deleted = 1", other), 1);
}

TEST_F(ConnectionCommands, ReaderRefusalStopsTheWholeCall) {
  const auto team = add_team("EDITOR");
  const auto mine = create({{"name", "m"}, {"host", "m"}})["id"].get<std::string>();
  const auto theirs = create({{"name", "t"}, {"host", "t"}, {"teamId", team}})["id"].get<std::string>();
  // The role is lowered only after both connections exist, since creating one in the team needs
  // the right to write there.
  exec("UPDATE team_members SET role = 'READER' WHERE team_id = ?", team);
  // The writable connection comes first in the list, yet it is not deleted either: one refused
  // workspace leaves the whole call without effect.
  EXPECT_EQ(error_text(call("delete_connections", {{"ids", {mine, theirs}}})),
            "You're a Reader in this team, so you can't change it");
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections WHERE is_deleted = 1"), 0);
  // Device-local marks need no write right.
  EXPECT_TRUE(call("set_favorites", {{"ids", {theirs}}, {"favorite", true}}));
  EXPECT_TRUE(call("set_os_override", {{"ids", {theirs}}, {"os", "none"}}));
}

TEST_F(ConnectionCommands, FavouritesAndOsOverride) {
  const auto id = create({{"name", "n"}, {"host", "h"}})["id"].get<std::string>();
  // The valid id comes first, but its row is gone again after the unknown id breaks the foreign
  // key, so the call is all or nothing. delete_connections differs: it passes over unknown ids.
  EXPECT_EQ(error_text(call("set_favorites", {{"ids", {id, "unknown"}}, {"favorite", true}})),
            "database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM connection_local_state"), 0);

  // OS names are matched with case, and an empty string is an unknown name, not a way to clear the
  // choice. Clearing takes null or an absent argument.
  EXPECT_EQ(error_text(call("set_os_override", {{"ids", {id}}, {"os", "Ubuntu"}})), "Unknown OS Ubuntu");
  EXPECT_EQ(error_text(call("set_os_override", {{"ids", {id}}, {"os", ""}})), "Unknown OS ");
  ASSERT_TRUE(call("set_os_override", {{"ids", {id}}}));  // absent counts as null: creates the row
  EXPECT_EQ(count("SELECT COUNT(*) FROM connection_local_state WHERE connection_id = ? AND is_favorite = 0 AND "
                  "connect_count = 0 AND os_override IS NULL AND os_detected_at IS NULL",
                  id),
            1);
  // A marker value to follow the detection time. Choosing "none" is a real choice and keeps the 5,
  // while null drops the choice and the detection time with it.
  exec("UPDATE connection_local_state SET os_detected_at = 5");
  ASSERT_TRUE(call("set_os_override", {{"ids", {id}}, {"os", "none"}}));
  EXPECT_EQ(count("SELECT os_detected_at FROM connection_local_state"), 5);
  ASSERT_TRUE(call("set_os_override", {{"ids", {id}}, {"os", nullptr}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM connection_local_state WHERE os_detected_at IS NULL"), 1);

  // Favourite and usage survive delete and restore.
  ASSERT_TRUE(call("set_favorites", {{"ids", {id}}, {"favorite", true}}));
  ASSERT_TRUE(db::connections::record_use(db.pool, id));
  ASSERT_TRUE(call("delete_connections", {{"ids", {id}}}));
  ASSERT_TRUE(db::connections::record_use(db.pool, id));  // a deleted connection is counted too
  ASSERT_TRUE(call("restore_connections", {{"ids", {id}}}));
  auto c = db::connections::get_connection(db.pool, id);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->is_favorite);
  // One use before the delete and one while deleted make 2, so neither delete nor restore resets
  // the counter.
  EXPECT_EQ(c->connect_count, 2);
  EXPECT_TRUE(c->last_connected_at);
  // An id without a connection row fails as a database error. A deleted connection can still be
  // counted because its row remains.
  EXPECT_EQ(db::connections::record_use(db.pool, "unknown").error().kind(), AppError::Kind::Db);
}

TEST_F(ConnectionCommands, ListsByNameWithoutAsciiCase) {
  // Plain byte order would give Alpha, Gamma, alpha2, beta, as capitals sort before small letters.
  // The expected order shows that case is ignored.
  for (auto name : {"beta", "Alpha", "alpha2", "Gamma"}) create({{"name", name}, {"host", "h"}});
  auto all = call("list_connections", {{"teamId", nullptr}});
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& c : *all) names.push_back(c["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha2", "beta", "Gamma"}));
  // Listing an unknown workspace gives an empty list, whereas creating in one is refused.
  EXPECT_TRUE(call("list_connections", {{"teamId", "unknown"}})->empty());
  // A missing top-level argument has its own message, different from that for a field missing
  // inside input.
  EXPECT_EQ(error_text(call("update_connection", {{"input", {{"name", "n"}, {"host", "h"}}}})),
            "command update_connection missing required key id");
}

TEST_F(ConnectionCommands, ListsOnlyTheRowsAskedForInListOrder) {
  const auto other = add_team("EDITOR");
  const auto b = create({{"name", "beta"}, {"host", "b"}})["id"].get<std::string>();
  const auto a = create({{"name", "Alpha"}, {"host", "a"}, {"teamId", other}})["id"].get<std::string>();
  const auto gone = create({{"name", "gone"}, {"host", "g"}})["id"].get<std::string>();
  create({{"name", "not asked"}, {"host", "n"}});
  ASSERT_TRUE(call("delete_connections", {{"ids", {gone}}}));
  ASSERT_TRUE(call("set_favorites", {{"ids", {b}}, {"favorite", true}}));

  // Five ids give two rows: b is repeated, "unknown" has no row and gone is deleted. Row a comes
  // from another workspace, which a null teamId allows.
  auto some = call("list_connections", {{"teamId", nullptr}, {"ids", {b, "unknown", gone, a, b}}});
  ASSERT_TRUE(some) << error_text(some);
  auto all = call("list_connections");
  ASSERT_TRUE(all);
  // The rows asked for that are live, in name order, each exactly as the whole list has it.
  ASSERT_EQ(some->size(), 2u) << some->dump();
  // The indexes line up because the full list is Alpha, beta, "not asked", so the two requested
  // rows are also its first two.
  EXPECT_EQ((*some)[0], (*all)[0]);
  EXPECT_EQ((*some)[1], (*all)[1]);
  EXPECT_EQ((*some)[1]["isFavorite"], true);
  // An empty id list asks for no rows; it must not be taken as the absence of a filter.
  EXPECT_EQ(*call("list_connections", {{"ids", json::array()}}), json::array());
  EXPECT_EQ(error_text(call("list_connections", {{"ids", "x"}})),
            "invalid args `ids` for command `list_connections`: invalid type: string, expected a sequence");
}

// What the page's bridge layer makes of a table-form answer (util/json_table.hpp): the array of
// records it stands for, members in column order.
json from_table(const std::string& text) {
  // JSON text cannot begin with '#', so this character tells the two answer forms apart. The
  // failure is not fatal, and the null returned makes the caller's comparison fail as well.
  if (text.empty() || text[0] != '#') {
    ADD_FAILURE() << "not in the table form: " << text.substr(0, 80);
    return nullptr;
  }
  const json t = json::parse(text.substr(1));
  json out = json::array();
  const auto rows = t.at("rows").get<std::size_t>();
  // Rows are created before the columns are read, so each column can fill them by index and zero
  // rows still give an empty array.
  for (std::size_t i = 0; i < rows; ++i) out.push_back(json::object());
  for (const auto& col : t.at("cols")) {
    const auto name = col.at(0).get<std::string>();
    const auto kind = col.at(1).get<std::string>();
    for (std::size_t i = 0; i < rows; ++i) {
      // Kind "v" holds one value per row, in row order.
      if (kind == "v") {
        out[i][name] = col.at(2).at(i);
      } else if (kind == "d") {
        // Kind "d" stores values once and an index per row: values ["h", "db"] with indexes [0, 0,
        // 1] give h, h, db.
        out[i][name] = col.at(2).at(col.at(3).at(i).get<std::size_t>());
      } else {
        // Kind "l" has a list of indexes per row: values ["x", "y"] and the entry [1, 0] give
        // ["y", "x"], and an empty entry gives an empty list.
        EXPECT_EQ(kind, "l");
        json list = json::array();
        for (const auto& k : col.at(3).at(i)) list.push_back(col.at(2).at(k.get<std::size_t>()));
        out[i][name] = std::move(list);
      }
    }
  }
  return out;
}

// The list answers are written as text; the text must be the one their values always gave.
TEST_F(ConnectionCommands, ListAnswersAreTheTextOfTheirRecords) {
  const auto tag_id = tag(personal, "prod");
  // The colour holds a byte that is not valid UTF-8. Its literal is split because a hex escape
  // takes in every hex digit that follows, so the 0 would become part of it.
  exec("UPDATE tags SET key = ?, color = ? WHERE id = ?", std::string("env \"quoted\"\n"),
       std::string("#\xff"
                   "0"),
       tag_id);
  // Names that test escaping: quotes, a tab, multi-byte characters, and a final name that ends in
  // the middle of a UTF-8 sequence.
  const std::vector<std::string> names = {"web \"one\"", "tab\there", "Zürich 東京 \U0001F600", "bad \xC3"};
  std::vector<std::string> ids;
  for (const auto& name : names) {
    // ids.size() is read before the push, so usernames alternate between null and root, and both
    // forms occur in the list.
    ids.push_back(create(
        {{"name", "placeholder"},
         {"host", "h"},
         {"username", ids.size() % 2 ? json("root") : json(nullptr)},
         {"notes", "line\nnext\u0001"},
         {"tagIds", {tag_id}},
         {"portForwards", {{{"kind", "local"}, {"bindPort", 8080}, {"destHost", "db"}, {"destPort", 5432}}}}})["id"]);
    // Earlier rows have already been renamed, so the placeholder name matches just the row created
    // in this round.
    exec("UPDATE connections SET name = ? WHERE name = 'placeholder'", name);  // as a peer or import may store it
  }
  ASSERT_TRUE(call("create_smart_view", {{"input", {{"name", "v \"1\""}, {"query", "env:prod\t-x"}}}}));

  ASSERT_TRUE(call("set_favorites", {{"ids", {ids[1], ids[2]}}, {"favorite", true}}));
  auto text_of = [&](std::string name, json args = json::object(), bool table = false) {
    // The answer arrives through a callback. Waiting on the future keeps this promise alive until
    // the callback has set it, which the capture by reference depends on.
    std::promise<Result<std::string>> done;
    commands::Call c;
    c.name = std::move(name);
    c.args = std::move(args);
    c.table_answers = table;
    commands::dispatch_text(commands::CommandTable::instance(), state, std::move(c),
                            [&](Result<std::string> r) { done.set_value(std::move(r)); });
    auto r = done.get_future().get();
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::string();
  };
  auto tree_text = [](const auto& list) {
    // Builds the expected text the slower way, one JSON value per record and then the whole array,
    // as a reference for the text the command answers.
    json arr = json::array();
    for (const auto& x : list) arr.push_back(to_json(x));
    return commands::answer_text(arr);
  };
  auto conns = db::connections::list_connections(db.pool, std::nullopt);
  ASSERT_TRUE(conns);
  ASSERT_EQ(conns->size(), names.size());
  EXPECT_EQ(text_of("list_connections"), tree_text(*conns));
  EXPECT_EQ(text_of("list_tags"), tree_text(*db::tags::list_tags(db.pool, std::nullopt)));
  EXPECT_EQ(text_of("list_smart_views"), tree_text(*db::smart_views::list_smart_views(db.pool)));
  // The value answer of the same call parses that text.
  EXPECT_EQ(commands::answer_text(*call("list_connections")), tree_text(*conns));
  // For a caller that reads the table form, the list comes in it and stands for the same text.
  const std::string table = text_of("list_connections", json::object(), true);
  EXPECT_EQ(commands::answer_text(from_table(table)), tree_text(*conns)) << table;
  // An empty result must still come in the table form, because from_table reports a failure for
  // plain "[]".
  EXPECT_EQ(from_table(text_of("list_connections", {{"ids", json::array()}}, true)), json::array());
  // The other lists, and every caller that did not ask for it, get JSON.
  EXPECT_EQ(text_of("list_tags", json::object(), true), tree_text(*db::tags::list_tags(db.pool, std::nullopt)));
}

}  // namespace
}  // namespace bc::test
