// Commands of the import and export area. File reading and writing and the import itself run on
// the blocking pool; apply signs the change log afterwards, whatever its outcome.
#include "import/import.hpp"

#include <utility>

#include "commands/table.hpp"
#include "import/export.hpp"
#include "util/runtime.hpp"

namespace bc::commands {

namespace {

// Runs `fn` on the blocking pool (inline when the state has no runtime, as in headless tools).
// `fn` captures by reference only: g++ 12 destroys a moved lambda's owned members twice.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> off_loop(const std::shared_ptr<AppState>& s, F fn) {
  // `fn` holds references into the frame of the coroutine that calls this, so the caller must
  // await the result at once; its frame then outlives the run on either path.
  if (!s->runtime) co_return fn();
  co_return co_await s->runtime->run_blocking(std::move(fn));
}

Result<import::ExportFormat> format_arg(const Args& a) {
  BC_TRY(auto v, a.value("format"));
  // An unreadable format is refused here, for render_export and write_export alike, before any
  // work is created.
  auto f = import::read_export_format(v);
  if (!f) return fail(a.invalid("format", "unknown variant, expected `ssh_config` or `json`"));
  return *f;
}

asio::awaitable<Result<json>> default_ssh_config_path(std::shared_ptr<AppState>, Args) {
  const auto path = import::default_ssh_config_path(import::home_dir());
  // Having no path to offer is a normal answer, null, not an error.
  co_return path ? json(*path) : json(nullptr);
}

asio::awaitable<Result<json>> preview_work(std::shared_ptr<AppState> s, import::ImportSource source,
                                           std::optional<std::string> path, std::optional<std::string> content) {
  // The parameters are taken by value because a coroutine outlives the call expression that starts
  // it. They and `home` live in this frame, where `run` refers to them until off_loop is done.
  const auto home = import::home_dir();
  auto run = [&] { return import::preview(s->db, source, path, content, home); };
  BC_CO_TRY(auto p, co_await off_loop(s, run));
  co_return p.to_json();
}

Result<AsyncStoreWork> preview_import(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto v, a.value("source"));
  auto source = import::read_import_source(v);
  if (!source) return fail(a.invalid("source", "unknown variant, expected one of `ssh_config`, `mobaxterm`, `json`"));
  BC_TRY(auto path, a.opt_str("path"));
  BC_TRY(auto content, a.opt_str("content"));
  // A plain lambda that calls a coroutine, not a coroutine itself: preview_work copies the
  // captures into its own frame, so the closure may be destroyed while the work is suspended.
  return AsyncStoreWork([s, src = *source, path, content] { return preview_work(s, src, path, content); });
}

asio::awaitable<Result<json>> apply_work(std::shared_ptr<AppState> s, std::shared_ptr<import::ImportRequest> request) {
  const auto home = import::home_dir();
  auto run = [&] { return import::apply(s->db, *s->vault, *request, home); };
  BC_CO_TRY(auto r, co_await off_loop(s, run));
  co_return r.to_json();
}

Result<AsyncStoreWork> apply_import(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto v, a.value("request"));
  auto request = import::read_import_request(v);
  if (!request) return fail(a.invalid("request", request.error()));
  // Shared so that the closure and apply_work use one request; handing it on copies a pointer, not
  // the whole import.
  auto shared = std::make_shared<import::ImportRequest>(std::move(*request));
  return AsyncStoreWork([s, shared] { return apply_work(s, shared); });
}

Result<StoreWork> render_export(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto format, format_arg(a));
  BC_TRY(auto ids, a.opt_str_list("ids"));
  // Needs no coroutine: it reads the store and returns the text, while write_export goes through
  // off_loop because it writes a file.
  return StoreWork([s, format, ids]() -> Result<json> {
    BC_TRY(auto r, import::render_export(s->db, format, ids));
    return json(std::move(r.text));
  });
}

asio::awaitable<Result<json>> write_work(std::shared_ptr<AppState> s, import::ExportFormat format,
                                         std::optional<std::vector<std::string>> ids, std::string path) {
  auto run = [&] { return import::write_export(s->db, format, ids, path); };
  // A failed write ends the command with its error; otherwise the value write_export returned is
  // the answer.
  BC_CO_TRY(auto n, co_await off_loop(s, run));
  co_return json(n);
}

Result<AsyncStoreWork> write_export(const std::shared_ptr<AppState>& s, const Args& a) {
  BC_TRY(auto format, format_arg(a));
  BC_TRY(auto ids, a.opt_str_list("ids"));
  BC_TRY(auto path, a.str("path"));
  return AsyncStoreWork([s, format, ids, path] { return write_work(s, format, ids, path); });
}

}  // namespace

// apply_import alone is marked Signs::Yes: a preview and both exports leave the store as it was.
// The default path is registered without a mark, as it does not touch the state at all.
void register_import_commands(CommandTable& t) {
  t.add_task("default_ssh_config_path", default_ssh_config_path);
  t.add_task("preview_import", preview_import, Signs::No);
  t.add_task("apply_import", apply_import, Signs::Yes);
  t.add_task("render_export", render_export, Signs::No);
  t.add_task("write_export", write_export, Signs::No);
}

}  // namespace bc::commands
