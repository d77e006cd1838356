/*
 * Opens the session's SFTP client on first use and hands the same one to later callers. The slot's
 * opening lock is held for the whole opening, so two simultaneous first uses yield one client,
 * while slot.mu guards only short accesses to the slot and is never held over a co_await.
 */
#include "ssh/session/session_sftp.hpp"

// g++ 12 reports Asio's awaitable frames (allocated by its recycling allocator and freed by the
// matching operator delete) as mismatched once it inlines them; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "util/await_answer.hpp"

namespace bc::ssh::sftp {

namespace {
constexpr std::chrono::milliseconds kStartTimeout{10'000};
constexpr std::chrono::milliseconds kRequestTimeout{30'000};
}  // namespace

asio::awaitable<Result<std::shared_ptr<Client>>> open_sftp(std::shared_ptr<SessionShared> shared) {
  SftpSlot& slot = shared->sftp;
  auto guard = co_await slot.opening.lock();
  {
    std::lock_guard lk(slot.mu);
    if (slot.client) co_return slot.client;
  }
  BC_CO_TRY(auto target, client_handle(*shared));

  using Opened = Result<std::shared_ptr<Client>>;
  auto start = [t = target](std::move_only_function<void(Opened)> done) { t->open_sftp(std::move(done)); };
  BC_CO_TRY(std::shared_ptr<Client> client, co_await await_answer<Opened>(std::move(start)));

  // The start gets ten seconds; later requests get thirty once it has succeeded.
  client->set_timeout(kStartTimeout);
  auto started = co_await client->start();
  if (!started) {
    client->close();
    co_return fail(AppError::ssh("The server doesn't offer SFTP (" + started.error().text() + ")"));
  }
  client->set_timeout(kRequestTimeout);

  std::lock_guard lk(slot.mu);
  // close_sftp may have run while the start was awaited; storing the client now would leave it
  // open after teardown.
  if (slot.torn_down) {
    client->close();
    co_return fail(AppError::ssh("Not connected"));
  }
  slot.client = client;
  co_return client;
}

void close_sftp(SessionShared& shared) {
  std::shared_ptr<Client> client;
  {
    std::lock_guard lk(shared.sftp.mu);
    shared.sftp.torn_down = true;
    client = std::exchange(shared.sftp.client, nullptr);
  }
  if (client) client->close();
}

}  // namespace bc::ssh::sftp
