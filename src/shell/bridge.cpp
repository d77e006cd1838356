// See bridge.hpp for the page-side contract.
#include "shell/bridge.hpp"

#include <asio/post.hpp>
#include <sodium.h>

#include <cstring>
#include <utility>

#include "shell/dialogs.hpp"
#include "shell/window.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

namespace bc::shell {
namespace {

using commands::json;

// Defined before any page script runs; the native side delivers batches through __bcD.
constexpr const char* kDeliveryScript = R"JS(
(() => {
  const fromBase64 = typeof Uint8Array.fromBase64 === 'function'
    ? (s) => Uint8Array.fromBase64(s)
    : (s) => { const b = atob(s); const u = new Uint8Array(b.length); for (let i = 0; i < b.length; i++) u[i] = b.charCodeAt(i); return u; };
  // Answers travel as JSON text and are parsed here, so member order and every JSON value survive
  // exactly (WebKit's own value transfer does not keep member order). A long list may come in the
  // table form (util/json_table.hpp), '#' first: it is turned back into its array of objects here,
  // so every caller sees the same answer either way.
  const fromTable = (t) => {
    const n = t.rows, out = new Array(n);
    for (let i = 0; i < n; i++) out[i] = {};
    for (const [name, kind, a, b] of t.cols) {
      if (kind === 'v') for (let i = 0; i < n; i++) out[i][name] = a[i];
      else if (kind === 'd') for (let i = 0; i < n; i++) out[i][name] = a[b[i]];
      else for (let i = 0; i < n; i++) { const l = b[i], v = new Array(l.length); for (let j = 0; j < l.length; j++) v[j] = a[l[j]]; out[i][name] = v; }
    }
    return out;
  };
  const answer = (text) => text.charCodeAt(0) === 35 ? fromTable(JSON.parse(text.slice(1))) : JSON.parse(text);
  const bridge = window.webkit.messageHandlers.bridge;
  const post = bridge.postMessage.bind(bridge);
  Object.defineProperty(bridge, 'postMessage', { configurable: false, writable: false,
    value: (message) => post(message).then(answer) });
  Object.defineProperty(window, '__bcD', { configurable: false, writable: false, value: (batch) => {
    for (const m of batch) {
      try {
        if (m[0] === 0) { if (typeof window.__bcEvent === 'function') window.__bcEvent(m[1], m[2]); }
        else if (m[0] === 3) { if (typeof window.__bcDragDrop === 'function') window.__bcDragDrop(m[1]); }
        else if (typeof window.__bcChannel === 'function') window.__bcChannel(m[1], m[0] === 1 ? m[2] : fromBase64(m[2]));
      } catch (e) { console.error(e); }
    }
  }});
  // Binary messages that are whole text come as a string of their own, unescaped.
  Object.defineProperty(window, '__bcT', { configurable: false, writable: false, value: (id, text, bytes) => {
    try {
      if (typeof window.__bcChannel === 'function') window.__bcChannel(id, text, bytes);
    } catch (e) { console.error(e); }
  }});
})();
)JS";

// Deliveries are cut into batches of about this size, so the page can work on one while the next
// is on its way.
constexpr std::size_t kBatchBytes = 1 << 20;

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Calls `body` in the page with `args` (a new, floating a{sv}). WebKit copies the arguments out
// but takes no reference to them, not even the floating one: without the sink and unref here the
// arguments of every call, the whole output they carry, stayed allocated for the life of the
// process.
void call_page(WebKitWebView* view, std::string_view body, GVariant* args) {
  g_variant_ref_sink(args);
  webkit_web_view_call_async_javascript_function(view, body.data(), static_cast<gssize>(body.size()), args, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(args);
}

class BridgeChannel final : public commands::Channel {
public:
  BridgeChannel(std::weak_ptr<Bridge> bridge, std::int64_t id) : bridge_(std::move(bridge)), id_(id) {}
  void send_json(const json& message) override {
    if (auto b = bridge_.lock()) b->send_json(id_, message);
  }
  void send_bytes(std::span<const std::uint8_t> bytes) override {
    if (auto b = bridge_.lock()) b->send_bytes(id_, bytes);
  }

private:
  std::weak_ptr<Bridge> bridge_;
  std::int64_t id_;
};

}  // namespace

Bridge::Bridge(WebKitWebView* view) : view_(view) {}

Bridge::PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCValue* message)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))),
      main_thread_(std::this_thread::get_id()) {}

Bridge::PendingReply::PendingReply(PendingReply&& other) noexcept
    : reply_(std::exchange(other.reply_, nullptr)),
      context_(std::exchange(other.context_, nullptr)),
      main_thread_(other.main_thread_) {}

Bridge::PendingReply& Bridge::PendingReply::operator=(PendingReply&& other) noexcept {
  if (this != &other) {
    release();
    reply_ = std::exchange(other.reply_, nullptr);
    context_ = std::exchange(other.context_, nullptr);
    main_thread_ = other.main_thread_;
  }
  return *this;
}

Bridge::PendingReply::~PendingReply() { release(); }

void Bridge::PendingReply::answer_json(const Result<json>& result) {
  if (result)
    answer(dump(*result));
  else
    answer(fail(result.error()));
}

void Bridge::PendingReply::answer(const Result<std::string>& text) {
  if (!reply_) return;
  if (text) {
    // The value must belong to the context (and virtual machine) of the message it answers:
    // values made in a context of our own (jsc_context_new, a second virtual machine) crashed
    // WebKit's reply path after a few thousand replies.
    // From bytes: an answer that is all ASCII (nearly every answer) becomes a one-byte string in
    // one copy, where jsc_value_new_string widens all of it to UTF-16 first.
    GBytes* bytes = g_bytes_new_static(text->data(), text->size());
    JSCValue* v = jsc_value_new_string_from_bytes(context_, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply_, v);
    g_object_unref(v);
  } else {
    webkit_script_message_reply_return_error_message(reply_, text.error().display().c_str());
  }
  release();
}

void Bridge::PendingReply::release() {
  if (!reply_) return;
  auto* reply = std::exchange(reply_, nullptr);
  auto* context = std::exchange(context_, nullptr);
  if (std::this_thread::get_id() == main_thread_) {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
    return;
  }
  // WebKit and JavaScriptCore objects are only touched on the main thread.
  struct Refs {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* refs = static_cast<Refs*>(p);
        webkit_script_message_reply_unref(refs->reply);
        g_object_unref(refs->context);
        delete refs;
        return G_SOURCE_REMOVE;
      },
      new Refs{reply, context}, nullptr);
}

std::shared_ptr<Bridge> Bridge::attach(WebKitWebView* view, WebKitUserContentManager* content) {
  auto bridge = std::shared_ptr<Bridge>(new Bridge(view));
  auto* script = webkit_user_script_new(kDeliveryScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bridge", nullptr);
  // The bridge lives as long as the window: the signal holds a plain pointer, and the shared
  // pointer is kept by the window for its whole life.
  g_signal_connect(content, "script-message-with-reply-received::bridge", G_CALLBACK(on_message), bridge.get());
  return bridge;
}

void Bridge::set_state(std::shared_ptr<AppState> state) { state_ = std::move(state); }

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
  static_cast<Bridge*>(self)->handle(value, reply);
  return TRUE;
}

void Bridge::handle(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, value);
  commands::Call call;
  if (jsc_value_is_object(value)) {
    JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
    if (jsc_value_is_string(cmd)) {
      char* s = jsc_value_to_string(cmd);
      call.name = s;
      g_free(s);
    }
    g_object_unref(cmd);
    JSCValue* args = jsc_value_object_get_property(value, "args");
    // WebKit 2.50 flattens a typed array in a message into an index-keyed object before it gets
    // here; should it ever arrive as bytes, it is refused as a bytes payload.
    if (jsc_value_is_typed_array(args) || jsc_value_is_array_buffer(args)) {
      call.bytes_payload = true;
    } else if (!jsc_value_is_undefined(args) && !jsc_value_is_null(args)) {
      char* text = jsc_value_to_json(args, 0);
      if (text) {
        (void)commands::read_args(call, text);  // text that is not JSON leaves the arguments empty
        // The text may hold a typed password (an answer to a session's question): wiped, not just freed.
        sodium_memzero(text, std::strlen(text));
      }
      g_free(text);
    }
    g_object_unref(args);
  }
  call.table_answers = true;  // the delivery script reads them
  std::weak_ptr<Bridge> weak = weak_from_this();
  call.channels = [weak](const json& ref) -> commands::ChannelPtr {
    auto b = weak.lock();
    return b ? b->resolve_channel(ref) : nullptr;
  };
  // Refused before anything reads the arguments: the shell's own operations copy them.
  if (auto refused = commands::args_refusal(call)) {
    pending->answer(fail(std::move(*refused)));
    return;
  }
#ifdef BC_TEST_BUILD
  if (handle_test_operation(call, pending)) return;
  calls_.push_back(json{{"cmd", call.name}, {"args", call.args}});
#endif
  // Shell operations (file dialogs) answer on this thread once the user is done.
  {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view_));
    auto answer_later = [weak, pending](Result<json> r) {
      if (weak.lock()) pending->answer_json(r);
    };
    if (run_shell_operation(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, call.name, call.args, answer_later)) return;
  }
  const bool on_main = [&] {
    const auto* c = commands::CommandTable::instance().find(call.name);
    return !c || c->runs == commands::Command::Runs::Main || !state_;
  }();
  if (on_main) {
    // Answers before dispatch returns, on this (the main) thread.
    commands::dispatch_text(commands::CommandTable::instance(), state_, std::move(call),
                            [pending](Result<std::string> r) { pending->answer(r); });
    return;
  }
  // The answer is written out on the runtime thread, off the main thread.
  commands::dispatch_text(commands::CommandTable::instance(), state_, std::move(call),
                          [weak, pending](Result<std::string> r) {
                            // On a runtime thread: the answer goes through the FIFO to the main thread.
                            // Without the bridge, the reply is dropped (on the main thread).
                            if (auto b = weak.lock()) b->push(QueuedAnswer{std::move(*pending), std::move(r)});
                          });
}

#ifdef BC_TEST_BUILD
// Test builds only, for the end-to-end tests and benchmarks of the delivery path: not commands,
// not in the command table. From a runtime thread,
//   "__test_emit" {count, channel}: for i < count: event "data-changed" with {i}, channel JSON
//                 {i}, channel bytes [i % 256] * (i % 4 + 1); then the answer null;
//   "__test_stream" {count, size, channel, text}: count binary messages of size bytes, the bytes
//                 0..255 over and over, or with text true lines of 63 letters; then null;
//   "__test_dialog_answer" {answer}: on this thread, the next "dialog_open"/"dialog_save"
//                 answers `answer` without showing a dialog; then null;
//   "__test_opened": the targets handed to the desktop opener so far, oldest first (under
//                 automation the opener only records them);
//   "__test_calls": the calls of the page handled since the last "__test_calls" ({cmd, args}),
//                 oldest first.
bool Bridge::handle_test_operation(const commands::Call& call, SharedReply& reply) {
  if (!call.name.starts_with("__test_") || !state_) return false;
  if (call.name == "__test_dialog_answer") {
    queue_test_dialog_answer(call.args.value("answer", json(nullptr)));
    reply->answer_json(json(nullptr));
    return true;
  }
  if (call.name == "__test_opened") {
    reply->answer_json(json(opened_targets()));
    return true;
  }
  if (call.name == "__test_calls") {
    reply->answer_json(json(std::exchange(calls_, {})));
    return true;
  }
  const auto count = call.args.value("count", 0);
  const auto size = call.args.value("size", 0);
  const auto channel = call.args.value("channel", std::int64_t{0});
  const bool stream = call.name == "__test_stream";
  const bool text = call.args.value("text", false);
  std::weak_ptr<Bridge> weak = weak_from_this();
  asio::post(state_->runtime->executor(), [weak, reply, count, size, channel, stream, text] {
    auto b = weak.lock();
    if (!b) return;
    if (stream) {
      std::vector<std::uint8_t> chunk(static_cast<std::size_t>(size));
      for (std::size_t k = 0; k < chunk.size(); ++k)
        chunk[k] = static_cast<std::uint8_t>(!text ? k : k % 64 == 63 ? '\n' : 'a' + k % 26);
      for (int i = 0; i < count; ++i) b->send_bytes(channel, chunk);
    } else {
      for (int i = 0; i < count; ++i) {
        b->emit("data-changed", json{{"i", i}});
        b->send_json(channel, json{{"i", i}});
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(i % 4 + 1), static_cast<std::uint8_t>(i % 256));
        b->send_bytes(channel, bytes);
      }
    }
    b->push(QueuedAnswer{std::move(*reply), std::string("null")});
  });
  return true;
}
#endif

commands::ChannelPtr Bridge::resolve_channel(const json& ref) {
  if (!ref.is_object() || ref.size() != 1) return nullptr;
  auto it = ref.find("__channel");
  if (it == ref.end() || !it->is_number_integer()) return nullptr;
  return std::make_shared<BridgeChannel>(weak_from_this(), it->get<std::int64_t>());
}

void Bridge::emit(std::string_view event, const json& payload) {
  push(Script{"[0," + dump(json(event)) + "," + dump(payload) + "]"});
}

void Bridge::drag_drop(const json& event) { push(Script{"[3," + dump(event) + "]"}); }

void Bridge::send_json(std::int64_t channel, const json& message) {
  push(Script{"[1," + std::to_string(channel) + "," + dump(message) + "]"});
}

void Bridge::send_bytes(std::int64_t channel, std::span<const std::uint8_t> bytes) {
  push(Output{channel, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())});
}

void Bridge::deliver_output(std::string& batch, std::int64_t channel, std::string_view bytes) {
  while (!bytes.empty()) {
    // Whole text goes as a string argument of a call of its own: no escaping, no decoding.
    if (const std::size_t text = whole_text_stretch(bytes); text > 0) {
      flush_script(batch);
      GVariantBuilder args;
      g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&args, "{sv}", "c", g_variant_new_int64(channel));
      g_variant_builder_add(&args, "{sv}", "t", g_variant_new_take_string(g_strndup(bytes.data(), text)));
      g_variant_builder_add(&args, "{sv}", "n", g_variant_new_double(static_cast<double>(text)));
      call_page(view_, "__bcT(c, t, n);", g_variant_builder_end(&args));
      bytes.remove_prefix(text);
      continue;
    }
    // The rest up to where text starts again (a character cut short at the end included) goes
    // as bytes in the batch.
    std::size_t other = 1;
    while (other < bytes.size() && whole_text_stretch(bytes.substr(other, 4)) == 0) ++other;
    std::string text = "[2," + std::to_string(channel) + ",\"";
    const std::size_t prefix = text.size();
    const std::size_t b64 = sodium_base64_ENCODED_LEN(other, sodium_base64_VARIANT_ORIGINAL);
    text.resize(prefix + b64);
    sodium_bin2base64(text.data() + prefix, b64, reinterpret_cast<const unsigned char*>(bytes.data()), other,
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(prefix + b64 - 1);  // drop the terminating NUL
    text += "\"]";
    if (!batch.empty()) batch += ',';
    batch += text;
    bytes.remove_prefix(other);
  }
}

void Bridge::push(Item item) {
  bool schedule = false;
  {
    std::lock_guard lock(mu_);
    if (detached_) return;  // a reply in `item` is dropped on the main thread
    queue_.push_back(std::move(item));
    if (!scheduled_) scheduled_ = schedule = true;
  }
  if (schedule) {
    // The idle source holds a reference to the bridge until it has run.
    auto* keep = new std::shared_ptr<Bridge>(shared_from_this());
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_cb, keep,
                    [](gpointer p) { delete static_cast<std::shared_ptr<Bridge>*>(p); });
  }
}

gboolean Bridge::drain_cb(gpointer self) {
  (*static_cast<std::shared_ptr<Bridge>*>(self))->drain();
  return G_SOURCE_REMOVE;
}

void Bridge::flush_script(std::string& batch) {
  if (batch.empty()) return;
  batch.insert(0, "[");
  batch += "]";
  // The batch travels as a string argument and is read with JSON.parse: much cheaper for the
  // page than compiling it as script source.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "b", g_variant_new_take_string(g_strndup(batch.data(), batch.size())));
  call_page(view_, "__bcD(JSON.parse(b));", g_variant_builder_end(&args));
  batch.clear();
}

void Bridge::drain() {
  std::deque<Item> items;
  {
    std::lock_guard lock(mu_);
    items.swap(queue_);
    scheduled_ = false;
  }
  std::string batch;
  for (auto it = items.begin(); it != items.end(); ++it) {
    auto& item = *it;
    if (auto* s = std::get_if<Script>(&item)) {
      if (!batch.empty()) batch += ',';
      batch += s->text;
      if (batch.size() >= kBatchBytes) flush_script(batch);
    } else if (auto* o = std::get_if<Output>(&item)) {
      // Binary messages that follow each other on one channel go as one.
      std::string& joined = o->bytes;
      for (auto next = std::next(it); next != items.end() && joined.size() < kBatchBytes; it = next++) {
        auto* more = std::get_if<Output>(&*next);
        if (!more || more->channel != o->channel) break;
        joined += more->bytes;
      }
      deliver_output(batch, o->channel, joined);
      if (batch.size() >= kBatchBytes) flush_script(batch);
    } else {
      auto& a = std::get<QueuedAnswer>(item);
      flush_script(batch);  // keep the order: what was queued before the answer goes first
      a.reply.answer(a.result);
    }
  }
  flush_script(batch);
}

void Bridge::detach() {
  std::deque<Item> items;
  {
    std::lock_guard lock(mu_);
    detached_ = true;
    items.swap(queue_);
  }
  // The replies still queued are dropped with `items`, here on the main thread.
}

}  // namespace bc::shell
