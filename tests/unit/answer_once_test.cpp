// AnswerOnce carries the answer of every piece of work handed to another thread (the session's
// loop, the SFTP client, the engine's handles): a second answer, or none at all, leaves a waiter
// resumed twice or waiting forever.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "util/answer_once.hpp"

using namespace bc;

namespace {

// Records every value an answer delivers.
struct Record {
  std::shared_ptr<std::vector<int>> got = std::make_shared<std::vector<int>>();
  std::move_only_function<void(int)> fn() {
    return [got = got](int v) { got->push_back(v); };
  }
};

TEST(AnswerOnce, DeliversOneValueWhateverHappensAfterwards) {
  struct Case {
    const char* name;
    void (*after)(AnswerOnce<int>&);
  };
  const Case cases[] = {
      {"answered again", [](AnswerOnce<int>& a) { a(2); }},
      {"dropped", [](AnswerOnce<int>& a) { a = {}; }},
      {"moved away and dropped", [](AnswerOnce<int>& a) { AnswerOnce<int> taken = std::move(a); }},
  };
  for (const auto& c : cases) {
    Record r;
    {
      AnswerOnce<int> a(r.fn(), -1);
      EXPECT_TRUE(a);
      a(1);
      EXPECT_FALSE(a);
      c.after(a);
    }
    EXPECT_EQ(*r.got, std::vector<int>{1}) << c.name;
  }
}

TEST(AnswerOnce, DroppedUnansweredItDeliversItsFallbackOnce) {
  Record r;
  { AnswerOnce<int> a(r.fn(), -1); }
  EXPECT_EQ(*r.got, std::vector<int>{-1});

  // Assigning over an unanswered one drops it; the new one answers for itself.
  Record first, second;
  {
    AnswerOnce<int> a(first.fn(), -1);
    a = AnswerOnce<int>(second.fn(), -2);
    EXPECT_EQ(*first.got, std::vector<int>{-1});
    EXPECT_TRUE(second.got->empty());
  }
  EXPECT_EQ(*second.got, std::vector<int>{-2});
}

TEST(AnswerOnce, AMoveHandsTheDutyOverAndLeavesTheSourceEmpty) {
  Record r;
  auto a = std::make_unique<AnswerOnce<int>>(r.fn(), -1);
  AnswerOnce<int> b = std::move(*a);
  EXPECT_FALSE(*a);
  (*a)(5);    // the source answers nothing
  a.reset();  // nor does dropping it
  EXPECT_TRUE(r.got->empty());
  b(7);
  EXPECT_EQ(*r.got, std::vector<int>{7});
}

TEST(AnswerOnce, WithoutAFallbackDroppingDeliversNothing) {
  Record r;
  { AnswerOnce<int> a(r.fn()); }
  EXPECT_TRUE(r.got->empty());
  {
    AnswerOnce<int> a(r.fn());
    a(3);
  }
  EXPECT_EQ(*r.got, std::vector<int>{3});
}

}  // namespace
