#pragma once
// Running one call of the page through the command table. Pure: no GTK, no window; the shell and
// the headless runner both use it, and tests drive it directly.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/table.hpp"

namespace bc::commands {

// How deep the argument text of a call may nest: the argument object is level 1, so a member's
// value may hold 511 levels of arrays and objects. Values are walked recursively once decoded
// (copies, comparisons, JSON text), so the bound keeps a page from overflowing a thread's stack.
inline constexpr std::size_t kMaxArgsDepth = 512;

struct Call {
  std::string name;
  json args = json::object();
  bool bytes_payload = false;  // the page sent raw bytes instead of an argument object
  // The caller reads long list answers in the table form (util/json_table.hpp) as well as JSON:
  // the page's bridge layer does, and turns them back into the arrays before its callers see them.
  bool table_answers = false;
  ChannelResolver channels;  // turns the page's channel references into channels
  // Set by read_args when the text nested deeper than kMaxArgsDepth: the top-level member that
  // did ("args" when the text was no object). The call is then refused (args_refusal).
  std::optional<std::string> too_deep;
};

// Reads a call's argument text (the page's message, the headless runner's command line): the one
// way outside JSON becomes a call's arguments. Nothing nested deeper than kMaxArgsDepth is built;
// such a call keeps empty arguments and is marked `too_deep`. Returns false, with empty
// arguments, when the text is not JSON.
bool read_args(Call& call, std::string_view text);

// The refusal of a call whose argument text was too deep, in the invalid-arguments form; none for
// any other call. dispatch applies it; callers that act on a call's arguments before dispatch
// (the shell's own operations) ask first.
std::optional<AppError> args_refusal(const Call& call);

// Answers a call exactly once. Main-thread commands answer before dispatch returns, on the caller's
// thread; task commands answer later from a runtime thread (the shell moves the answer to the main
// thread through its FIFO).
using Reply = std::function<void(Result<json>)>;

// A null state means the application state is not registered yet; the call is refused.
void dispatch(const CommandTable& table, const std::shared_ptr<AppState>& state, Call call, Reply reply);

// The same, answering with the JSON text that the page receives: the answer of a command that
// writes text is passed on as it is, any other answer is written out (for a task, on the runtime
// thread that ran it). The text is that of the value `dispatch` answers with; with
// `table_answers`, a long list may come in the table form of that value instead.
using TextReply = std::function<void(Result<std::string>)>;
void dispatch_text(const CommandTable& table, const std::shared_ptr<AppState>& state, Call call, TextReply reply);

// The answer text of a JSON value, as every answer is written.
std::string answer_text(const json& value);

}  // namespace bc::commands
