// Commands that work beside a session's terminal: live port forwards and SFTP browsing and
// transfers. Each reaches its session through `live_session`; the forward and SFTP work itself
// runs on the session's own thread. Also the tab's acknowledgement of terminal output, which
// keeps the session reading its shell.
#include <asio/use_awaitable.hpp>

#include "commands/table.hpp"
#include "ssh/forward/control.hpp"
#include "ssh/session/registry.hpp"
#include "ssh/session/session_forwards.hpp"
#include "ssh/session/session_sftp.hpp"
#include "ssh/sftp/browse.hpp"
#include "ssh/transfer/transfer.hpp"
#include "util/runtime.hpp"

// g++ 12 reports Asio's awaitable frames (allocated by its recycling allocator and freed by the
// matching operator delete) as mismatched once it inlines them; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bc::commands {

namespace {

namespace fwd = ssh::forward;

Result<std::shared_ptr<ssh::SessionShared>> session_of(const AppState& state, const Args& args) {
  if (!state.sessions) return fail(AppError::ssh("the session registry is not available"));
  BC_TRY(auto id, args.str("sessionId"));
  return ssh::live_session(*state.sessions, id);
}

// ---- forwards ----

asio::awaitable<Result<json>> ssh_forward_add(std::shared_ptr<AppState> state, Args args) {
  BC_CO_TRY(auto shared, session_of(*state, args));
  BC_CO_TRY(auto raw, args.value("forward"));
  auto parsed = fwd::port_forward_from_json(raw);
  if (!parsed) co_return fail(args.invalid("forward", parsed.error()));
  BC_CO_TRY(auto valid, fwd::validate_forward(*parsed));
  auto host = ssh::forward_host(std::move(shared));
  std::string id = fwd::add_forward(*host, std::move(valid), /*saved=*/false);
  co_await fwd::start_forward(host, state->runtime, id);
  co_return json(id);
}

// The three commands that act on one entry by its id.
template <asio::awaitable<void> (*Step)(std::shared_ptr<fwd::ForwardHost>, std::string)>
asio::awaitable<Result<json>> on_forward(std::shared_ptr<AppState> state, Args args) {
  BC_CO_TRY(auto shared, session_of(*state, args));
  BC_CO_TRY(auto id, args.str("forwardId"));
  co_await Step(ssh::forward_host(std::move(shared)), std::move(id));
  co_return json(nullptr);
}

asio::awaitable<Result<json>> ssh_forward_start(std::shared_ptr<AppState> state, Args args) {
  BC_CO_TRY(auto shared, session_of(*state, args));
  BC_CO_TRY(auto id, args.str("forwardId"));
  co_await fwd::start_forward(ssh::forward_host(std::move(shared)), state->runtime, std::move(id));
  co_return json(nullptr);
}

// ---- SFTP browsing ----

// Runs `work` with the session's SFTP client.
template <class Work>
asio::awaitable<Result<json>> with_sftp(const AppState& state, const Args& args, Work work) {
  BC_CO_TRY(auto shared, session_of(state, args));
  BC_CO_TRY(auto client, co_await ssh::sftp::open_sftp(std::move(shared)));
  co_return co_await work(*client);
}

Result<json> done_or_error(Result<void> r) {
  if (!r) return fail(std::move(r).error());
  return json(nullptr);
}

asio::awaitable<Result<json>> sftp_list(std::shared_ptr<AppState> state, Args args) {
  BC_CO_TRY(auto path, args.str("path"));
  auto work = [p = std::move(path)](ssh::sftp::Client& c) -> asio::awaitable<Result<json>> {
    BC_CO_TRY(auto listing, co_await ssh::sftp::list_directory(c, p));
    co_return ssh::sftp::to_json(listing);
  };
  co_return co_await with_sftp(*state, args, std::move(work));
}

// sftp_mkdir and sftp_remove: one path, no result.
template <asio::awaitable<Result<void>> (*Op)(ssh::sftp::Client&, std::string)>
asio::awaitable<Result<json>> sftp_on_path(std::shared_ptr<AppState> state, Args args) {
  BC_CO_TRY(auto path, args.str("path"));
  auto work = [p = std::move(path)](ssh::sftp::Client& c) -> asio::awaitable<Result<json>> {
    co_return done_or_error(co_await Op(c, p));
  };
  co_return co_await with_sftp(*state, args, std::move(work));
}

asio::awaitable<Result<json>> sftp_rename(std::shared_ptr<AppState> state, Args args) {
  BC_CO_TRY(auto from, args.str("from"));
  BC_CO_TRY(auto to, args.str("to"));
  auto work = [f = std::move(from), t = std::move(to)](ssh::sftp::Client& c) -> asio::awaitable<Result<json>> {
    co_return done_or_error(co_await ssh::sftp::rename_entry(c, f, t));
  };
  co_return co_await with_sftp(*state, args, std::move(work));
}

// ---- transfers (main thread: they answer at once) ----

Result<json> sftp_transfer(AppState& state, const Args& args) {
  BC_TRY(auto direction_text, args.str("direction"));
  auto direction = ssh::sftp::parse_direction(direction_text);
  if (!direction) return fail(args.invalid("direction", "unknown variant, expected `upload` or `download`"));
  ssh::sftp::TransferRequest request;
  request.direction = *direction;
  BC_TRY(request.remote_path, args.str("remotePath"));
  BC_TRY(request.local_path, args.str("localPath"));
  BC_TRY(request.overwrite, args.boolean("overwrite"));
  BC_TRY(auto channel, args.channel("channel"));
  BC_TRY(auto shared, session_of(state, args));
  BC_TRY(auto session_id, args.str("sessionId"));
  if (!state.transfers || !state.runtime) return fail(AppError::ssh("transfers are not available"));
  ssh::sftp::SftpOpener open = [shared] { return ssh::sftp::open_sftp(shared); };
  // Registered under its session, so that closing the session can stop it first.
  return json(ssh::sftp::start_transfer(state.runtime, state.transfers, std::move(open), std::move(request),
                                        std::move(channel), std::move(session_id)));
}

Result<json> sftp_cancel(AppState& state, const Args& args) {
  BC_TRY(auto id, args.str("transferId"));
  if (state.transfers) state.transfers->cancel(id);
  return json(nullptr);
}

// ---- terminal output (main thread: answers at once) ----

// `parsed`: how many bytes of the session channel's terminal output the tab has parsed, counted
// from the session's start. The session reads on from its shell while it is not too far behind.
Result<json> ssh_ack(AppState& state, const Args& args) {
  if (!state.sessions) return fail(AppError::ssh("the session registry is not available"));
  BC_TRY(auto id, args.str("sessionId"));
  BC_TRY(auto parsed, args.integer("parsed"));
  if (parsed < 0) return fail(args.invalid("parsed", "a byte count cannot be negative"));
  BC_TRY_VOID(state.sessions->acknowledge(id, static_cast<std::uint64_t>(parsed)));
  return json(nullptr);
}

}  // namespace

void register_ssh_channel_commands(CommandTable& t) {
  t.add_main("ssh_ack", ssh_ack);
  t.add_task("ssh_forward_add", ssh_forward_add);
  t.add_task("ssh_forward_start", ssh_forward_start);
  t.add_task("ssh_forward_stop", on_forward<fwd::stop_forward>);
  t.add_task("ssh_forward_remove", on_forward<fwd::remove_forward>);
  t.add_task("sftp_list", sftp_list);
  t.add_task("sftp_mkdir", sftp_on_path<ssh::sftp::make_directory>);
  t.add_task("sftp_rename", sftp_rename);
  t.add_task("sftp_remove", sftp_on_path<ssh::sftp::remove_path>);
  t.add_main("sftp_transfer", sftp_transfer);
  t.add_main("sftp_cancel", sftp_cancel);
}

}  // namespace bc::commands
