#include "security/key_store.hpp"

// g++ 12 reports Asio's awaitable frames (allocated by its recycling allocator and freed by the
// matching operator delete) as mismatched once it inlines them; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "util/deadline.hpp"
#include "util/log.hpp"

namespace bc::security {
namespace {

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} seconds", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// Where a call stands, shared by the waiting caller and the call itself on the pool.
enum CallState : int { kRunning, kReturned, kLate };

}  // namespace

KeychainCalls::KeychainCalls(std::shared_ptr<KeyStore> store, Executor blocking, std::chrono::milliseconds deadline)
    : store_(std::move(store)), blocking_(blocking), deadline_(deadline) {}

template <class T, class F>
asio::awaitable<Result<T>> KeychainCalls::call(const char* what, F fn) {
  if (late_calls_->load() > 0)
    co_return fail(AppError::crypto("OS keychain unavailable: an earlier request to it is still unanswered"));
  auto state = std::make_shared<std::atomic<int>>(kRunning);
  auto work = [store = store_, late = late_calls_, state, fn = std::move(fn)]() mutable -> Result<T> {
    Result<T> r = fn(*store);
    if (state->exchange(kReturned) == kLate) late->fetch_sub(1);
    return r;
  };
  auto answer = co_await run_blocking_within(blocking_, deadline_, std::move(work));
  if (answer) co_return std::move(*answer);

  // Counted before the call can see it was late, so the count never goes below zero.
  late_calls_->fetch_add(1);
  int running = kRunning;
  if (state->compare_exchange_strong(running, kLate))
    store_->interrupt();
  else
    late_calls_->fetch_sub(1);  // it returned just after the deadline
  logger("brindlecrest_lib::security")
      ->warn("the OS keychain did not answer {} within {}; going on without it", what, duration_text(deadline_));
  co_return fail(AppError::crypto("OS keychain unavailable: no answer within " + duration_text(deadline_)));
}

// Each callable is named before its co_await: g++ 12 destroys temporaries of a co_await
// full-expression twice.

asio::awaitable<Status> KeychainCalls::store_identity_key(std::string user_id, SecretBytes secret) {
  auto fn = [user_id = std::move(user_id), secret = std::move(secret)](KeyStore& s) {
    return s.store_identity_key(user_id, secret);
  };
  co_return co_await call<void>("storing the identity key", std::move(fn));
}

asio::awaitable<Result<std::optional<SecretBytes>>> KeychainCalls::load_identity_key(std::string user_id) {
  auto fn = [user_id = std::move(user_id)](KeyStore& s) { return s.load_identity_key(user_id); };
  co_return co_await call<std::optional<SecretBytes>>("reading the identity key", std::move(fn));
}

asio::awaitable<void> KeychainCalls::delete_identity_key(std::string user_id) {
  auto fn = [user_id = std::move(user_id)](KeyStore& s) -> Status {
    s.delete_identity_key(user_id);
    return {};
  };
  (void)co_await call<void>("deleting the identity key", std::move(fn));
}

asio::awaitable<std::optional<SecretString>> KeychainCalls::load_legacy_vault_key() {
  auto fn = [](KeyStore& s) -> Result<std::optional<SecretString>> { return s.load_legacy_vault_key(); };
  auto r = co_await call<std::optional<SecretString>>("reading the former vault key", std::move(fn));
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

}  // namespace bc::security
