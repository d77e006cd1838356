#pragma once
// Running one call of the page through the command table. Pure: no GTK, no window; the shell and
// the headless runner both use it, and tests drive it directly.
#include <functional>
#include <memory>
#include <string>

#include "commands/table.hpp"

namespace bc::commands {

struct Call {
  std::string name;
  json args = json::object();
  bool bytes_payload = false;  // the page sent raw bytes instead of an argument object
  ChannelResolver channels;    // turns the page's channel references into channels
};

// Answers a call exactly once. Main-thread commands answer before dispatch returns, on the caller's
// thread; task commands answer later from a runtime thread (the shell moves the answer to the main
// thread through its FIFO).
using Reply = std::function<void(Result<json>)>;

// A null state means the application state is not registered yet; the call is refused.
void dispatch(const CommandTable& table, const std::shared_ptr<AppState>& state, Call call, Reply reply);

// The same, answering with the JSON text that the page receives: the answer of a command that
// writes text is passed on as it is, any other answer is written out (for a task, on the runtime
// thread that ran it). The text is that of the value `dispatch` answers with.
using TextReply = std::function<void(Result<std::string>)>;
void dispatch_text(const CommandTable& table, const std::shared_ptr<AppState>& state, Call call, TextReply reply);

// The answer text of a JSON value, as every answer is written.
std::string answer_text(const json& value);

}  // namespace bc::commands
