// The command bridge's decoding and dispatching, without a window: refusal texts, argument forms,
// where commands run, and the full table of command names.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "commands/dispatch.hpp"
#include "util/runtime.hpp"

namespace bc::commands {
namespace {

// Sends hand-built calls through dispatch() and compares the exact JSON or refusal text that comes
// back. Probe handlers decode their arguments through Args and echo them, so a decoding difference
// shows up in the answer. The fixture owns the table and a state with a running runtime, and its
// helpers turn the answering callback into a blocking return value. Further tests use read_args,
// args_refusal and Args without the fixture, and check the names, threads and uniqueness of
// registrations in CommandTable. FakeChannel drops what it is sent, since the tests only need a
// channel that is not null.
class FakeChannel : public Channel {
public:
  void send_json(const json&) override {}
  void send_bytes(std::span<const std::uint8_t>) override {}
};

// A table whose commands decode the argument shapes of real commands and echo what they read.
CommandTable probe_table() {
  CommandTable t;
  // Members are read in order and the first failure is returned, so with several bad members the
  // one read first is the one named.
  t.add_main("set_favorites", [](AppState&, const Args& a) -> Result<json> {
    BC_TRY(auto ids, a.str_list("ids"));
    BC_TRY(bool fav, a.boolean("favorite"));
    return json{{"ids", ids}, {"favorite", fav}};
  });
  t.add_main("ssh_resize", [](AppState&, const Args& a) -> Result<json> {
    BC_TRY(auto id, a.str("sessionId"));
    BC_TRY(auto size, a.term_size("size"));
    return json{{"id", id}, {"cols", size.cols}, {"rows", size.rows}};
  });
  t.add_main("list_activity", [](AppState&, const Args& a) -> Result<json> {
    BC_TRY(auto record, a.opt_str("recordId"));
    BC_TRY(auto limit, a.opt_integer("limit"));
    // Both arms of each conditional are wrapped in json to give them one type. An absent value
    // becomes a visible null, which lets the tests tell "read as nothing" from "refused".
    return json{{"record", record ? json(*record) : json(nullptr)}, {"limit", limit ? json(*limit) : json(nullptr)}};
  });
  t.add_main("ssh_open", [](AppState&, const Args& a) -> Result<json> {
    BC_TRY(auto ch, a.channel("channel"));
    // A channel has no JSON form, so the answer only says whether the resolver supplied one.
    return json(ch != nullptr);
  });
  // Hands the member back unchanged, which lets the nesting test compare the answer with the text
  // it sent.
  t.add_main("save_settings", [](AppState&, const Args& a) -> Result<json> { return a.value("settings"); });
  // The state and arguments are taken by value because an awaitable's body starts after the call
  // that created it has returned. References to the caller's objects could dangle by then.
  t.add_task("sync_now", [](std::shared_ptr<AppState>, Args a) -> asio::awaitable<Result<json>> {
    auto password = a.str("password");
    if (!password) co_return fail(password.error());
    // A thread id has no JSON form, so its hash is returned for the test to compare with the hash
    // of its own thread.
    co_return json(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  });
  return t;
}

struct DispatchTest : ::testing::Test {
  DispatchTest() : table(probe_table()) {
    state = std::make_shared<AppState>();
    state->runtime = std::make_shared<Runtime>(2, 1);
  }
  // A destructor body runs before the members are destroyed, so the runtime is stopped while the
  // table and state still exist.
  ~DispatchTest() override { state->runtime->stop(); }

  Result<json> call(const std::string& name, json args, bool bytes = false, const CommandTable* t = nullptr,
                    std::shared_ptr<AppState> s = nullptr) {
    // Stands in for the bridge's channel lookup: an object with a "__channel" member resolves,
    // whatever its value, and anything else gives null. That is how the number 7 ends up as a
    // refusal from ssh_open.
    Call c{name, std::move(args), bytes, [](const json& ref) -> ChannelPtr {
             if (ref.is_object() && ref.contains("__channel")) return std::make_shared<FakeChannel>();
             return nullptr;
           }};
    return run(std::move(c), t, s);
  }
  // A main command answers inside dispatch and a task answers later from another thread, and
  // waiting on the future covers both. The callback has to be called exactly once: without an
  // answer f.get() would block forever. A null table or state means the fixture's own.
  Result<json> run(Call c, const CommandTable* t = nullptr, std::shared_ptr<AppState> s = nullptr) {
    std::promise<Result<json>> done;
    auto f = done.get_future();
    dispatch(t ? *t : table, s ? s : state, std::move(c), [&](Result<json> r) { done.set_value(std::move(r)); });
    return f.get();
  }
  // The prefix keeps a successful answer from ever matching a refusal text, so one string
  // comparison checks both the outcome and its content.
  static std::string text(const Result<json>& r) { return r ? "ok: " + r->dump() : r.error().display(); }

  CommandTable table;
  std::shared_ptr<AppState> state;
};

TEST_F(DispatchTest, RefusalTexts) {
  struct Case {
    const char* name;
    json args;
    bool bytes;
    std::string expected;
  };
  // Braces follow the json initialiser rules: a list made up of pairs that start with a string
  // becomes an object, other lists become arrays. So {"size", {80, 24, 1}} holds an array of
  // three, while {"size", {{"cols", 80}}} holds an object. For a u32, -1 and 4294967296 (2 to the
  // power 32, one past the maximum) are integers out of range and give "invalid value", whereas
  // 80.5 gives "invalid type".
  const Case cases[] = {
      {"Set_favorites", {{"ids", json::array()}, {"favorite", true}}, false, "Command Set_favorites not found"},
      {"no_such_command", json::object(), false, "Command no_such_command not found"},
      {"set_favorites", {{"ids", json::array()}}, false, "command set_favorites missing required key favorite"},
      {"set_favorites",
       {{"ids", {"a"}}, {"favorite", "yes-secret"}},
       false,
       "invalid args `favorite` for command `set_favorites`: invalid type: string, expected a boolean"},
      {"set_favorites",
       {{"ids", "a"}, {"favorite", true}},
       false,
       "invalid args `ids` for command `set_favorites`: invalid type: string, expected a sequence"},
      {"set_favorites",
       {{"ids", {1}}, {"favorite", true}},
       false,
       "invalid args `ids` for command `set_favorites`: invalid type: integer, expected a string"},
      {"set_favorites",
       {{"ids", json::array()}, {"favorite", nullptr}},
       false,
       "invalid args `favorite` for command `set_favorites`: invalid type: null, expected a boolean"},
      {"ssh_resize",
       {{"sessionId", "s"}, {"size", {{"cols", 80}}}},
       false,
       "invalid args `size` for command `ssh_resize`: missing field `rows`"},
      {"ssh_resize",
       {{"sessionId", "s"}, {"size", {{"cols", -1}, {"rows", 24}}}},
       false,
       "invalid args `size` for command `ssh_resize`: invalid value: integer, expected u32"},
      {"ssh_resize",
       {{"sessionId", "s"}, {"size", {{"cols", 4294967296}, {"rows", 24}}}},
       false,
       "invalid args `size` for command `ssh_resize`: invalid value: integer, expected u32"},
      {"ssh_resize",
       {{"sessionId", "s"}, {"size", {80, 24, 1}}},
       false,
       "invalid args `size` for command `ssh_resize`: invalid length 3, expected struct TermSize with 2 elements"},
      {"ssh_resize",
       {{"sessionId", "s"}, {"size", "80x24"}},
       false,
       "invalid args `size` for command `ssh_resize`: invalid type: string, expected struct TermSize"},
      {"ssh_resize",
       {{"sessionId", "s"}, {"size", {{"cols", 80.5}, {"rows", 24}}}},
       false,
       "invalid args `size` for command `ssh_resize`: invalid type: floating point, expected u32"},
      {"ssh_resize", json::object(), true,
       "command ssh_resize expected a value for key sessionId but the IPC call used a bytes payload"},
      {"list_activity",
       {{"limit", 1.5}},
       false,
       "invalid args `limit` for command `list_activity`: invalid type: floating point, expected i64"},
      {"ssh_open",
       {{"channel", 7}},
       false,
       "invalid args `channel` for command `ssh_open`: invalid type: integer, expected a channel reference"},
      {"sync_now",
       {{"password", 5}},
       false,
       "invalid args `password` for command `sync_now`: invalid type: integer, expected a string"},
  };
  for (const auto& c : cases) {
    const auto r = call(c.name, c.args, c.bytes);
    EXPECT_EQ(text(r), c.expected) << c.name << " " << c.args.dump();
    // Refusals never carry the value that was refused.
    EXPECT_EQ(text(r).find("yes-secret"), std::string::npos);
  }
}

// The expected texts rely on json keeping members in insertion order. A json type that sorts its
// keys would print cols before id.
TEST_F(DispatchTest, AcceptedForms) {
  // TermSize: object with extra members, and the [cols, rows] pair.
  EXPECT_EQ(text(call("ssh_resize", {{"sessionId", "s"}, {"size", {{"cols", 80}, {"rows", 24}, {"x", 1}}}})),
            R"(ok: {"id":"s","cols":80,"rows":24})");
  // 4294967295 is the largest u32 and must pass, one below the refused value in RefusalTexts. Zero
  // rows pass too, as decoding checks the type and not whether the size makes sense.
  EXPECT_EQ(text(call("ssh_resize", {{"sessionId", "s"}, {"size", {4294967295u, 0}}})),
            R"(ok: {"id":"s","cols":4294967295,"rows":0})");
  // Optional members: absent and null mean the same.
  EXPECT_EQ(text(call("list_activity", json::object())), R"(ok: {"record":null,"limit":null})");
  EXPECT_EQ(text(call("list_activity", {{"recordId", nullptr}, {"limit", nullptr}})),
            R"(ok: {"record":null,"limit":null})");
  EXPECT_EQ(text(call("list_activity", {{"recordId", "r"}, {"limit", 5}})), R"(ok: {"record":"r","limit":5})");
  EXPECT_EQ(text(call("ssh_open", {{"channel", {{"__channel", 3}}}})), "ok: true");
}

// `levels` arrays, or objects, one inside the other.
std::string nested(bool objects, std::size_t levels) {
  // Three levels give [[[]]] for arrays and {"k":{"k":{}}} for objects. Objects need at least one
  // level, because levels - 1 would wrap around at zero.
  if (!objects) return std::string(levels, '[') + std::string(levels, ']');
  std::string s;
  // Each level costs at most six characters, five for the opening {"k": and one for the closing
  // brace, so half a million levels are built without regrowing the string.
  s.reserve(levels * 6);
  for (std::size_t i = 1; i < levels; ++i) s += R"({"k":)";
  s += "{}";
  s.append(levels - 1, '}');
  return s;
}

// Values are copied, compared and written out recursively once decoded: argument text nesting past
// the bound (the argument object is level 1) is refused before anything walks it, however deep it
// goes, and at the bound the value arrives whole.
TEST_F(DispatchTest, ArgumentsNestedPastTheBoundAreRefused) {
  const std::string refusal = "invalid args `settings` for command `save_settings`: nested deeper than 512 levels";
  struct Case {
    std::size_t levels;  // of the member's value; the whole text is one level more
    bool accepted;
  };
  // The argument object adds one level around the value. With the bound of 512 that the refusal
  // names, a value of 511 levels makes 512 in all and passes, while 512 makes 513 and is refused.
  // The last case is deep enough to exhaust the stack of code that recurses once per level.
  const Case cases[] = {{kMaxArgsDepth - 2, true}, {kMaxArgsDepth - 1, true}, {kMaxArgsDepth, false}, {500'000, false}};
  for (bool objects : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((objects ? "objects " : "arrays ") + std::to_string(c.levels));
      const std::string value = nested(objects, c.levels);
      Call parsed{"save_settings"};
      // Reading succeeds even for text that is too deep, since its syntax is valid; the refusal
      // only appears when the call is dispatched. The "first" member shows that the refusal names
      // the member that is too deep and not simply the first one.
      ASSERT_TRUE(read_args(parsed, R"({"first":1,"settings":)" + value + "}"));
      const auto r = run(std::move(parsed));
      // The accepted branch compares inside EXPECT_TRUE so that a failure prints at most 200
      // characters and not the whole nested value.
      if (c.accepted)
        EXPECT_TRUE(r && r->dump() == value) << text(r).substr(0, 200);
      else
        EXPECT_EQ(text(r), refusal);
    }
  }
  // A member the command never reads is refused all the same, and so is a body that is no object.
  Call extra{"save_settings"};
  ASSERT_TRUE(read_args(extra, R"({"settings":{},"extra":)" + nested(true, 600) + "}"));
  // The refused call is left with an empty object, so no deep value remains for later code to
  // walk.
  EXPECT_EQ(extra.args, json::object());
  // The fallback error makes a missing refusal fail as an ordinary text mismatch, where
  // dereferencing an empty optional would be undefined.
  EXPECT_EQ(args_refusal(extra).value_or(AppError::validation("none")).display(),
            "invalid args `extra` for command `save_settings`: nested deeper than 512 levels");
  Call array{"save_settings"};
  // No argument object surrounds this body, so its own 513 levels are one past the bound. There is
  // no member to blame either, and the refusal names `args`.
  ASSERT_TRUE(read_args(array, nested(false, 513)));
  EXPECT_EQ(args_refusal(array).value_or(AppError::validation("none")).display(),
            "invalid args `args` for command `save_settings`: nested deeper than 512 levels");
  // Text that is not JSON stays a syntax error, deep or not, and leaves empty arguments.
  Call broken{"save_settings"};
  // The stray comma comes after the deep part, so the reader has already passed the bound when it
  // meets the syntax error, and the syntax error still wins.
  EXPECT_FALSE(read_args(broken, R"({"settings":)" + nested(false, 600) + ",}"));
  EXPECT_EQ(broken.args, json::object());
  EXPECT_FALSE(args_refusal(broken));
}

TEST_F(DispatchTest, MainCommandsAnswerBeforeReturningTasksOnTheRuntime) {
  bool answered = false;
  // The flag is a plain bool read right after dispatch returns, which only works because a main
  // command calls back on this thread before that. The channel resolver can stay empty as this
  // command reads no channel.
  dispatch(table, state, Call{"set_favorites", {{"ids", json::array()}, {"favorite", true}}, false, {}},
           [&](Result<json>) { answered = true; });
  EXPECT_TRUE(answered);

  const auto main_thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
  auto r = call("sync_now", {{"password", "p"}});
  ASSERT_TRUE(r);
  EXPECT_NE(r->get<std::size_t>(), main_thread);
}

// A typed answer (a password) leaves the call's arguments once read: nothing of it stays behind
// in the decoded JSON that the call keeps until it has answered.
TEST(ArgsTest, ATypedSecretIsTakenOutOfTheCallAndWiped) {
  Args args("ssh_reply", {{"sessionId", "s"}, {"value", "hunter2"}, {"save", true}});
  auto value = args.opt_secret("value");
  // Two layers are checked: the outer one says that decoding succeeded, the inner one that a value
  // was present.
  ASSERT_TRUE(value && *value);
  EXPECT_EQ((*value)->view(), "hunter2");
  // The member stays in place at its old length, seven NULs for the seven bytes of "hunter2", and
  // its neighbour is untouched.
  EXPECT_EQ(args.body()["value"], std::string(7, '\0'));
  EXPECT_EQ(args.body()["sessionId"], "s");

  for (const json& body : {json{{"value", nullptr}}, json::object()}) {
    auto none = Args("ssh_reply", body).opt_secret("value");
    ASSERT_TRUE(none) << body;
    EXPECT_FALSE(*none) << body;
  }
  // Comparing with opt_str ties the two readers to the same refusal words without spelling them
  // out here.
  EXPECT_EQ(Args("ssh_reply", {{"value", 7}}).opt_secret("value").error().display(),
            Args("ssh_reply", {{"value", 7}}).opt_str("value").error().display());
}

TEST_F(DispatchTest, StateNotRegisteredIsRefused) {
  std::promise<Result<json>> done;
  // Calls dispatch directly because run() would replace a null state with the fixture's. The
  // arguments lack `ids` as well, so the expected text also shows that the state is checked before
  // any argument is read.
  dispatch(table, nullptr, Call{"set_favorites", json::object(), false, {}},
           [&](Result<json> r) { done.set_value(r); });
  EXPECT_EQ(text(done.get_future().get()), "state not registered for argument `state` of command `set_favorites`");
}

TEST(CommandTableTest, HoldsEveryCommandOnce) {
  const auto& t = CommandTable::instance();
  const auto names = t.names();
  // Adding or removing a command means changing this count, and a command that runs on the main
  // thread must also be listed below.
  EXPECT_EQ(names.size(), 94u);
  const std::set<std::string> main_thread = {"key_status", "cancel_pairing", "open_logs_folder", "log_message",
                                             "ssh_write",  "ssh_resize",     "ssh_reply",        "ssh_close",
                                             "ssh_ack",    "sftp_transfer",  "sftp_cancel"};
  for (const auto& n : names) {
    const auto* c = t.find(n);
    ASSERT_NE(c, nullptr);
    // Comparing two booleans checks both directions: a listed command that runs elsewhere fails,
    // and so does an unlisted one that runs on the main thread.
    EXPECT_EQ(c->runs == Command::Runs::Main, main_thread.contains(n)) << n;
  }
  // Lookup is exact, with no case folding and no trimming of the trailing space.
  EXPECT_EQ(t.find("List_tags"), nullptr);
  EXPECT_EQ(t.find("list_tags "), nullptr);
}

// A second registration of a name would silently replace the first handler (and whether it signs):
// start-up stops instead, naming the command, whichever forms the two registrations take.
TEST(CommandTableDeathTest, ANameIsRegisteredOnce) {
  const MainHandler main = [](AppState&, const Args&) -> Result<json> { return json(nullptr); };
  const TaskHandler task = [](std::shared_ptr<AppState>, Args) -> asio::awaitable<Result<json>> {
    co_return json(nullptr);
  };
  // This form works in two steps: the handler gets the state and arguments and returns a
  // StoreWork, which produces the result when it is run.
  const auto store = [](const std::shared_ptr<AppState>&, const Args&) -> Result<StoreWork> {
    return StoreWork([]() -> Result<json> { return json(nullptr); });
  };
  // Each form is tried first and second, nine ordered pairs in all, including a form repeated with
  // itself.
  const std::vector<std::pair<std::string, std::function<void(CommandTable&)>>> registrations = {
      {"main", [&](CommandTable& t) { t.add_main("twice", main); }},
      {"task", [&](CommandTable& t) { t.add_task("twice", task); }},
      {"signed store task", [&](CommandTable& t) { t.add_task("twice", store, Signs::Yes); }},
  };
  for (const auto& [first_form, first] : registrations) {
    for (const auto& [second_form, second] : registrations) {
      SCOPED_TRACE(first_form + " then " + second_form);
      CommandTable t;
      first(t);
      // An unrelated name in between shows that the duplicate is looked for among all earlier
      // names and not just the latest one.
      t.add_main("other", main);
      // Only the second registration runs inside the death test, in a child process, so the test
      // carries on with the next pair. The earlier registrations have to succeed in the test
      // process itself.
      EXPECT_DEATH(second(t), "the command `twice` is registered twice");
    }
  }
}

}  // namespace
}  // namespace bc::commands
