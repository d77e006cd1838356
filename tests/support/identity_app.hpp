#pragma once
// The whole program's start-up and exit over one data directory, without a window, so tests can
// restart it and see what a user would see after a restart. Commands go through the real command
// table. The OS keychain is whatever the process's session bus offers (see secret_service.hpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "commands/dispatch.hpp"
#include "commands/table.hpp"
#include "lib/app.hpp"
#include "support/temp_dir.hpp"

namespace bc::test {

class IdentityApp {
public:
  using json = nlohmann::ordered_json;

  IdentityApp() = default;
  ~IdentityApp() { stop(); }
  IdentityApp(const IdentityApp&) = delete;
  IdentityApp& operator=(const IdentityApp&) = delete;

  // Start-up exactly as the program does it (peer networking left off).
  AppState& start() {
    stop();
    app::SetupOptions o;
    o.data_dir = dir.path();
    o.start_network = false;
    o.io_threads = 2;
    o.blocking_threads = 2;
    o.key_store = key_store;
    o.keychain_deadline = keychain_deadline;
    auto s = app::setup(std::move(o));
    if (!s) {
      ADD_FAILURE() << "setup failed: " << s.error().display();
      std::abort();
    }
    state = std::move(*s);
    return *state;
  }
  void stop() {
    if (state) app::shutdown(*state);
    state.reset();
  }
  void restart() { start(); }

  Result<json> call(std::string name, json args = json::object()) {
    auto done = std::make_shared<std::promise<Result<json>>>();
    auto answer = done->get_future();
    commands::Call c;
    c.name = std::move(name);
    c.args = std::move(args);
    commands::dispatch(commands::CommandTable::instance(), state, std::move(c),
                       [done](Result<json> r) { done->set_value(std::move(r)); });
    return answer.get();
  }
  // The key status as the page reads it.
  std::string status() {
    auto r = call("key_status");
    return r ? r->dump() : r.error().display();
  }
  static std::string text(const Result<json>& r) { return r ? r->dump() : r.error().display(); }

  TempDir dir;
  std::shared_ptr<AppState> state;
  // The keychain (none: the session bus's Secret Service) and how long a call to it may take.
  std::shared_ptr<security::KeyStore> key_store;
  std::chrono::milliseconds keychain_deadline = security::kKeychainDeadline;
};

}  // namespace bc::test
