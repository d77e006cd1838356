#pragma once
// The command table: name -> argument decoding -> handler -> JSON answer or AppError.
// Each subsystem registers its own commands in its own register_* function.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ssh/engine/term_size.hpp"
#include "state/app_state.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace bc::commands {

using json = nlohmann::ordered_json;

// The page's per-call channel (util/channel.hpp), named here as the commands know it.
using bc::Channel;
using bc::ChannelPtr;

// Makes a channel from the page's channel reference (the shell's form), or none when the value
// is not a channel reference.
using ChannelResolver = std::function<ChannelPtr(const json& reference)>;

// The arguments of one call. Getters refuse with the bridge's texts:
//   "command {} missing required key {}"
//   "invalid args `{}` for command `{}`: {}"   (never echoing the value)
//   "command {} expected a value for key {} but the IPC call used a bytes payload"
class Args {
public:
  Args(std::string command, json body, ChannelResolver resolver = {}, bool bytes_payload = false,
       bool table_answers = false);

  const std::string& command() const { return command_; }
  // Whether the caller reads list answers in the table form (see Call::table_answers).
  bool table_answers() const { return table_answers_; }
  const json& body() const { return body_; }

  Result<std::string> str(std::string_view key) const;
  Result<std::optional<std::string>> opt_str(std::string_view key) const;
  // A typed secret (a password, a passphrase): copied into wiping storage, and the call's own copy
  // wiped, so that the text is left nowhere once its answer has been used.
  Result<std::optional<SecretString>> opt_secret(std::string_view key) const;
  Result<std::vector<std::string>> str_list(std::string_view key) const;
  Result<std::optional<std::vector<std::string>>> opt_str_list(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> opt_boolean(std::string_view key) const;
  Result<std::int64_t> integer(std::string_view key) const;
  Result<std::optional<std::int64_t>> opt_integer(std::string_view key) const;
  Result<ssh::TermSize> term_size(std::string_view key) const;
  Result<ChannelPtr> channel(std::string_view key) const;
  // The raw JSON of a required named-type argument (object, array or text), for its own decoder.
  Result<json> value(std::string_view key) const;

  // Wraps a decoder's message in the invalid-arguments text for `key`.
  AppError invalid(std::string_view key, std::string_view message) const;

private:
  Result<const json*> find(std::string_view key, bool required) const;
  std::string command_;
  // Mutable only so that opt_secret can wipe what it took.
  mutable json body_;
  ChannelResolver resolver_;
  bool bytes_payload_;
  bool table_answers_;
};

using MainHandler = std::function<Result<json>(AppState&, const Args&)>;
using TaskHandler = std::function<asio::awaitable<Result<json>>(std::shared_ptr<AppState>, Args)>;

// An answer already written as JSON text (util/json_writer.hpp): the long list answers are
// written straight to text, never built as a tree first.
struct JsonText {
  std::string text;
};
using TextTaskHandler = std::function<asio::awaitable<Result<JsonText>>(std::shared_ptr<AppState>, Args)>;

// The store work of one call, built once its arguments have been read.
using StoreWork = std::move_only_function<Result<json>()>;
// Reads a call's arguments into its store work; a refusal ends the call.
using StoreDecoder = std::function<Result<StoreWork>(const std::shared_ptr<AppState>&, const Args&)>;
// The same for store work that answers with JSON text (reads only: never signs).
using TextWork = std::move_only_function<Result<JsonText>()>;
using TextDecoder = std::function<Result<TextWork>(const std::shared_ptr<AppState>&, const Args&)>;

// The same for store work that waits (on the change-log lock, for example): built once the
// arguments have been read, awaited by the command's task.
using AsyncStoreWork = std::move_only_function<asio::awaitable<Result<json>>()>;
using AsyncStoreDecoder = std::function<Result<AsyncStoreWork>(const std::shared_ptr<AppState>&, const Args&)>;

// Whether a command signs the change log after its store work: declared where it is registered,
// so that no command that writes a synced table can forget to sign or wake the sync scheduler.
enum class Signs { No, Yes };

struct Command {
  enum class Runs { Main, Task };
  std::string name;
  Runs runs = Runs::Task;
  MainHandler main;
  TaskHandler task;
  TextTaskHandler text;  // instead of `task` for a task that answers with JSON text
};

class CommandTable {
public:
  // Builds the full table of every subsystem's commands.
  static const CommandTable& instance();

  // A name is registered once: a second registration of a name aborts start-up.
  void add_main(std::string name, MainHandler h);
  void add_task(std::string name, TaskHandler h);
  // A task that reads its arguments (a refusal answers at once: no store work, no signing), runs
  // its store work and, with Signs::Yes, signs the change log whatever the work's outcome; it then
  // answers with the work's own result. A signing failure is logged and never changes the answer.
  void add_task(std::string name, StoreDecoder decode, Signs signs);
  // The same for store work that waits.
  void add_task(std::string name, AsyncStoreDecoder decode, Signs signs);
  // A task whose store work answers with JSON text.
  void add_text_task(std::string name, TextDecoder decode);
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

private:
  std::unordered_map<std::string, Command> commands_;
};

// Registration, one function per subsystem (each in its own src/commands/<area>.cpp).
void register_core_commands(CommandTable&);         // settings, eula, logs, updates
void register_connection_commands(CommandTable&);   // connections, tags, smart views
void register_identity_commands(CommandTable&);     // unlock, identity, profile, credentials
void register_ssh_commands(CommandTable&);          // sessions, host trust
void register_ssh_channel_commands(CommandTable&);  // forwards, sftp (called by the above)
void register_team_commands(CommandTable&);         // teams, members, invites, activity
void register_network_commands(CommandTable&);      // peers, sync, pairing
void register_peer_commands(CommandTable&);         // known peers (called by the above)
void register_pairing_commands(CommandTable&);      // pairing (called by the above)
void register_import_commands(CommandTable&);       // import and export

// For commands whose subsystem is not built yet: a clear error, never a fake success.
void add_unavailable(CommandTable& t, std::string_view name, bool main_thread = false);

}  // namespace bc::commands
