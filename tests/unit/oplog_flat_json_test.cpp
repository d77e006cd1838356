// The outbox image reader accepts exactly what a strict JSON parser accepts and keeps each value's
// text as written.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "oplog/flat_json.hpp"

using bc::oplog::flat::parse_object;
using bc::oplog::flat::valid_value;

TEST(OplogFlatJson, KeepsRawValuesAndDecodesNames) {
  auto m = parse_object(R"( {"name":"a\"b","n\u0061me2" : 1.50 ,"x":[1,{"y":null}],"e":"\u00e9\ud83d\ude00"} )");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[0].key, "name");
  EXPECT_EQ((*m)[0].raw, R"("a\"b")");
  EXPECT_EQ((*m)[1].key, "name2");
  EXPECT_EQ((*m)[1].raw_key, R"("n\u0061me2")");
  EXPECT_EQ((*m)[1].raw, "1.50");
  EXPECT_EQ((*m)[2].raw, R"([1,{"y":null}])");
  EXPECT_EQ((*m)[3].raw, R"("\u00e9\ud83d\ude00")");
  EXPECT_TRUE(parse_object("{}")->empty());
}

TEST(OplogFlatJson, AgreesWithAStrictParser) {
  const std::vector<std::string> texts = {
      "{}",
      "[]",
      "{\"a\":1}",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "{\"a\":01}",
      "{\"a\":-0}",
      "{\"a\":1.}",
      "{\"a\":.5}",
      "{\"a\":1e}",
      "{\"a\":1E+2}",
      "{\"a\":-}",
      "{\"a\":tru}",
      "{\"a\":true}",
      "{\"a\":nul}",
      "{\"a\":\"\\x\"}",
      "{\"a\":\"\\u12\"}",
      "{\"a\":\"\\ud800\"}",
      "{\"a\":\"\\udc00\"}",
      "{\"a\":\"\t\"}",
      "{\"a\":\"\xc3\xa9\"}",
      "{\"a\":\"\xc3\"}",
      "{\"a\":\"\xed\xa0\x80\"}",
      "{\"a\":\"\xe0\x80\xaf\"}",
      "{\"a\":\"\xf4\x90\x80\x80\"}",
      "{\"a\":\"\xff\"}",
      "{\"a\":[1,2,]}",
      "{\"a\":{\"b\":[{}]}}",
      "{\"a\":1}x",
      "{\"a\":1} ",
      " {\"a\":1}",
      "{\"a\":1}{",
      "\"a\"",
      "{\"a\":\"\\/\"}",
      "{\"a\":1,\"a\":2}",
      "",
  };
  for (const auto& t : texts) {
    const auto j = nlohmann::json::parse(t, nullptr, false);
    const bool strict_object = !j.is_discarded() && j.is_object();
    EXPECT_EQ(parse_object(t).has_value(), strict_object) << t;
    EXPECT_EQ(valid_value(t), !j.is_discarded()) << t;
  }
}
