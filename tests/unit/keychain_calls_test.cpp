// Keychain calls run on the blocking pool within a deadline: answers pass through, a keychain that
// does not answer in time is given up on (and told to stop), and a call that is still hanging holds
// back further calls instead of tying up more threads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "security/key_store.hpp"
#include "support/log_capture.hpp"
#include "util/runtime.hpp"

using namespace bc;
using security::KeychainCalls;

namespace {

constexpr auto kShort = std::chrono::milliseconds(100);
// Only a bound for a test that went wrong; no passing run waits for it.
constexpr auto kPatience = std::chrono::seconds(20);

// A keychain held in memory whose calls can be made to hang until released, or until interrupted
// when it heeds interrupts (as libsecret's cancellable calls do).
class HangingStore final : public security::KeyStore {
public:
  Status store_identity_key(std::string_view user, const SecretBytes& s) override {
    enter();
    std::lock_guard lock(mu_);
    entries_[std::string(user)] = std::string(s.view());
    return leave(!interrupted_) ? Status{} : fail(AppError::crypto("OS keychain unavailable: cancelled"));
  }
  Result<std::optional<SecretBytes>> load_identity_key(std::string_view user) override {
    enter();
    std::lock_guard lock(mu_);
    leave(true);
    auto it = entries_.find(std::string(user));
    if (it == entries_.end()) return std::optional<SecretBytes>();
    return std::optional<SecretBytes>(SecretBytes::from(it->second));
  }
  void delete_identity_key(std::string_view user) override {
    enter();
    std::lock_guard lock(mu_);
    leave(true);
    entries_.erase(std::string(user));
  }
  std::optional<SecretString> load_legacy_vault_key() override {
    enter();
    std::lock_guard lock(mu_);
    leave(true);
    return SecretString::from(std::string_view("legacy-text"));
  }
  void interrupt() override {
    std::lock_guard lock(mu_);
    ++interrupts_;
    if (heeds_interrupts_) interrupted_ = true;
    cv_.notify_all();
  }

  void hang(bool heeds_interrupts) {
    std::lock_guard lock(mu_);
    hanging_ = true;
    heeds_interrupts_ = heeds_interrupts;
    interrupted_ = false;
  }
  void release() {
    std::lock_guard lock(mu_);
    hanging_ = false;
    cv_.notify_all();
  }
  // Waits until `n` calls have returned.
  bool returned(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return returned_ >= n; });
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int interrupts() {
    std::lock_guard lock(mu_);
    return interrupts_;
  }

private:
  void enter() {
    std::unique_lock lock(mu_);
    ++calls_;
    cv_.wait_for(lock, kPatience, [&] { return !hanging_ || interrupted_; });
  }
  // Under the lock: counts the return; gives `ok` back.
  bool leave(bool ok) {
    ++returned_;
    cv_.notify_all();
    return ok;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> entries_;
  bool hanging_ = false, heeds_interrupts_ = false, interrupted_ = false;
  int calls_ = 0, returned_ = 0, interrupts_ = 0;
};

class KeychainCallsTest : public ::testing::Test {
protected:
  ~KeychainCallsTest() override {
    store->release();
    runtime.stop();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return runtime.block_on(std::move(a));
  }
  // A load once no late call is left: a call leaves that count just after it returned.
  Result<std::optional<SecretBytes>> load_when_free(const std::string& user) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    auto r = run(calls.load_identity_key(user));
    while (!r && r.error().detail().ends_with("still unanswered") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      r = run(calls.load_identity_key(user));
    }
    return r;
  }
  static SecretBytes secret() { return SecretBytes::from(std::string_view("0123456789abcdef")); }

  Runtime runtime{1, 2};
  std::shared_ptr<HangingStore> store = std::make_shared<HangingStore>();
  KeychainCalls calls{store, runtime.blocking().get_executor(), kShort};
  test::LogCapture log;
};

}  // namespace

TEST_F(KeychainCallsTest, AnswersPassThrough) {
  EXPECT_TRUE(run(calls.store_identity_key("u1", secret())));
  auto loaded = run(calls.load_identity_key("u1"));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE((*loaded)->equals(secret()));
  auto missing = run(calls.load_identity_key("u2"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  run(calls.delete_identity_key("u1"));
  EXPECT_FALSE(*run(calls.load_identity_key("u1")));
  EXPECT_EQ(run(calls.load_legacy_vault_key())->view(), "legacy-text");
  EXPECT_EQ(store->interrupts(), 0);
  EXPECT_TRUE(log.lines("brindlecrest_lib::security").empty());
}

TEST_F(KeychainCallsTest, AKeychainThatDoesNotAnswerIsGivenUpAndInterrupted) {
  store->hang(/*heeds_interrupts=*/true);
  auto stored = run(calls.store_identity_key("u1", secret()));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), AppError::crypto("OS keychain unavailable: no answer within 100 ms"));
  EXPECT_EQ(store->interrupts(), 1);
  EXPECT_EQ(log.lines("brindlecrest_lib::security"),
            std::vector<std::string>{"brindlecrest_lib::security|warning|the OS keychain did not answer storing the "
                                     "identity key within 100 ms; going on without it"});

  // The interrupted call gives up; the keychain is usable again once it answers.
  ASSERT_TRUE(store->returned(1));
  store->release();
  auto later = load_when_free("u2");
  ASSERT_TRUE(later) << later.error().display();
  // The legacy read has no failure of its own: a silent keychain gives none.
  store->hang(true);
  EXPECT_FALSE(run(calls.load_legacy_vault_key()));
}

TEST_F(KeychainCallsTest, ACallStillHangingHoldsBackTheNextOnesUntilItReturns) {
  store->hang(/*heeds_interrupts=*/false);
  ASSERT_FALSE(run(calls.load_identity_key("u1")));
  EXPECT_EQ(store->interrupts(), 1);

  // Refused at once, without another thread of the pool going into the keychain.
  auto next = run(calls.load_identity_key("u1"));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), AppError::crypto("OS keychain unavailable: an earlier request to it is still unanswered"));
  EXPECT_EQ(store->calls(), 1);

  store->release();
  ASSERT_TRUE(store->returned(1));
  auto after = load_when_free("u1");
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(store->calls(), 2);
}
