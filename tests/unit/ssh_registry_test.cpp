// The session registry's gates, the answer slot of questions, and the session events' JSON.
#include <gtest/gtest.h>

#include <mutex>

#include "commands/table.hpp"
#include "ssh/session/registry.hpp"

using namespace bc;
using namespace bc::ssh;
using json = nlohmann::ordered_json;

namespace {

class Recorder : public commands::Channel {
public:
  void send_json(const json& m) override {
    std::lock_guard lk(mu);
    events.push_back(m);
  }
  void send_bytes(std::span<const std::uint8_t>) override {}
  std::mutex mu;
  std::vector<json> events;
};

struct Answers {
  std::vector<std::optional<std::string>> got;
  SessionShared::Answer make() {
    return [this](PromptReply r) {
      got.push_back(r.value ? std::optional<std::string>(std::string(r.value->view())) : std::nullopt);
    };
  }
};

PromptReply yes() { return PromptReply{SecretString::from(std::string("yes")), false}; }

TEST(AnswerSlot, ANewerPromptCancelsTheWaitingOneAndTakesTheReply) {
  auto ch = std::make_shared<Recorder>();
  SessionShared s(ch, {}, nullptr);
  Answers first, second;
  s.ask(PromptEvent{"Password:", false, std::nullopt}, first.make());
  s.ask(PromptEvent{"Code:", true, std::nullopt}, second.make());
  ASSERT_EQ(first.got.size(), 1u);
  EXPECT_EQ(first.got[0], std::nullopt);
  s.deliver(yes());
  ASSERT_EQ(second.got.size(), 1u);
  EXPECT_EQ(second.got[0], "yes");
  s.deliver(yes());  // nothing waits: dropped
  EXPECT_EQ(second.got.size(), 1u);
  EXPECT_EQ(ch->events.size(), 2u);
}

TEST(AnswerSlot, AReplyAfterAReplacedHostKeyQuestionIsNeverTakenAsTrust) {
  auto ch = std::make_shared<Recorder>();
  SessionShared s(ch, {}, nullptr);
  Answers old_q, new_q;
  s.ask(HostKeyEvent{"a", 22, "ssh-ed25519", "SHA256:a", {}}, old_q.make());
  s.ask(HostKeyEvent{"b", 22, "ssh-ed25519", "SHA256:b", {}}, new_q.make());
  ASSERT_EQ(old_q.got, std::vector<std::optional<std::string>>{std::nullopt});
  // This "yes" may have been meant for the first question: dropped, and the current question
  // is asked again.
  s.deliver(yes());
  EXPECT_TRUE(new_q.got.empty());
  ASSERT_EQ(ch->events.size(), 3u);
  EXPECT_EQ(ch->events[2]["host"], "b");
  s.deliver(yes());
  EXPECT_EQ(new_q.got, std::vector<std::optional<std::string>>{"yes"});
}

TEST(AnswerSlot, CancellingAndDroppingTheStateEndTheQuestionWithoutAValue) {
  Answers a, b;
  {
    SessionShared s(nullptr, {}, nullptr);
    s.ask(PromptEvent{"x", false, std::nullopt}, a.make());
    s.cancel_question();
    s.ask(PromptEvent{"y", false, std::nullopt}, b.make());
  }
  EXPECT_EQ(a.got, std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_EQ(b.got, std::vector<std::optional<std::string>>{std::nullopt});
}

TEST(Registry, GatesReportWhyASessionCannotBeUsed) {
  SessionRegistry reg;
  EXPECT_EQ(reg.send("nope", {}).error().display(), "session not found");
  EXPECT_EQ(reg.deliver_reply("nope", PromptReply{}).error().display(), "session not found");
  EXPECT_EQ(live_session(reg, "nope").error().display(), "session not found");
  auto shared = std::make_shared<SessionShared>(nullptr, db::Pool{}, nullptr);
  reg.insert("s1", shared, [] { return std::shared_ptr<SessionEngine>(); });
  EXPECT_EQ(live_session(reg, "s1").error().display(), "The session isn't connected yet");
  shared->connected = true;
  ASSERT_TRUE(live_session(reg, "s1"));
  EXPECT_EQ(client_handle(*shared).error().display(), "Not connected");
  EXPECT_TRUE(reg.remove("s1"));
  EXPECT_FALSE(reg.remove("s1"));
}

TEST(Events, JsonFormsKeepEveryMemberInOrder) {
  EXPECT_EQ(to_json(PromptEvent{"Password:", false, std::nullopt}).dump(),
            R"({"type":"prompt","message":"Password:","echo":false,"saveLabel":null,"server":null})");
  EXPECT_EQ(to_json(PromptEvent{"Code:", true, std::nullopt, ""}).dump(),
            R"({"type":"prompt","message":"Code:","echo":true,"saveLabel":null,"server":""})");
  EXPECT_EQ(
      to_json(HostKeyEvent{"h", 2222, "ssh-ed25519", "SHA256:x", {"SHA256:y"}, true}).dump(),
      R"({"type":"hostKey","host":"h","port":2222,"keyType":"ssh-ed25519","fingerprint":"SHA256:x","knownFingerprints":["SHA256:y"],"certificateMissing":true})");
  EXPECT_EQ(to_json(ConnectedEvent{}).dump(), R"({"type":"connected"})");
  EXPECT_EQ(to_json(ForwardsEvent{}).dump(), R"({"type":"forwards","forwards":[]})");
  EXPECT_EQ(to_json(OsDetectedEvent{}).dump(), R"({"type":"osDetected","osId":null})");
  EXPECT_EQ(to_json(ClosedEvent{std::nullopt, 3u}).dump(), R"({"type":"closed","error":null,"exitStatus":3})");
  EXPECT_EQ(to_json(ClosedEvent{"boom", std::nullopt}).dump(), R"({"type":"closed","error":"boom","exitStatus":null})");
  EXPECT_EQ(to_json(BannerEvent{"line 1\nline 2\n"}).dump(), R"({"type":"banner","message":"line 1\nline 2\n"})");
}

// Whatever a server (or a peer's connection name) puts into a text, the page gets it with its
// control characters, escape sequences and direction overrides visible.
TEST(Events, ServerTextsReachThePageVisibleNeverRaw) {
  struct Case {
    SessionEvent event;
    const char* member;
    std::string shown;
  };
  const Case cases[] = {
      // A banner keeps its lines; everything that would steer the terminal shows.
      {BannerEvent{"Welcome\r\n\x1b[2J\x1b]0;owned\x07\x1b[8mhidden\x1b[0m\n\u202Eevil\rover\n"}, "message",
       "Welcome\r\n\\x1b[2J\\x1b]0;owned\\x07\\x1b[8mhidden\\x1b[0m\n\\u{202e}evil\\rover\n"},
      // Keyboard-interactive: the instructions arrive as a banner, the prompt and the exchange's
      // name with the question.
      {PromptEvent{"One-time code\n(\x1b[1mfrom the app\x1b[0m):", true, std::nullopt, "MFA"}, "message",
       "One-time code\n(\\x1b[1mfrom the app\\x1b[0m):"},
      {PromptEvent{"Password:", false, std::nullopt, "Corp\x1b]0;x\x07\u2066login\nrealm"}, "server",
       "Corp\\x1b]0;x\\x07\\u{2066}login\\nrealm"},
      // A disconnect message inside the error that ends the session.
      {ClosedEvent{"Received SSH_MSG_DISCONNECT: 2:bye\x1b[A\x1b[2K\r\nfake prompt$ ", std::nullopt}, "error",
       "Received SSH_MSG_DISCONNECT: 2:bye\\x1b[A\\x1b[2K\\r\\nfake prompt$ "},
      // A connection name from a peer in a status line; a save label naming a credential.
      {StatusEvent{"Connecting to web\x1b[31m\u202E\xff\u2026"}, "message",
       "Connecting to web\\x1b[31m\\u{202e}\\xff\u2026"},
      {PromptEvent{"Password:", false, "Save password to \"a\x1b[8mb\"", std::nullopt}, "saveLabel",
       "Save password to \"a\\x1b[8mb\""},
  };
  for (const auto& c : cases) {
    const json j = to_json(c.event);
    EXPECT_EQ(j[c.member], c.shown) << j.dump(-1, ' ', false, json::error_handler_t::replace);
    // Bytes that are not UTF-8 no longer stop the event from being written.
    EXPECT_NO_THROW((void)j.dump());
  }
}

TEST(TargetLabel, NameAndPortDecideTheForm) {
  HopSpec web;
  web.name = "Web";
  web.host = "web";
  web.port = 22;
  EXPECT_EQ(target_label(web), "web");
  HopSpec prod;
  prod.name = "prod";
  prod.host = "10.0.0.5";
  prod.port = 2222;
  EXPECT_EQ(target_label(prod), "prod (10.0.0.5:2222)");
}

}  // namespace
