// Headless command runner: the program's start-up without a window, one command through the same
// command table, then the same exit sequence.
//   bc-invoke --data-dir DIR [--log FILE] COMMAND [JSON-ARGS]
// Prints the JSON answer on standard output (exit 0), or the error's display text on standard
// error (exit 1). Usage errors exit 2. Channel messages are printed to standard error, one per line.
#include <sodium.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <string>

#include "commands/dispatch.hpp"
#include "lib/app.hpp"
#include "lib/logging.hpp"
#include "util/log.hpp"

namespace {

using bc::commands::json;

class PrintChannel final : public bc::commands::Channel {
public:
  explicit PrintChannel(std::int64_t id) : id_(id) {}
  void send_json(const json& m) override {
    std::fprintf(stderr, "channel %lld: %s\n", static_cast<long long>(id_),
                 m.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
  }
  void send_bytes(std::span<const std::uint8_t> b) override {
    std::fprintf(stderr, "channel %lld: %zu bytes\n", static_cast<long long>(id_), b.size());
  }

private:
  std::int64_t id_;
};

int usage() {
  std::fputs("usage: bc-invoke --data-dir DIR [--log FILE] COMMAND [JSON-ARGS]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir, log_file, command, args_text = "{}";
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--data-dir") == 0 && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
      log_file = argv[++i];
    } else if (positional == 0) {
      command = argv[i];
      ++positional;
    } else if (positional == 1) {
      args_text = argv[i];
      ++positional;
    } else {
      return usage();
    }
  }
  if (data_dir.empty() || command.empty()) return usage();
  if (sodium_init() < 0) return 1;

  // The log goes to the named file (our line form) or, without one, warnings and errors to
  // standard error; the user's own log file is never touched by a test tool.
  bc::log_set_level("", spdlog::level::info);
  for (auto target : bc::logging::kWarnTargets) bc::log_set_level(target, spdlog::level::warn);
  spdlog::sink_ptr sink;
  if (!log_file.empty()) {
    sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file);
  } else {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_level(spdlog::level::warn);
  }
  bc::logging::apply_format(*sink);
  bc::log_add_sink(sink);

  // Read as the bridge reads the page's arguments (and bounded the same way).
  bc::commands::Call call;
  call.name = command;
  if (!bc::commands::read_args(call, args_text)) {
    std::fputs("bc-invoke: JSON-ARGS is not valid JSON\n", stderr);
    return 2;
  }

  bc::app::install_panic_hook();
  bc::app::SetupOptions options;
  options.data_dir = data_dir;
  options.start_network = false;  // one command, then exit: no peer node
  auto state = bc::app::setup(std::move(options));
  if (!state) bc::app::panic("setup failed: " + state.error().display());

  std::promise<bc::Result<json>> answered;
  auto answer = answered.get_future();
  call.channels = [](const json& ref) -> bc::commands::ChannelPtr {
    if (ref.is_object() && ref.size() == 1 && ref.contains("__channel") && ref["__channel"].is_number_integer())
      return std::make_shared<PrintChannel>(ref["__channel"].get<std::int64_t>());
    return nullptr;
  };
  bc::commands::dispatch(bc::commands::CommandTable::instance(), *state, std::move(call),
                         [&answered](bc::Result<json> r) { answered.set_value(std::move(r)); });
  const auto result = answer.get();

  bc::app::shutdown(**state);
  bc::log_flush();
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().display().c_str());
    return 1;
  }
  std::printf("%s\n", result->dump(-1, ' ', false, json::error_handler_t::replace).c_str());
  return 0;
}
