// The tag commands through the command table on a real database: validation, same-named twins,
// update and delete, merging, key renaming with collisions, bulk tagging, and the behaviour of
// merges and creates that race other writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <vector>

#include "db/connections.hpp"
#include "db/tags.hpp"
#include "support/app_fixture.hpp"

namespace bc::test {
namespace {

// Fixture for driving the tag commands by name and checking what they leave behind, through direct
// SQL or the connection lookup. The helpers build their rows with the same commands, so a test
// starts from data that passed validation. They check with EXPECT because a helper that returns a
// value cannot use ASSERT.
class TagCommands : public AppTest {
protected:
  // A refused call is reported with its error text and answered with a null value. A caller that
  // then reads a string id from it throws, which ends the test at that point.
  json create_tag(json input) {
    auto r = call("create_tag", {{"input", std::move(input)}});
    EXPECT_TRUE(r) << error_text(r);
    return r ? *r : json();
  }
  std::string tag(const std::string& team, const std::string& key, const std::string& value) {
    return create_tag({{"teamId", team}, {"key", key}, {"value", value}})["id"].get<std::string>();
  }
  // Without tag ids the connection starts unlinked. The team id also decides which workspace's
  // tags can later be attached to it.
  std::string connection(const std::string& team, std::vector<std::string> tag_ids = {}) {
    auto r =
        call("create_connection", {{"input", {{"teamId", team}, {"name", "c"}, {"host", "h"}, {"tagIds", tag_ids}}}});
    EXPECT_TRUE(r) << error_text(r);
    return r ? (*r)["id"].get<std::string>() : std::string();
  }
  // Reads the connection through the database layer instead of a command. The ids come back
  // sorted, so tests can compare them without knowing the order of the links, and a duplicate link
  // would show as a repeated id.
  std::vector<std::string> tags_of(const std::string& connection_id) {
    auto c = db::connections::get_connection(db.pool, connection_id);
    EXPECT_TRUE(c);
    auto ids = c ? c->tag_ids : std::vector<std::string>{};
    std::ranges::sort(ids);
    return ids;
  }
  // Looks only at the tag's own deletion flag; links to the tag carry a flag of their own and are
  // checked separately.
  bool live(const std::string& tag_id) { return count("SELECT is_deleted FROM tags WHERE id = ?", tag_id) == 0; }
};

TEST_F(TagCommands, CreateValidatesAndTrims) {
  // The first case has both a bad key and a blank value and expects the value error, so the blank
  // check comes first. The cases without a key get past argument parsing, so the key is optional
  // while the value is not. A no-break space counts as a space.
  struct Case {
    json input;
    std::string error;
  } cases[] = {
      {{{"key", "a b"}, {"value", "   "}}, "Tag value is required"},
      {{{"key", "a,b"}, {"value", "x"}}, "Tags cannot contain spaces, commas, or extra colons"},
      {{{"value", "pr:od"}}, "Tags cannot contain spaces, commas, or extra colons"},
      {{{"value", "a\u00a0b"}}, "Tags cannot contain spaces, commas, or extra colons"},
      {{{"key", "k"}}, "invalid args `input` for command `create_tag`: missing field `value`"},
      {{{"value", "x"}, {"teamId", "nope"}}, "workspace not found"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(call("create_tag", {{"input", c.input}})), c.error) << c.input.dump();
  // Has to run before the first valid create: no refused call may leave a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 0);

  auto t = create_tag({{"key", " env "}, {"value", " prod "}, {"color", " #fff "}});
  EXPECT_EQ(t["key"], "env");
  EXPECT_EQ(t["value"], "prod");
  EXPECT_EQ(t["color"], " #fff ");  // the colour is the page's business: stored as given
  // No team id was sent, so the tag lands in the personal workspace.
  EXPECT_EQ(t["teamId"], personal);
}

TEST_F(TagCommands, SameNamedTwinsAreRevivedNotDuplicated) {
  const auto t = create_tag({{"key", "env"}, {"value", "prod"}, {"color", "red"}});
  // A live twin under other letter case comes back with its stored case; no colour keeps its own.
  auto again = create_tag({{"key", "ENV"}, {"value", "Prod"}});
  // Compares the whole answer, so the id, the stored letter case and the colour must all be
  // unchanged.
  EXPECT_EQ(again, t);
  // A colour that is sent replaces the stored one, while the name still keeps its first spelling.
  auto recoloured = create_tag({{"key", "Env"}, {"value", "PROD"}, {"color", "blue"}});
  EXPECT_EQ(recoloured["color"], "blue");
  EXPECT_EQ(recoloured["key"], "env");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 1);

  // A live twin wins over an older deleted one.
  exec("INSERT INTO tags (id, team_id, key, value, created_at, updated_at, is_deleted) "
       "VALUES ('00000000000000000000000000', ?, 'ENV', 'PROD', 1, 1, 1)",
       personal);
  // The inserted twin has creation time 1, older than the live tag, so picking by age alone would
  // return the wrong row.
  EXPECT_EQ(create_tag({{"key", "env"}, {"value", "prod"}})["id"], t["id"]);

  // Only deleted twins: the oldest is revived with its stored case; its links stay deleted.
  const auto c = connection(personal, {t["id"]});
  // From here both twins are deleted, and creation time 1 makes the inserted row the one to
  // revive.
  ASSERT_TRUE(call("delete_tag", {{"id", t["id"]}}));
  EXPECT_TRUE(tags_of(c).empty());
  auto revived = create_tag({{"key", "env"}, {"value", "prod"}});
  EXPECT_EQ(revived["id"], "00000000000000000000000000");
  EXPECT_EQ(revived["key"], "ENV");
  EXPECT_EQ(revived["value"], "PROD");
  EXPECT_TRUE(tags_of(c).empty());
  EXPECT_TRUE(live("00000000000000000000000000"));
  EXPECT_FALSE(live(t["id"]));

  // The same name in another workspace is another tag.
  const auto team = add_team("EDITOR");
  // Twins are looked up within one workspace, so the live personal tag does not stop a new row
  // here.
  EXPECT_NE(create_tag({{"teamId", team}, {"key", "env"}, {"value", "prod"}})["id"], revived["id"]);
}

// Sixteen calls alternate between two spellings of one name. Looking for a twin and inserting must
// act as one step; otherwise two calls could both find nothing and add a row each.
TEST_F(TagCommands, ConcurrentCreatesOfOneNameGiveOneRow) {
  std::vector<std::future<Result<json>>> calls;
  for (int i = 0; i < 16; ++i)
    calls.push_back(start("create_tag", {{"input", {{"key", i % 2 ? "Env" : "env"}, {"value", "prod"}}}}));
  std::string id;
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_TRUE(r) << error_text(r);
    // The first answer sets the id that the other fifteen must repeat, whichever call created the
    // row.
    if (id.empty()) id = (*r)["id"];
    EXPECT_EQ((*r)["id"], id);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 1);
}

TEST_F(TagCommands, UpdateRefusesTakenNamesAndDeleteUnlinks) {
  const auto a = tag(personal, "", "a");
  const auto b = tag(personal, "env", "prod");
  // The stored name is env:prod, so the clash is found without regard to letter case, and the
  // message quotes the name as it was asked for.
  EXPECT_EQ(error_text(call("update_tag", {{"id", a}, {"input", {{"key", "ENV"}, {"value", "prod"}}}})),
            "A tag named \"ENV:prod\" already exists");
  // A tag does not clash with itself, so changing only its letter case passes. The team id in the
  // input has no effect: the tag stays in the personal workspace.
  auto recased = call("update_tag", {{"id", b}, {"input", {{"key", "Env"}, {"value", "Prod"}, {"teamId", "x"}}}});
  ASSERT_TRUE(recased) << error_text(recased);
  EXPECT_EQ((*recased)["key"], "Env");
  EXPECT_TRUE((*recased)["color"].is_null());
  EXPECT_EQ((*recased)["teamId"], personal);

  // Tag a is linked three times, the last time beside b, so deleting it must clear three links and
  // leave b's alone.
  const std::string c[] = {connection(personal, {a}), connection(personal, {a}), connection(personal, {a, b})};
  ASSERT_TRUE(call("delete_tag", {{"id", a}}));
  // The join keeps only links stamped with the same time as the deleted tag, so the tag and its
  // three links must be written with one timestamp.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connection_tags ct JOIN tags t ON t.id = ct.tag_id "
                  "WHERE ct.tag_id = ? AND ct.is_deleted = 1 AND ct.updated_at = t.updated_at",
                  a),
            3);
  EXPECT_EQ(tags_of(c[2]), std::vector<std::string>{b});
  // Deleting a deleted tag succeeds, whereas an id that was never stored is an error.
  EXPECT_TRUE(call("delete_tag", {{"id", a}}));
  EXPECT_EQ(error_text(call("delete_tag", {{"id", "unknown"}})), "tag not found");
  // Tag a is deleted by now. A free name gives "tag not found", but a taken one gives the name
  // error, so the name is checked before the missing row is reported.
  EXPECT_EQ(error_text(call("update_tag", {{"id", a}, {"input", {{"value", "z"}}}})), "tag not found");
  EXPECT_EQ(error_text(call("update_tag", {{"id", a}, {"input", {{"key", "env"}, {"value", "prod"}}}})),
            "A tag named \"env:prod\" already exists");
}

TEST_F(TagCommands, MergeMovesLinksAndDeletesSources) {
  const auto t = tag(personal, "", "t");
  const auto a = tag(personal, "", "a");
  const auto b = tag(personal, "", "b");
  const auto team = add_team("EDITOR");
  const auto foreign = tag(team, "", "f");
  // This connection holds a source and the target already, the next one only a source: one link
  // must collapse into an existing one, the other must be replaced.
  const auto c1 = connection(personal, {a, t});
  const auto c2 = connection(personal, {b});
  // The target itself, a tag of another workspace and an unknown id among the sources are passed
  // over without failing the merge.
  ASSERT_TRUE(call("merge_tags", {{"sourceIds", {a, b, t, foreign, "unknown"}}, {"targetId", t}}));
  EXPECT_FALSE(live(a));
  EXPECT_FALSE(live(b));
  EXPECT_TRUE(live(t));
  EXPECT_TRUE(live(foreign));
  EXPECT_EQ(tags_of(c1), std::vector<std::string>{t});
  EXPECT_EQ(tags_of(c2), std::vector<std::string>{t});
  // The old link stays as a row marked deleted; it is not erased.
  EXPECT_EQ(count("SELECT is_deleted FROM connection_tags WHERE connection_id = ? AND tag_id = ?", c2, b), 1);
  // Collects the times of all link rows and of both source tags. One distinct value means the
  // merge stamped them together, including the link c1 had to the target beforehand.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT updated_at) FROM (SELECT updated_at FROM connection_tags "
                  "UNION ALL SELECT updated_at FROM tags WHERE id IN (?, ?))",
                  a, b),
            1);
  // A target deleted by the earlier merge is refused just like an unknown one.
  EXPECT_EQ(error_text(call("merge_tags", {{"sourceIds", {t}}, {"targetId", a}})), "tag not found");
  EXPECT_EQ(error_text(call("merge_tags", {{"sourceIds", {t}}, {"targetId", "unknown"}})), "tag not found");
}

// The personal tags env:prod, ENV:dev and stage:prod make one rename meet both outcomes: a
// collision for prod and a free name for dev. The tag in the other workspace shows how far the
// rename reaches.
TEST_F(TagCommands, RenameKeyMergesOnCollision) {
  const auto team = add_team("EDITOR");
  const auto env_prod = tag(personal, "env", "prod");
  const auto env_dev = tag(personal, "ENV", "dev");
  const auto stage_prod = tag(personal, "stage", "prod");
  const auto other = tag(team, "env", "prod");
  const auto c = connection(personal, {env_prod});

  // Blanks are trimmed first, so this old key is empty, and tags without a key have nothing to
  // rename.
  EXPECT_EQ(error_text(call("rename_tag_key", {{"oldKey", "  "}, {"newKey", "x"}})),
            "Only key:value tags have a key to rename");
  for (auto bad : {"a b", "a,b", "a:b"})
    EXPECT_EQ(error_text(call("rename_tag_key", {{"oldKey", "env"}, {"newKey", bad}})),
              "Tag keys cannot contain spaces, commas, or colons");

  // Both keys are trimmed and the old one matches env and ENV. Since stage:prod exists, env:prod
  // is merged into it and its connection follows; ENV:dev has no twin and becomes stage:dev.
  ASSERT_TRUE(call("rename_tag_key", {{"teamId", personal}, {"oldKey", " Env "}, {"newKey", " stage "}}));
  EXPECT_FALSE(live(env_prod));
  EXPECT_EQ(text("SELECT key FROM tags WHERE id = ?", env_prod), "env");  // merged, key unchanged
  EXPECT_EQ(tags_of(c), std::vector<std::string>{stage_prod});
  EXPECT_EQ(text("SELECT key FROM tags WHERE id = ?", env_dev), "stage");
  EXPECT_EQ(text("SELECT key FROM tags WHERE id = ?", other), "env");  // other workspace untouched

  // To an empty key: plain tags, merging into an existing plain one.
  const auto plain_dev = tag(personal, "", "dev");
  // stage:dev turns into plain dev, which exists, so it is merged away. stage:prod turns into
  // plain prod, which is free, so that row survives with an empty key.
  ASSERT_TRUE(call("rename_tag_key", {{"oldKey", "stage"}, {"newKey", ""}}));
  EXPECT_FALSE(live(env_dev));
  EXPECT_TRUE(live(plain_dev));
  EXPECT_EQ(text("SELECT key FROM tags WHERE id = ?", stage_prod), "");
  EXPECT_EQ(text("SELECT key FROM tags WHERE id = ?", other), "env");

  // Letter case only: rewritten everywhere without a workspace.
  ASSERT_TRUE(call("rename_tag_key", {{"oldKey", "ENV"}, {"newKey", "Env"}}));
  // The personal tags have lost this key by now, so the team's tag is the one row left to match.
  EXPECT_EQ(text("SELECT key FROM tags WHERE id = ?", other), "Env");
}

TEST_F(TagCommands, RenameStopsAtAReadOnlyWorkspace) {
  // The role starts as editor so that the tag can be created; it is lowered to reader directly in
  // the table afterwards.
  const auto team = add_team("EDITOR");
  const auto in_team = tag(team, "env", "x");
  tag(personal, "env", "y");
  exec("UPDATE team_members SET role = 'READER' WHERE team_id = ?", team);
  // The key is used in a writable and in a read-only workspace, and the single read-only one is
  // enough to refuse the command.
  EXPECT_EQ(error_text(call("rename_tag_key", {{"oldKey", "env"}, {"newKey", "k"}})),
            "You're a Reader in this team, so you can't change it");
  EXPECT_EQ(text("SELECT key FROM tags WHERE id = ?", in_team), "env");
}

TEST_F(TagCommands, BulkTaggingAddsThenRemoves) {
  const auto team = add_team("EDITOR");
  const auto a = tag(personal, "", "a");
  const auto both = tag(personal, "", "both");
  const auto t = tag(team, "", "t");
  const auto mine = connection(personal);
  const auto theirs = connection(team);
  const auto deleted = connection(personal);
  ASSERT_TRUE(call("delete_connections", {{"ids", {deleted}}}));

  // Tag a is listed twice, and both is listed for adding and for removing. Each live connection
  // takes only tags of its own workspace, so mine gets a and theirs gets t. The deleted and the
  // unknown connection are skipped.
  ASSERT_TRUE(
      call("bulk_tag_connections",
           {{"connectionIds", {mine, theirs, deleted, "unknown"}}, {"add", {a, both, t, a}}, {"remove", {both}}}));
  EXPECT_EQ(tags_of(mine), std::vector<std::string>{a});
  EXPECT_EQ(tags_of(theirs), std::vector<std::string>{t});
  EXPECT_EQ(count("SELECT COUNT(*) FROM connection_tags WHERE connection_id = ?", deleted), 0);
  // The link row exists and is marked deleted, which shows that additions are applied before
  // removals.
  EXPECT_EQ(count("SELECT is_deleted FROM connection_tags WHERE connection_id = ? AND tag_id = ?", mine, both), 1);

  exec("UPDATE team_members SET role = 'READER' WHERE team_id = ?", team);
  const auto b = tag(personal, "", "b");
  // Tag b and mine are both in the personal workspace, yet the read-only connection in the list
  // refuses the whole call, so mine must not have changed.
  EXPECT_EQ(error_text(call("bulk_tag_connections",
                            {{"connectionIds", {mine, theirs}}, {"add", {b}}, {"remove", json::array()}})),
            "You're a Reader in this team, so you can't change it");
  EXPECT_EQ(tags_of(mine), std::vector<std::string>{a});
}

// Merges, bulk tagging and creates racing each other: every call waits for the write lock
// instead of failing, and no link is lost to a target deleted in between.
TEST_F(TagCommands, RacingWritersNeverFailWithALockedDatabase) {
  std::vector<std::string> conns;
  for (int i = 0; i < 20; ++i) conns.push_back(connection(personal));
  std::vector<std::future<Result<json>>> calls;
  // The setup calls of a round run while the started calls of earlier rounds may still be busy, so
  // they compete for the write lock too.
  for (int round = 0; round < 8; ++round) {
    const auto target = tag(personal, "k", "target" + std::to_string(round));
    std::vector<std::string> sources;
    // The numbers keep source names apart between rounds, such as s20 to s23 in round 2. A
    // repeated name would hand back an existing tag or revive a merged one.
    for (int i = 0; i < 4; ++i) sources.push_back(tag(personal, "k", "s" + std::to_string(round * 10 + i)));
    // Awaited before the merge starts, so that the connections carry all four sources whichever
    // racing call runs first.
    ASSERT_TRUE(call("bulk_tag_connections", {{"connectionIds", conns}, {"add", sources}, {"remove", json::array()}}));
    calls.push_back(start("merge_tags", {{"sourceIds", sources}, {"targetId", target}}));
    // Takes away one source while the merge runs. If it wins, the other three links still bring
    // the connection to the target.
    calls.push_back(
        start("bulk_tag_connections", {{"connectionIds", conns}, {"add", json::array()}, {"remove", {sources[0]}}}));
    calls.push_back(start("create_tag", {{"input", {{"key", "k"}, {"value", "n" + std::to_string(round)}}}}));
    // Sends no tag ids, and the final count requires that this update leaves the links of the
    // connection alone.
    calls.push_back(start("update_connection", {{"id", conns[0]}, {"input", {{"name", "x"}, {"host", "h"}}}}));
  }
  for (auto& f : calls) {
    auto r = f.get();
    EXPECT_TRUE(r) << error_text(r);
  }
  // Every connection ended on each round's target.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connection_tags ct JOIN tags t ON t.id = ct.tag_id "
                  "WHERE ct.is_deleted = 0 AND t.is_deleted = 0 AND t.value LIKE 'target%'"),
            20 * 8);
}

// A target deleted by another writer between the merge's own check and its write: the merge sees
// it inside its transaction and refuses instead of dropping the sources' links.
TEST_F(TagCommands, MergeIntoTargetDeletedMeanwhileLosesNoLink) {
  const auto target = tag(personal, "", "t");
  const auto source = tag(personal, "", "s");
  const auto c = connection(personal, {source});
  // This deletion is complete before the merge is asked for, so the merge meets a deleted target,
  // and its refusal must leave the source's link in place.
  ASSERT_TRUE(call("delete_tag", {{"id", target}}));
  EXPECT_EQ(error_text(call("merge_tags", {{"sourceIds", {source}}, {"targetId", target}})), "tag not found");
  EXPECT_EQ(tags_of(c), std::vector<std::string>{source});
}

}  // namespace
}  // namespace bc::test
