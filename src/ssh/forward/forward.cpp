/*
 * Holds the list of a session's forwards and opens the TCP sockets they use. The list's public
 * methods each take its lock for a short change or copy and hand out values or shared listeners,
 * so callers do their slow work with the lock released. Socket opening is separate from the list:
 * it resolves a host, tries the addresses in turn and reports the last failure.
 */
#include "ssh/forward/forward.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/ulid.hpp"

namespace bc::ssh::forward {

nlohmann::ordered_json port_forward_to_json(const PortForward& f) { return db::connections::to_json(f); }

std::expected<PortForward, std::string> port_forward_from_json(const nlohmann::ordered_json& v) {
  return db::connections::read_port_forward(v);
}

std::string_view state_text(ForwardState s) {
  switch (s) {
    case ForwardState::Starting: return "starting";
    case ForwardState::Active: return "active";
    case ForwardState::Stopped: return "stopped";
    case ForwardState::Failed: return "failed";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new state lacks a case.
  return "failed";
}

nlohmann::ordered_json to_json(const ForwardStatus& s) {
  nlohmann::ordered_json j;
  j["id"] = s.id;
  j["forward"] = port_forward_to_json(s.forward);
  j["saved"] = s.saved;
  j["state"] = state_text(s.state);
  // The key is present even without an error, as null, so readers find the same fields in each
  // entry.
  j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const std::vector<ForwardStatus>& list) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& s : list) arr.push_back(to_json(s));
  return arr;
}

// ---- ForwardList ----

ForwardEntry* ForwardList::find(std::string_view id) {
  // Takes no lock: the caller must hold mu_ and use the pointer only while holding it, since a
  // removal could drop the entry.
  for (auto& e : entries_)
    if (e.id == id) return &e;
  return nullptr;
}

const ForwardEntry* ForwardList::find(std::string_view id) const {
  for (const auto& e : entries_)
    if (e.id == id) return &e;
  return nullptr;
}

// Does not look for duplicates: adding the same forward twice gives two entries, told apart by
// their ids.
std::string ForwardList::add(PortForward forward, bool saved) {
  std::string id = new_ulid();
  std::lock_guard lk(mu_);
  ForwardEntry e;
  e.id = id;
  e.forward = std::move(forward);
  e.saved = saved;
  entries_.push_back(std::move(e));
  return id;
}

std::optional<PortForward> ForwardList::startable(std::string_view id) const {
  std::lock_guard lk(mu_);
  const auto* e = find(id);
  if (!e || e->running()) return std::nullopt;
  // A copy, so the caller can go on using it after the lock is released, even if the entry is
  // removed.
  return e->forward;
}

void ForwardList::mark_starting(std::string_view id) {
  std::lock_guard lk(mu_);
  if (auto* e = find(id)) {
    e->state = ForwardState::Starting;
    // Drops the text of an earlier failure, which a successful start would otherwise still show,
    // as apply_start does not clear it.
    e->error.reset();
  }
}

// Records how a start ended. The listener returned, if there is one, belongs to no entry, and the
// caller must end it.
std::shared_ptr<ListenerTask> ForwardList::apply_start(std::string_view id, Result<StartSuccess> outcome) {
  std::lock_guard lk(mu_);
  auto* e = find(id);
  if (!e) {
    // Removed meanwhile: a listener just started must not run on; the rest is dropped.
    if (outcome) return std::move(outcome->listener);
    return nullptr;
  }
  if (!outcome) {
    e->state = ForwardState::Failed;
    e->error = outcome.error().display();
    return nullptr;
  }
  e->state = ForwardState::Active;
  std::shared_ptr<ListenerTask> displaced;
  if (outcome->registration) e->registration = std::move(outcome->registration);
  if (outcome->listener) {
    // If two starts of one id overlap, the later listener takes the slot and the earlier one goes
    // back to the caller instead of being lost while it still runs.
    displaced = std::exchange(e->listener, std::move(outcome->listener));
  }
  return displaced;
}

// Empties the entry's listener and registration but leaves its state, which mark_stopped changes
// once they have ended. An entry with nothing running still gives a value, with both parts empty;
// no value means an unknown id.
std::optional<ForwardList::Taken> ForwardList::take_running(std::string_view id) {
  std::lock_guard lk(mu_);
  auto* e = find(id);
  if (!e) return std::nullopt;
  Taken t;
  t.listener = std::exchange(e->listener, nullptr);
  t.registration = std::exchange(e->registration, std::nullopt);
  return t;
}

void ForwardList::mark_stopped(std::string_view id) {
  std::lock_guard lk(mu_);
  if (auto* e = find(id)) e->state = ForwardState::Stopped;
}

void ForwardList::remove(std::string_view id) {
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [&](const ForwardEntry& e) { return e.id == id; });
}

void ForwardList::set_error(std::string_view id, std::string text) {
  std::lock_guard lk(mu_);
  if (auto* e = find(id)) e->error = std::move(text);
}

std::optional<RemoteTarget> ForwardList::find_remote(std::uint32_t port) const {
  std::lock_guard lk(mu_);
  for (const auto& e : entries_) {
    // An entry holds a registration only from a successful remote start until it is stopped or
    // torn down, so other forwards on the same port number do not match.
    if (e.registration && e.registration->port == port)
      return RemoteTarget{e.id, e.forward.dest_host, e.forward.dest_port};
  }
  return std::nullopt;
}

// Hands the listeners out so that the caller can abort them without holding the lock. The entries
// stay in the list with their states unchanged.
std::vector<std::shared_ptr<ListenerTask>> ForwardList::take_all_for_teardown() {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<ListenerTask>> out;
  for (auto& e : entries_) {
    if (e.listener) out.push_back(std::exchange(e.listener, nullptr));
    e.registration.reset();
  }
  return out;
}

std::vector<ForwardStatus> ForwardList::snapshot() const {
  std::lock_guard lk(mu_);
  std::vector<ForwardStatus> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(ForwardStatus{e.id, e.forward, e.saved, e.state, e.error});
  return out;
}

// ---- listening and connecting ----

std::string local_listen_host(std::string_view bind_host) {
  // A fixed IPv4 address, so that "localhost" does not depend on the resolver or end up on the
  // IPv6 loopback.
  if (bind_host.empty() || bind_host == "localhost") return "127.0.0.1";
  if (bind_host == "*") return "0.0.0.0";
  return std::string(bind_host);
}

std::string remote_listen_host(std::string_view bind_host) {
  // Other names, "*" included, go to the server as written, since it is the server that interprets
  // them.
  if (bind_host.empty()) return "localhost";
  return std::string(bind_host);
}

namespace {

// Frees the whole chain from getaddrinfo at once, so an address taken from it is valid only while
// its AddrList lives.
struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// An IP address text is taken as it is; any other name goes to the system resolver.
Result<AddrList> resolve(const std::string& host, std::uint16_t port, std::string& reason) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc == EAI_NONAME) {
    hints.ai_flags = AI_NUMERICSERV;
    rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  }
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno, which must be read before another call changes
    // it.
    reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return fail(AppError::io(reason));
  }
  return AddrList(res);
}

}  // namespace

Result<UniqueFd> open_listener(const std::string& host, std::uint16_t port) {
  auto failed = [&](const std::string& reason) {
    return fail(AppError::ssh("Could not listen on " + host + ":" + std::to_string(port) + ": " + reason));
  };
  std::string reason;
  auto addrs = resolve(host, port, reason);
  if (!addrs) return failed(reason);
  // Covers a list without addresses; otherwise each failed attempt replaces it, so the message
  // tells why the last address failed.
  reason = "could not resolve to any address";
  for (addrinfo* a = addrs->get(); a; a = a->ai_next) {
    // Non-blocking because the accept loop expects it, and close-on-exec so that a program started
    // later does not keep the port open.
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd) {
      reason = std::strerror(errno);
      continue;
    }
    // Lets a forward be started again on the same port while old connections to it are still in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0) {
      // The reason is read before the continue, which closes this socket and could change errno.
      reason = std::strerror(errno);
      continue;
    }
    return fd;
  }
  return failed(reason);
}

Result<UniqueFd> connect_tcp(const std::string& host, std::uint16_t port) {
  auto failed = [&](const std::string& reason) {
    return fail(AppError::ssh("Could not connect to " + host + ":" + std::to_string(port) + ": " + reason));
  };
  std::string reason;
  auto addrs = resolve(host, port, reason);
  if (!addrs) return failed(reason);
  reason = "could not resolve to any address";
  for (addrinfo* a = addrs->get(); a; a = a->ai_next) {
    // Without SOCK_NONBLOCK, the connect below waits until it succeeds or fails, so this must run
    // on a thread that may block.
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      reason = std::strerror(errno);
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      reason = std::strerror(errno);
      continue;
    }
    return fd;
  }
  return failed(reason);
}

AppError remote_refused_error(std::string_view host, std::uint32_t port, std::string_view ssh_error) {
  return AppError::ssh("The server refused to listen on " + std::string(host) + ":" + std::to_string(port) + " (" +
                       std::string(ssh_error) + "); it may be in use or not allowed");
}

AppError channel_open_error(std::string_view host, std::uint32_t port, std::string_view ssh_error) {
  return AppError::ssh("The server could not connect to " + std::string(host) + ":" + std::to_string(port) + " (" +
                       std::string(ssh_error) + ")");
}

}  // namespace bc::ssh::forward
