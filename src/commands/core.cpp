// Commands of the core: settings, the user agreement record, the log bridge and updates.
#include "commands/core.hpp"

#include "commands/table.hpp"
#include "db/connection_types.hpp"
#include "db/users.hpp"
#include "lib/logging.hpp"
#include "lib/opener.hpp"
#include "lib/paths.hpp"
#include "settings/settings.hpp"
#include "updates/updates.hpp"
#include "util/log.hpp"

namespace bc::commands {

// The page's log lines, made safe for a line-oriented log file: at most 2000 Unicode scalar
// values are kept, then control characters are escaped so a message can never forge a line.
std::string ui_log_text(std::string_view message) {
  constexpr std::size_t kMaxChars = 2000;
  std::size_t chars = 0, end = 0;
  for (; end < message.size(); ++end) {
    const auto c = static_cast<unsigned char>(message[end]);
    if ((c & 0xC0) != 0x80) {  // the first byte of a scalar value
      // Stops on the first byte of character 2001, so the cut never splits a character. For 2001
      // two-byte characters, `end` is 4000 of 4002 bytes; a message of 2000 or fewer is kept
      // whole.
      if (chars == kMaxChars) break;
      ++chars;
    }
  }
  // Cut first, escaped second: the limit counts characters of the message as sent, so the escaped
  // line may be longer.
  return log_text(message.substr(0, end));
}

namespace {

// Shared by the command that records the acceptance and the one that reads it. With another key,
// acceptances already stored would no longer be found.
constexpr std::string_view kEulaKey = "eula.accepted";

// The state is taken as a shared_ptr by value, so the coroutine itself keeps it alive while
// suspended. The other tasks here do the same.
asio::awaitable<Result<json>> get_settings(std::shared_ptr<AppState> state, Args) {
  BC_CO_TRY(auto s, settings::get_settings(state->db));
  co_return settings::to_json(s);
}

asio::awaitable<Result<json>> save_settings(std::shared_ptr<AppState> state, Args args) {
  BC_CO_TRY(auto value, args.value("settings"));
  auto input = settings::from_json(value);
  if (!input) co_return fail(args.invalid("settings", input.error()));
  BC_CO_TRY(auto saved, settings::save_settings(state->db, *input));
  // Answers with what the store returned, not with what the page sent.
  co_return settings::to_json(saved);
}

asio::awaitable<Result<json>> accept_eula(std::shared_ptr<AppState> state, Args args) {
  BC_CO_TRY(auto version, args.str("version"));
  const std::string trimmed(db::text::trim(version));
  // Measured after trimming and in bytes: blanks alone are refused, 32 bytes pass and 33 do not.
  if (trimmed.empty() || trimmed.size() > 32) co_return fail(AppError::validation("Unknown license agreement version"));
  BC_CO_TRY_VOID(db::users::set_app_setting(state->db, kEulaKey, trimmed));
  // Reached only once the record is stored, so the log never claims an acceptance that failed to
  // save. The version is the page's text and is escaped like its other messages.
  logger("brindlecrest_lib::commands")->info("license agreement {} accepted", log_text(trimmed));
  co_return json(nullptr);
}

asio::awaitable<Result<json>> get_eula_acceptance(std::shared_ptr<AppState> state, Args) {
  BC_CO_TRY(auto v, db::users::get_app_setting(state->db, kEulaKey));
  // Null tells the page that no acceptance is on record; a failed read is an error instead.
  co_return v ? json(*v) : json(nullptr);
}

// Null means the check ran and found nothing, while a check that failed comes back as an error.
asio::awaitable<Result<json>> check_for_update(std::shared_ptr<AppState> state, Args) {
  BC_CO_TRY(auto found, co_await updates::check(*state));
  co_return found ? found->to_json() : json(nullptr);
}

asio::awaitable<Result<json>> update_status(std::shared_ptr<AppState> state, Args) {
  BC_CO_TRY(auto s, updates::status(*state));
  co_return s.to_json();
}

// Both arguments are decoded before configure runs, so a bad channel leaves the `enabled` choice
// unapplied too.
asio::awaitable<Result<json>> configure_updates(std::shared_ptr<AppState> state, Args args) {
  BC_CO_TRY(const bool enabled, args.boolean("enabled"));
  BC_CO_TRY(auto value, args.value("channel"));
  auto channel = updates::channel_from_json(value);
  if (!channel) co_return fail(args.invalid("channel", channel.error().detail()));
  BC_CO_TRY(auto s, co_await updates::configure(*state, enabled, *channel));
  co_return s.to_json();
}

// On success the program restarts into the new version, so the page never sees this answer
// (headless runs, which have no restart, get null).
asio::awaitable<Result<json>> install_update(std::shared_ptr<AppState> state, Args args) {
  // Here `channel` is a reference to a progress channel, unlike in configure_updates, where the
  // same key holds the update channel.
  BC_CO_TRY(auto progress, args.channel("channel"));
  BC_CO_TRY_VOID(co_await updates::install(*state, std::move(progress)));
  co_return json(nullptr);
}

Result<json> log_message(AppState&, const Args& args) {
  BC_TRY(auto level, args.str("level"));
  BC_TRY(auto message, args.str("message"));
  // Any level other than "warn" and "error" is logged as info rather than refused.
  const auto lvl = level == "warn" ? spdlog::level::warn : level == "error" ? spdlog::level::err : spdlog::level::info;
  // The message is passed as an argument to a fixed "{}" format, so braces in it are plain text.
  logger("ui")->log(lvl, "{}", ui_log_text(message));
  return json(nullptr);
}

Result<json> open_logs_folder(AppState&, const Args&) {
  BC_TRY(auto dir, paths::log_dir());
  // Prepared before it is opened; if that fails, the opener is not called.
  BC_TRY_VOID(logging::make_private_dir(dir));
  BC_TRY_VOID(opener::open(dir.string()));
  return json(nullptr);
}

}  // namespace

// add_task commands are coroutines spawned on the runtime's executor, whereas add_main commands
// run inside dispatch, which replies before it returns. A slow command added with add_main would
// hold up its caller.
void register_core_commands(CommandTable& t) {
  t.add_task("get_settings", get_settings);
  t.add_task("save_settings", save_settings);
  t.add_task("check_for_update", check_for_update);
  t.add_task("update_status", update_status);
  t.add_task("configure_updates", configure_updates);
  t.add_task("install_update", install_update);
  t.add_task("accept_eula", accept_eula);
  t.add_task("get_eula_acceptance", get_eula_acceptance);
  t.add_main("open_logs_folder", open_logs_folder);
  t.add_main("log_message", log_message);
}

}  // namespace bc::commands
