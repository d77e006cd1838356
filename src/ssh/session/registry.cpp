/*
 * Keeps the running sessions by id and, for each, one waiting question and the target handle. A
 * reply enters through deliver_reply, which holds the registry lock while deliver takes the
 * pending lock, so nothing may take them in the opposite order. Answers run after the pending lock
 * is released, but on that path still under the registry lock, so an answer must not call the
 * registry directly.
 */
#include "ssh/session/registry.hpp"

namespace bc::ssh {

// Whoever still waits for a reply gets an empty one instead of waiting forever.
SessionShared::~SessionShared() { cancel_question(); }

void SessionShared::ask(SessionEvent question, Answer answer) {
  std::optional<Pending> replaced;
  {
    std::lock_guard lk(pending_mu_);
    // The slot keeps its own copy of the question, because deliver may have to send it again.
    replaced = std::exchange(pending_, Pending{std::move(answer), question, false});
    if (replaced && std::holds_alternative<HostKeyEvent>(replaced->question)) pending_->after_replaced_host_key = true;
  }
  // The older question ends without an answer, outside the lock (its answer may take locks).
  if (replaced && replaced->answer) replaced->answer(PromptReply{});
  emit(channel, question);
}

void SessionShared::deliver(PromptReply reply) {
  std::optional<Pending> taken;
  std::optional<SessionEvent> ask_again;
  {
    std::lock_guard lk(pending_mu_);
    if (!pending_) return;
    // Example: a password prompt replaces a host-key question and a late "yes" arrives. It is
    // dropped, the flag is cleared and the prompt is sent again; the next reply then counts. A
    // reply without a value skips this and cancels at once.
    if (pending_->after_replaced_host_key && reply.value) {
      pending_->after_replaced_host_key = false;
      ask_again = pending_->question;
    } else {
      taken = std::exchange(pending_, std::nullopt);
    }
  }
  if (ask_again) {
    emit(channel, *ask_again);
    return;
  }
  // The slot is already empty here, so the answer may itself ask a new question.
  if (taken->answer) taken->answer(std::move(reply));
}

void SessionShared::cancel_question() {
  std::optional<Pending> taken;
  {
    std::lock_guard lk(pending_mu_);
    taken = std::exchange(pending_, std::nullopt);
  }
  if (taken && taken->answer) taken->answer(PromptReply{});
}

void SessionShared::set_target(std::shared_ptr<TargetHandle> t) {
  std::lock_guard lk(target_mu_);
  target_ = std::move(t);
}

std::shared_ptr<TargetHandle> SessionShared::take_target() {
  std::lock_guard lk(target_mu_);
  // Emptying the slot makes client_handle fail from now on; callers that fetched the handle
  // earlier still share ownership of it.
  return std::exchange(target_, nullptr);
}

std::shared_ptr<TargetHandle> SessionShared::target() const {
  std::lock_guard lk(target_mu_);
  return target_;
}

void emit(const ChannelPtr& channel, const SessionEvent& event) {
  if (channel) channel->send_json(to_json(event));
}

void emit_status(const ChannelPtr& channel, std::string message) { emit(channel, StatusEvent{std::move(message)}); }

void SessionRegistry::insert(const std::string& id, std::shared_ptr<SessionShared> shared,
                             const std::function<std::shared_ptr<SessionEngine>()>& start) {
  std::lock_guard lk(mu_);
  // The registry lock is not recursive, so start must not call the registry on this thread. If it
  // throws, no entry is left behind.
  auto engine = start();
  sessions_[id] = SessionHandle{std::move(shared), std::move(engine)};
}

std::optional<SessionHandle> SessionRegistry::remove(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  // Moved out before the erase, so the caller can close or abort the engine after the lock is
  // released.
  auto h = std::move(it->second);
  sessions_.erase(it);
  return h;
}

Status SessionRegistry::send(std::string_view id, SessionInput input) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return fail(AppError::not_found("session"));
  it->second.engine->send(std::move(input));
  return {};
}

Status SessionRegistry::acknowledge(std::string_view id, std::uint64_t bytes) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return fail(AppError::not_found("session"));
  it->second.engine->acknowledge(bytes);
  return {};
}

Status SessionRegistry::deliver_reply(std::string_view id, PromptReply reply) {
  std::lock_guard lk(mu_);  // "sessions lock" before "pending lock"
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return fail(AppError::not_found("session"));
  it->second.shared->deliver(std::move(reply));
  return {};
}

std::shared_ptr<SessionShared> SessionRegistry::find(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(std::string(id));
  return it == sessions_.end() ? nullptr : it->second.shared;
}

void SessionRegistry::close_all() {
  std::unordered_map<std::string, SessionHandle> all;
  {
    std::lock_guard lk(mu_);
    // Emptied under the lock but closed outside it, because a session's closed hook calls remove,
    // which needs the same lock.
    all.swap(sessions_);
  }
  for (auto& [id, h] : all) {
    if (!h.engine) continue;
    if (h.shared->connected.load()) {
      h.engine->close();
    } else {
      // A session still connecting may be waiting on a question, so that is cancelled as part of
      // the abort. The captured pointer keeps the shared state alive after the local map is gone.
      h.engine->abort([shared = h.shared] { shared->cancel_question(); });
    }
  }
}

std::size_t SessionRegistry::size() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

Result<std::shared_ptr<SessionShared>> live_session(const SessionRegistry& registry, std::string_view id) {
  auto shared = registry.find(id);
  if (!shared) return fail(AppError::not_found("session"));
  // The entry exists from insert onwards, before the shell runs, so finding it is not enough.
  if (!shared->connected.load()) return fail(AppError::ssh("The session isn't connected yet"));
  return shared;
}

Result<std::shared_ptr<TargetHandle>> client_handle(const SessionShared& shared) {
  auto t = shared.target();
  if (!t) return fail(AppError::ssh("Not connected"));
  return t;
}

}  // namespace bc::ssh
