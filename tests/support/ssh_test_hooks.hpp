/*
 * Implements the engine's session callbacks so that a test can watch and steer a session from its
 * own thread. The callbacks record what happens under one mutex, and many of them signal a
 * condition variable on which the wait functions sleep until their predicate holds. Questions take
 * the next scripted answer or are parked until script() supplies one. Output is acknowledged on
 * arrival once acknowledge_to() has named the engine. Blocking jobs run on a small thread pool
 * that the destructor joins.
 */
#pragma once
// Session hooks for engine tests and benchmarks: records events and output, answers questions
// from a script, trusts host keys by a policy of the test's choosing.
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ssh/engine/engine.hpp"

namespace bc::test {

// The accessors return copies taken under mu_, so a test can inspect them while the session goes
// on. The public fields have no lock on the writing side: set them before the session starts.
class TestHooks : public ssh::SessionHooks {
public:
  struct Answer {
    // No value leaves the reply's value unset, which differs from answering with an empty string.
    std::optional<std::string> value;
    bool save = false;
  };

  // How a host key is judged; the default trusts every key without asking.
  std::function<Status(const ssh::HopSpec&, const std::vector<std::string>&, const ssh::ServerHostKey&)> host_policy;
  // The CA fingerprints that apply to a hop.
  std::function<std::vector<std::string>(const ssh::HopSpec&)> cas_for;
  // When set, output is only counted, not kept (benchmarks).
  bool count_only = false;

  // Waits for jobs still in the pool while the other members exist.
  ~TestHooks() override { pool_.join(); }

  void emit(const ssh::SessionEvent& e) override {
    std::lock_guard lk(mu_);
    events_.push_back(ssh::to_json(e));
    cv_.notify_all();
  }
  void output(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lk(mu_);
    output_bytes_ += bytes.size();
    // With count_only set the total still grows, but output_ stays empty and wait_output() has no
    // text to find.
    if (!count_only) output_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The total is passed, not the size of this chunk: after chunks of 100 and 50 bytes the second
    // call acknowledges 150.
    if (acknowledging_) acknowledge_locked(output_bytes_);
    cv_.notify_all();
  }
  void trusted_cas(const ssh::HopSpec& hop, AnswerOnce<Result<std::vector<std::string>>> done) override {
    done(cas_for ? cas_for(hop) : std::vector<std::string>{});
  }
  void check_host_key(const ssh::HopSpec& hop, const std::vector<std::string>& cas, ssh::ServerHostKey key,
                      AnswerOnce<Status> done) override {
    {
      // Key and certificate are recorded before the verdict, so a refused host shows in
      // presented() too. The lock ends before host_policy runs, which may therefore call the
      // accessors here.
      std::lock_guard lk(mu_);
      presented_.push_back(key.key);
      if (key.cert) certificates_.push_back(*key.cert);
    }
    done(host_policy ? host_policy(hop, cas, key) : Status{});
  }
  void ask(ssh::SessionEvent question, AnswerOnce<ssh::PromptReply> done) override {
    std::lock_guard lk(mu_);
    events_.push_back(ssh::to_json(question));
    questions_.push_back(ssh::to_json(question));
    if (!script_.empty()) {
      auto a = std::move(script_.front());
      script_.pop_front();
      // done runs with mu_ held, here and in the save and record hooks, so it must not call back
      // into these hooks on the same thread: mu_ is not recursive.
      done(reply_of(a));
    } else {
      // There is one slot for a parked question, so script() has to answer it before another
      // unscripted one arrives.
      pending_ = std::move(done);
    }
    cv_.notify_all();
  }
  void save_password(const ssh::HopSpec&, std::string user, SecretString password, AnswerOnce<bool> done) override {
    std::lock_guard lk(mu_);
    // Kept as one string: user "ann" with password "x1" is recorded as "ann:x1".
    saved_passwords_.push_back(user + ":" + std::string(password.view()));
    done(true);
  }
  void save_passphrase(const ssh::HopSpec&, SecretString passphrase, AnswerOnce<bool> done) override {
    std::lock_guard lk(mu_);
    saved_passphrases_.push_back(std::string(passphrase.view()));
    done(true);
  }
  void run_blocking(std::move_only_function<void()> job) override {
    // The job can only be moved; sharing it makes the posted lambda copyable.
    auto shared = std::make_shared<std::move_only_function<void()>>(std::move(job));
    asio::post(pool_, [shared] { (*shared)(); });
  }
  void record_use(AnswerOnce<bool> done) override {
    std::lock_guard lk(mu_);
    ++uses_;
    done(true);
  }
  void connected(std::shared_ptr<ssh::TargetHandle> target) override {
    std::lock_guard lk(mu_);
    target_ = std::move(target);
    events_.push_back(ssh::to_json(ssh::ConnectedEvent{}));
    cv_.notify_all();
  }
  void closed(Result<std::optional<std::uint32_t>> outcome) override {
    std::lock_guard lk(mu_);
    // Counted rather than flagged, so a test can check that a session closes exactly once.
    ++closed_count_;
    outcome_ = std::move(outcome);
    cv_.notify_all();
  }

  // ---- for the test ----
  // The session reads its shell only while its output is acknowledged: from here on these hooks
  // acknowledge all output as it arrives (what came before included), until told otherwise.
  void acknowledge_to(const std::shared_ptr<ssh::SessionEngine>& engine) {
    std::lock_guard lk(mu_);
    engine_ = engine;
    acknowledge_locked(output_bytes_);
  }
  // Stops (false) or resumes (true, acknowledging everything so far) acknowledging on arrival.
  void set_acknowledging(bool on) {
    std::lock_guard lk(mu_);
    acknowledging_ = on;
    if (on) acknowledge_locked(output_bytes_);
  }
  // Acknowledges the first `bytes` bytes of output.
  void acknowledge(std::uint64_t bytes) {
    std::lock_guard lk(mu_);
    acknowledge_locked(bytes);
  }
  // Answers a parked question at once, otherwise queues the answer; queued answers are used in the
  // order given.
  void script(Answer a) {
    std::lock_guard lk(mu_);
    if (pending_) {
      pending_(reply_of(a));
      // Emptied so that the next answer is queued and not sent to a question already dealt with.
      pending_ = {};
      return;
    }
    script_.push_back(std::move(a));
  }
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // pred runs with mu_ held, so it must not call the locking accessors. It is checked at the
    // start, on each wake-up and at the timeout; false means it still did not hold then.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return pred(); });
  }
  bool wait_connected(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // Closing ends the wait as well, so a failed connection gives false at once instead of after
    // the whole timeout. A session that connected and has since closed still gives true.
    return wait([&] { return target_ != nullptr || closed_count_ > 0; }, timeout) && target_ != nullptr;
  }
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return wait([&] { return closed_count_ > 0; }, timeout);
  }
  bool wait_output(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // Searches everything kept so far, so text that came before the call or was split over two
    // chunks is found.
    return wait([&] { return output_.find(needle) != std::string::npos; }, timeout);
  }
  bool wait_question(std::size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return wait([&] { return questions_.size() >= n; }, timeout);
  }

  std::vector<ssh::json> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<std::string> statuses() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e["type"] == "status") out.push_back(e["message"]);
    return out;
  }
  std::vector<ssh::json> questions() {
    std::lock_guard lk(mu_);
    return questions_;
  }
  std::string output() {
    std::lock_guard lk(mu_);
    return output_;
  }
  std::size_t output_bytes() {
    std::lock_guard lk(mu_);
    return output_bytes_;
  }
  int closed_count() {
    std::lock_guard lk(mu_);
    return closed_count_;
  }
  // The outer optional is empty until closed() has been called.
  std::optional<Result<std::optional<std::uint32_t>>> outcome() {
    std::lock_guard lk(mu_);
    return outcome_;
  }
  std::string error() {
    std::lock_guard lk(mu_);
    // Empty both before closing and after closing without an error; outcome() tells the two apart.
    return outcome_ && !*outcome_ ? outcome_->error().display() : "";
  }
  std::shared_ptr<ssh::TargetHandle> target() {
    std::lock_guard lk(mu_);
    return target_;
  }
  std::vector<ssh::PublicKey> presented() {
    std::lock_guard lk(mu_);
    return presented_;
  }
  std::vector<ssh::Certificate> certificates() {
    std::lock_guard lk(mu_);
    return certificates_;
  }
  std::vector<std::string> saved_passwords() {
    std::lock_guard lk(mu_);
    return saved_passwords_;
  }
  std::vector<std::string> saved_passphrases() {
    std::lock_guard lk(mu_);
    return saved_passphrases_;
  }
  int uses() {
    std::lock_guard lk(mu_);
    return uses_;
  }

private:
  // The caller holds mu_. Nothing happens before acknowledge_to() or once the engine is gone.
  void acknowledge_locked(std::uint64_t bytes) {
    if (auto e = engine_.lock()) e->acknowledge(bytes);
  }
  static ssh::PromptReply reply_of(const Answer& a) {
    ssh::PromptReply r;
    if (a.value) r.value = SecretString::from(*a.value);
    r.save = a.save;
    return r;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ssh::json> events_;
  std::vector<ssh::json> questions_;
  std::deque<Answer> script_;
  AnswerOnce<ssh::PromptReply> pending_;
  std::string output_;
  std::size_t output_bytes_ = 0;
  int closed_count_ = 0;
  std::optional<Result<std::optional<std::uint32_t>>> outcome_;
  std::shared_ptr<ssh::TargetHandle> target_;
  std::vector<ssh::PublicKey> presented_;
  std::vector<ssh::Certificate> certificates_;
  std::vector<std::string> saved_passwords_;
  std::vector<std::string> saved_passphrases_;
  int uses_ = 0;
  // Weak, so the hooks do not keep the engine alive.
  std::weak_ptr<ssh::SessionEngine> engine_;
  bool acknowledging_ = true;
  // Two threads let one job run while another blocks.
  asio::thread_pool pool_{2};
};

}  // namespace bc::test
