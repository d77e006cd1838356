/*
 * Carries out the steps that change a session's forwards and publishes the list after them.
 * Starting and stopping wait on the network, so the list is never locked across a wait: each step
 * takes what it needs out of the list, works on it, and writes the result back by id. The entry
 * may be gone by then, which the list handles.
 */
#include "ssh/forward/control.hpp"

#include "util/runtime.hpp"

namespace bc::ssh::forward {

void publish(ForwardHost& host) { host.publish(host.forwards().snapshot()); }

std::string add_forward(ForwardHost& host, PortForward forward, bool saved) {
  std::string id = host.forwards().add(std::move(forward), saved);
  publish(host);
  return id;
}

void mark_starting(ForwardHost& host, std::string_view id) {
  host.forwards().mark_starting(id);
  publish(host);
}

void set_forward_error(ForwardHost& host, std::string_view id, std::string text) {
  host.forwards().set_error(id, std::move(text));
  publish(host);
}

asio::awaitable<void> start_forward(std::shared_ptr<ForwardHost> host, std::shared_ptr<Runtime> runtime,
                                    std::string id) {
  auto forward = host->forwards().startable(id);
  if (!forward) co_return;  // unknown or running: nothing changes, no event
  mark_starting(*host, id);

  Result<StartSuccess> outcome = fail(AppError::ssh("Not connected"));
  auto conn = host->connection();
  if (!conn) {
    outcome = fail(conn.error());
  } else if (forward->kind == ForwardKind::Remote) {
    const std::string listen_host = remote_listen_host(forward->bind_host);
    auto r = co_await (*conn)->request_listen(listen_host, forward->bind_port);
    if (r) {
      StartSuccess ok;
      // Keeps the host as it was sent, not as the user wrote it, because the later cancel request
      // must name the same host and port.
      ok.registration = Registration{listen_host, forward->bind_port};
      outcome = std::move(ok);
    } else {
      outcome = fail(remote_refused_error(listen_host, forward->bind_port, r.error().display()));
    }
  } else {
    const std::string listen_host = local_listen_host(forward->bind_host);
    const std::uint16_t port = forward->bind_port;
    auto socket = co_await runtime->run_blocking([&listen_host, port] { return open_listener(listen_host, port); });
    if (socket) {
      StartSuccess ok;
      ok.listener = (*conn)->start_listener(std::move(*socket), id, *forward);
      if (ok.listener)
        outcome = std::move(ok);
      else
        outcome = fail(AppError::ssh("Not connected"));  // the session ended meanwhile
    } else {
      outcome = fail(socket.error());
    }
  }

  // A listener handed back has no place in the list any more, because its entry was removed during
  // the waits above or a newer listener took its slot, so it is ended here.
  if (auto stray = host->forwards().apply_start(id, std::move(outcome))) stray->abort();
  publish(*host);
}

asio::awaitable<void> stop_forward(std::shared_ptr<ForwardHost> host, std::string id) {
  // The listener and registration leave the entry before the first wait, so a second stop
  // meanwhile finds nothing to end twice.
  auto taken = host->forwards().take_running(id);
  if (!taken) co_return;  // no entry: no event
  if (taken->listener) co_await taken->listener->stop();
  auto conn = host->connection();
  if (taken->registration && conn) {
    // A refusal, a failure to send and an ended connection all leave the forward stopped.
    co_await (*conn)->cancel_listen(taken->registration->host, taken->registration->port);
  }
  host->forwards().mark_stopped(id);
  publish(*host);
}

asio::awaitable<void> remove_forward(std::shared_ptr<ForwardHost> host, std::string id) {
  // Stopping comes first because removal only erases the entry and would not cancel a remote
  // registration.
  co_await stop_forward(host, id);
  host->forwards().remove(id);
  publish(*host);
}

void teardown_forwards(ForwardList& list) {
  for (auto& listener : list.take_all_for_teardown()) listener->abort();
}

}  // namespace bc::ssh::forward
