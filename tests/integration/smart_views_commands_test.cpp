// Smart views through the command table: the seeded view, trimming, positions, update and delete.
#include <gtest/gtest.h>

#include "support/app_fixture.hpp"

namespace bc::test {
namespace {

// Drives the smart view commands through the command table and checks the JSON or the error text
// that comes back. Both tests start from a database that already holds one view, Untagged: the
// first deletes it to reach an empty table, the second counts it in its expectations. create()
// unwraps a reply for inline checks, and names() reads the list order back. Steps in a test build
// on the rows that earlier steps left, so their order matters.
class SmartViewCommands : public AppTest {
protected:
  json create(json input) {
    auto r = call("create_smart_view", {{"input", std::move(input)}});
    EXPECT_TRUE(r) << error_text(r);
    // After a failure the caller gets a null json, and indexing that gives null, so its comparison
    // fails instead of crashing.
    return r ? *r : json();
  }
  std::vector<std::string> names() {
    auto r = call("list_smart_views");
    EXPECT_TRUE(r) << error_text(r);
    std::vector<std::string> out;
    if (r)
      for (const auto& v : *r) out.push_back(v["name"]);
    return out;
  }
};

TEST_F(SmartViewCommands, SeededViewAndPositions) {
  auto seeded = call("list_smart_views");
  ASSERT_TRUE(seeded);
  ASSERT_EQ(seeded->size(), 1u);
  EXPECT_EQ((*seeded)[0]["name"], "Untagged");
  EXPECT_EQ((*seeded)[0]["query"], "is:untagged");
  EXPECT_EQ((*seeded)[0]["position"], 0);
  ASSERT_TRUE(call("delete_smart_view", {{"id", (*seeded)[0]["id"]}}));

  EXPECT_EQ(create({{"name", "a"}, {"query", ""}})["position"], 0);  // empty table
  create({{"name", "b"}, {"query", ""}, {"position", 5}});
  // Without a position a view goes one past the highest: 0 and 5 are taken, so 6, not the row
  // count 2.
  EXPECT_EQ(create({{"name", "c"}, {"query", ""}})["position"], 6);
  create({{"name", "dup"}, {"query", ""}, {"position", 5}});  // the older view with 5 lists first
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "dup", "c"}));

  auto all = call("list_smart_views");
  ASSERT_TRUE(all);
  for (const auto& v : *all) ASSERT_TRUE(call("delete_smart_view", {{"id", v["id"]}}));
  create({{"name", "x"}, {"query", ""}, {"position", -3}});
  create({{"name", "y"}, {"query", ""}, {"position", -7}});
  // The rule also holds below zero: max(-3, -7) + 1 = -2, so 0 is the start for an empty table and
  // not a floor.
  EXPECT_EQ(create({{"name", "z"}, {"query", ""}})["position"], -2);
}

TEST_F(SmartViewCommands, TrimsValidatesUpdatesAndDeletes) {
  EXPECT_EQ(error_text(call("create_smart_view", {{"input", {{"name", " \t "}, {"query", "q"}}}})),
            "Smart view name is required");
  EXPECT_EQ(error_text(call("create_smart_view", {{"input", {{"name", "n"}, {"query", "q"}, {"position", 1.5}}}})),
            "invalid args `input` for command `create_smart_view`: invalid type: floating point, expected i64");
  // Neither rejected call left a row behind.
  EXPECT_EQ(names().size(), 1u);

  auto v = create({{"name", "  prod boxes "}, {"query", "\t tag:env:prod  user:root \n"}, {"position", 3}});
  EXPECT_EQ(v["name"], "prod boxes");
  // The two spaces inside the query survive; trimming touches the ends.
  EXPECT_EQ(v["query"], "tag:env:prod  user:root");
  const std::string id = v["id"];

  // A null position keeps the stored 3, whereas the 0 sent next is a real value.
  auto kept = call("update_smart_view", {{"id", id}, {"input", {{"name", "p"}, {"query", ""}, {"position", nullptr}}}});
  ASSERT_TRUE(kept) << error_text(kept);
  EXPECT_EQ(*kept, (json{{"id", id}, {"name", "p"}, {"query", ""}, {"position", 3}}));
  EXPECT_EQ((*call("update_smart_view",
                   {{"id", id}, {"input", {{"name", "p"}, {"query", ""}, {"position", 0}}}}))["position"],
            0);
  EXPECT_EQ(error_text(call("update_smart_view", {{"id", id}, {"input", {{"name", ""}, {"query", ""}}}})),
            "Smart view name is required");
  EXPECT_EQ(error_text(call("update_smart_view", {{"id", "nope"}, {"input", {{"name", "n"}, {"query", ""}}}})),
            "smart view not found");
  // Deleting an unknown id succeeds, unlike updating one.
  EXPECT_TRUE(call("delete_smart_view", {{"id", "nope"}}));
  ASSERT_TRUE(call("delete_smart_view", {{"id", id}}));
  EXPECT_EQ(names(), std::vector<std::string>{"Untagged"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog_outbox WHERE target_table = 'smart_views'"), 0);
}

}  // namespace
}  // namespace bc::test
