#include "shell/run.hpp"

#include <asio/post.hpp>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "lib/app.hpp"
#include "lib/logging.hpp"
#include "lib/opener.hpp"
#include "lib/paths.hpp"
#include "lib/process.hpp"
#include "shell/window.hpp"
#include "updates/updates.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace bc::shell {
namespace {

[[noreturn]] void build_failure(const std::string& why) {
  // Our panic hook is not installed yet: the standard one reports this on standard error.
  std::fprintf(stderr, "error while building Brindlecrest: %s\n", why.c_str());
  std::abort();
}

// GLib, GTK and WebKit messages join our log under the window and web-view targets.
void glib_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  const bool webkit = domain && std::strncmp(domain, "WebKit", 6) == 0;
  auto log = logger(webkit ? "webkit" : "gtk");
  const auto lvl = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) ? spdlog::level::err
                   : (level & G_LOG_LEVEL_WARNING)                      ? spdlog::level::warn
                   : (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) ? spdlog::level::info
                                                                        : spdlog::level::debug;
  log->log(lvl, "{}{}{}", domain ? domain : "", domain ? ": " : "", log_text(message ? message : ""));
}

#ifndef BC_TEST_BUILD
// WebKit opens its remote inspector (the developer tools, and the door WebDriver comes in by) on
// the address either variable names, whatever the view's settings say; the program users run
// never listens there. Its web processes inherit the environment without them.
void close_remote_inspector() {
  for (const char* name : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"}) ::unsetenv(name);
}
#endif

Status gio_open(const std::string& target) {
  std::string uri = target;
  if (!target.empty() && target.front() == '/') {
    GError* error = nullptr;
    gchar* u = g_filename_to_uri(target.c_str(), nullptr, &error);
    if (!u) {
      std::string msg = error ? error->message : "invalid path";
      if (error) g_error_free(error);
      return fail(AppError::validation(msg));
    }
    uri = u;
    g_free(u);
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string msg = error ? error->message : "could not open " + target;
    if (error) g_error_free(error);
    return fail(AppError::validation(msg));
  }
  return {};
}

// Where the notifier finds the window's bridge: events sent before the window exists go nowhere.
class BridgeSlot {
public:
  void set(const std::shared_ptr<Bridge>& b) {
    std::lock_guard lock(mu_);
    bridge_ = b;
  }
  std::shared_ptr<Bridge> get() {
    std::lock_guard lock(mu_);
    return bridge_.lock();
  }

private:
  std::mutex mu_;
  std::weak_ptr<Bridge> bridge_;
};

gboolean quit_on_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

// The program an installed update restarts into, set by the updater before it ends the main loop.
std::mutex restart_mu;
std::filesystem::path restart_program;

gboolean quit_for_restart(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// The updater's settings: the production ones, with the shell's restart. Test builds can point
// the updater at a local server with its own CA and key.
updates::UpdaterConfig updater_config() {
  auto config = updates::default_config();
  config.restart = [](const std::filesystem::path& program) {
    {
      std::lock_guard lock(restart_mu);
      restart_program = program;
    }
    g_idle_add(quit_for_restart, nullptr);
  };
#ifdef BC_TEST_BUILD
  if (const char* v = std::getenv("BC_TEST_UPDATE_ENDPOINT")) config.endpoint = v;
  if (const char* v = std::getenv("BC_TEST_UPDATE_CA_FILE")) config.ca_file = v;
  if (const char* v = std::getenv("BC_TEST_UPDATE_PUBLIC_KEY")) config.public_key = v;
#endif
  return config;
}

// After the exit sequence: replaces this process with the installed program, same arguments.
void restart_if_updated(char** argv) {
  std::filesystem::path program;
  {
    std::lock_guard lock(restart_mu);
    program = restart_program;
  }
  if (program.empty()) return;
  std::vector<char*> args{const_cast<char*>(program.c_str())};
  for (char** a = argv + 1; *a; ++a) args.push_back(*a);
  args.push_back(nullptr);
  ::execv(program.c_str(), args.data());
  logger("brindlecrest_lib::updates")->error("could not restart into {}: {}", program.string(), std::strerror(errno));
  log_flush();
}

}  // namespace

int run(int argc, char** argv) {
#ifndef BC_TEST_BUILD
  // First: no thread may read the environment while it changes.
  close_remote_inspector();
#endif
  WindowOptions window_options;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) window_options.automation = true;

  // Building: the log first, then the window shell and its facilities.
  auto log_dir = paths::log_dir();
  if (!log_dir) build_failure(log_dir.error().display());
  if (auto r = logging::init(*log_dir); !r) build_failure(r.error().display());
#ifndef BC_TEST_BUILD
  // Before the vault can be unlocked or a password typed: none of it may reach a core file.
  if (auto r = process::exclude_from_core_dumps(); !r) build_failure(r.error().display());
#endif
  g_log_set_default_handler(glib_log, nullptr);

  // Setup (store, identity, state) runs on the blocking pool while the window and its web
  // process start, which take about as long; the main loop starts only once setup is done, so no
  // command can arrive before the state exists.
  app::install_panic_hook();
  auto runtime = std::make_shared<Runtime>(4, 4);
  auto bridge_slot = std::make_shared<BridgeSlot>();
  std::promise<Result<std::shared_ptr<AppState>>> setup_done;
  auto setup_result = setup_done.get_future();
  asio::post(runtime->blocking(), [&setup_done, runtime, bridge_slot] {
    app::SetupOptions setup;
    setup.runtime = runtime;
    setup.updater = updater_config();
    setup.emit = [bridge_slot](std::string_view event, const nlohmann::ordered_json& payload) {
      if (auto b = bridge_slot->get()) b->emit(event, payload);
    };
    setup_done.set_value(app::setup(std::move(setup)));
  });

  if (!gtk_init_check(&argc, &argv)) build_failure("the display could not be opened");
#ifdef BC_TEST_BUILD
  opener::set(window_options.automation ? opener::OpenFn(record_opened) : opener::OpenFn(gio_open));
#else
  opener::set(gio_open);
#endif
  MainWindow window = create_main_window(window_options);
  g_signal_connect(window.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  bridge_slot->set(window.bridge);

  auto state = setup_result.get();
  if (!state) app::panic("setup failed: " + state.error().display());
  window.bridge->set_state(*state);
  // From here on SIGTERM and SIGINT end the main loop and take the normal exit path. (Before,
  // their default action applies: there is nothing to save yet.)
  g_unix_signal_add(SIGTERM, quit_on_signal, nullptr);
  g_unix_signal_add(SIGINT, quit_on_signal, nullptr);

  gtk_main();

  // The final exit: no more deliveries to the page, then the exit sequence.
  window.bridge->detach();
  app::shutdown(**state);
  log_flush();
  restart_if_updated(argv);
  return 0;
}

}  // namespace bc::shell
