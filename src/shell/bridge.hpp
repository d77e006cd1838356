#pragma once
// The command bridge between the page and the command table.
//
// Page-side contract (what the web UI relies on):
//   * Calls:   window.webkit.messageHandlers.bridge.postMessage({cmd: "name", args: {...}})
//              returns a Promise that resolves to the command's JSON answer, or rejects with the
//              error's display text (the rejection value is an Error whose `message` is the text).
//              `args` may be omitted for commands without arguments; nested deeper than 512
//              levels they are refused (commands::kMaxArgsDepth). Answers keep the member
//              order of the native JSON (they travel as JSON text, parsed by the shell's own
//              wrapper of postMessage, installed before any page script runs).
//   * Events:  the native side calls window.__bcEvent(name, payload) for the broadcast events
//              "data-changed" (payload null, or {"lists": [...]} naming the lists a change
//              touched), "network-changed" (payload null) and "update-available".
//   * Channels: the page picks a channel number N (a safe integer, unique while it is in use),
//              defines its handler, and passes {"__channel": N} as the channel argument of a
//              command. Each message then arrives as window.__bcChannel(N, message), where message
//              is the JSON value, or the bytes of a binary message (terminal output). Binary
//              messages that follow each other on one channel may arrive joined, and their bytes
//              come in one of two forms: whole UTF-8 text as a string, with the number of bytes
//              it stands for as a third argument, window.__bcChannel(N, text, bytes); anything
//              else as a Uint8Array. Messages of all channels and events arrive in the order they
//              were sent.
//   * Files dragged onto the window: window.__bcDragDrop({type, paths, position}) (dragdrop.hpp).
//   * Shell operations besides the command table: "dialog_open", "dialog_save", "home_folder"
//     (dialogs.hpp).
//   Handlers that are not defined yet are skipped; an exception in one handler does not stop the
//   delivery of the messages after it.
#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "commands/dispatch.hpp"

namespace bc::shell {

class Bridge : public std::enable_shared_from_this<Bridge> {
public:
  // Registers the "bridge" message handler on `content` and the page-side delivery script.
  static std::shared_ptr<Bridge> attach(WebKitWebView* view, WebKitUserContentManager* content);

  // Commands that arrive before this are refused with the state-not-registered text.
  void set_state(std::shared_ptr<AppState> state);

  // Thread-safe. Queued in order and delivered on the main thread.
  void emit(std::string_view event, const commands::json& payload);
  void send_json(std::int64_t channel, const commands::json& message);
  void send_bytes(std::int64_t channel, std::span<const std::uint8_t> bytes);
  // A native file drag over the window, for window.__bcDragDrop (see dragdrop.hpp).
  void drag_drop(const commands::json& event);

  // Turns {"__channel": N} into a channel of this bridge.
  commands::ChannelPtr resolve_channel(const commands::json& reference);

  // Drops everything still queued and stops delivering (the window is going away).
  void detach();

private:
  explicit Bridge(WebKitWebView* view);

  // A call the page waits on, with the context of the message's own value: the answer value is
  // made in it (see answer()), often later, from the queue, so the context is held until then.
  // Owns one reference to each; move-only. Whichever thread drops it, the references are dropped
  // on the main thread, the one it was made on.
  class PendingReply {
  public:
    PendingReply(WebKitScriptMessageReply* reply, JSCValue* message);
    PendingReply(PendingReply&& other) noexcept;
    PendingReply& operator=(PendingReply&& other) noexcept;
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply();

    // Main thread only: answers the page with the answer's JSON text, then drops the
    // references. Once only; an empty (moved from or answered) reply ignores it.
    void answer(const Result<std::string>& text);
    // The same with a value, written out here (shell operations and test operations).
    void answer_json(const Result<commands::json>& result);

  private:
    void release();

    WebKitScriptMessageReply* reply_ = nullptr;
    JSCContext* context_ = nullptr;
    std::thread::id main_thread_;
  };
  // std::function callbacks must be copyable: they share the reply and answer it once.
  using SharedReply = std::shared_ptr<PendingReply>;

  struct QueuedAnswer {
    PendingReply reply;
    Result<std::string> result;  // the answer's JSON text
  };
  struct Script {
    std::string text;  // one element of the delivery batch
  };
  struct Output {
    std::int64_t channel;
    std::string bytes;  // a binary message
  };
  using Item = std::variant<QueuedAnswer, Script, Output>;

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean drain_cb(gpointer self);
  void handle(JSCValue* value, WebKitScriptMessageReply* reply);
#ifdef BC_TEST_BUILD
  bool handle_test_operation(const commands::Call& call, SharedReply& reply);
  std::vector<commands::json> calls_;  // main thread: the calls handled, for "__test_calls"
#endif
  void push(Item item);
  void drain();
  void flush_script(std::string& batch);
  void deliver_output(std::string& batch, std::int64_t channel, std::string_view bytes);

  WebKitWebView* view_;
  std::shared_ptr<AppState> state_;
  std::mutex mu_;
  std::deque<Item> queue_;
  bool scheduled_ = false;
  bool detached_ = false;
};

}  // namespace bc::shell
