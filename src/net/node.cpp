/*
 * Runs a peer node as a set of cancellable coroutines over one QUIC endpoint. start_node turns the
 * settings into a bound endpoint and a context; QuicNode::start then spawns the long-lived task,
 * if there is one, and the accept loop, which spawns a serving task for each admitted connection.
 * The tasks share one Shared object and keep it alive past the QuicNode itself. Shutdown closes
 * the endpoint, refuses new tasks, cancels the registered ones and waits for their entries to go.
 */
#include "net/node.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <system_error>

#include "net/address.hpp"
#include "net/discovery.hpp"
#include "net/node_key.hpp"
#include "net/relay_link.hpp"
#include "util/log.hpp"
#include "util/notifier.hpp"
#include "vault/vault.hpp"

namespace bc::net {

namespace {
constexpr auto kShutdownGrace = std::chrono::seconds(5);

auto net_log() { return logger("brindlecrest_lib::net"); }
}  // namespace

// State held by the node and by its running tasks. The fields above `mu` are set in
// QuicNode::start before the first spawn and only read after that, so they need no lock.
struct QuicNode::Shared : std::enable_shared_from_this<QuicNode::Shared> {
  asio::any_io_executor executor;
  std::shared_ptr<QuicEndpoint> endpoint;
  std::shared_ptr<const NodeContext> context;
  ConnectionHandler serve;
  NodeTask task;

  std::mutex mu;
  // Goes from false to true once. It is tested under the same lock that adds to `tasks`, so no
  // task can slip in behind the sweep that cancels them; work spawned later is dropped without
  // running.
  bool stopping = false;
  std::uint64_t next_task = 0;
  struct Running {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> cancel;
  };
  std::map<std::uint64_t, Running> tasks;       // under mu
  std::map<std::string, std::size_t> per_peer;  // connections served, by remote node id; under mu

  // Runs `work` on a strand of its own until it ends or is cancelled at shutdown. Whatever it
  // throws (a cancelled wait throws) ends it quietly; other failures are logged.
  void spawn(std::function<asio::awaitable<void>()> work) {
    auto strand = asio::make_strand(executor);
    auto cancel = std::make_shared<asio::cancellation_signal>();
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      id = ++next_task;
      // The entry goes in before the coroutine is launched: a task that ended first would erase
      // nothing, and its late entry would hold shutdown() for the whole grace period.
      tasks.emplace(id, Running{strand, cancel});
    }
    auto self = shared_from_this();
    auto body = [work = std::move(work)]() -> asio::awaitable<void> { co_await work(); };
    asio::co_spawn(strand, std::move(body),
                   asio::bind_cancellation_slot(cancel->slot(), [self, id, cancel](std::exception_ptr e) {
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::system_error& err) {
                         if (err.code() != asio::error::operation_aborted)
                           net_log()->warn("peer node task ended: {}", err.what());
                       } catch (const std::exception& err) {
                         net_log()->error("peer node task failed: {}", err.what());
                       }
                     }
                     std::lock_guard lock(self->mu);
                     self->tasks.erase(id);
                   }));
  }

  // Expects accept_loop to have counted the connection in per_peer already. With no handler it
  // closes the connection at once. The lock is taken only after the wait on the handler.
  asio::awaitable<void> serve_one(std::shared_ptr<Connection> conn) {
    const std::string peer = conn->remote_node_id();
    if (serve) co_await serve(context, conn);
    conn->close(0, "done");
    std::lock_guard lock(mu);
    if (auto it = per_peer.find(peer); it != per_peer.end() && --it->second == 0) per_peer.erase(it);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto conn = co_await endpoint->accept();
      if (!conn) co_return;
      std::shared_ptr<Connection> c = std::move(*conn);
      bool admitted = false;
      {
        std::lock_guard lock(mu);
        // operator[] adds a zero entry for a peer not yet in the map. With the limit of 4, a peer
        // with 3 connections goes to 4 and is admitted; the next one finds 4 and is refused,
        // leaving the count as it was.
        auto& n = per_peer[c->remote_node_id()];
        if (!stopping && n < kMaxConnectionsPerPeer) {
          ++n;
          admitted = true;
        } else if (n == 0) {
          per_peer.erase(c->remote_node_id());
        }
      }
      if (!admitted) {
        c->close(2, "busy");
        continue;
      }
      auto self = shared_from_this();
      spawn([self, c]() { return self->serve_one(c); });
    }
  }
};

QuicNode::QuicNode(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// A destructor cannot wait, so it only asks the tasks to end; those still running hold Shared and
// finish on the executor. After a shutdown() the endpoint's close() is called a second time here.
QuicNode::~QuicNode() {
  // A node dropped without its shutdown still lets go of its port and its tasks.
  shared_->endpoint->close();
  std::lock_guard lock(shared_->mu);
  shared_->stopping = true;
  // The signal is emitted on the task's own strand because a cancellation_signal must not be used
  // while the coroutine runs on another thread. The posted handler shares ownership of the signal,
  // so a task that ends first leaves nothing dangling.
  for (auto& [id, t] : shared_->tasks)
    asio::post(t.strand, [cancel = t.cancel] { cancel->emit(asio::cancellation_type::terminal); });
}

std::shared_ptr<QuicNode> QuicNode::start(asio::any_io_executor executor, std::shared_ptr<QuicEndpoint> endpoint,
                                          std::shared_ptr<const NodeContext> context, ConnectionHandler serve,
                                          NodeTask task) {
  auto shared = std::make_shared<Shared>();
  shared->executor = std::move(executor);
  shared->endpoint = std::move(endpoint);
  shared->context = std::move(context);
  shared->serve = std::move(serve);
  shared->task = std::move(task);
  if (shared->task) {
    auto s = shared;
    shared->spawn([s]() { return s->task(s->context, s->endpoint); });
  }
  shared->spawn([s = shared]() { return s->accept_loop(); });
  return std::make_shared<QuicNode>(std::move(shared));
}

// New connections are cut off first, then new tasks, and only then are the registered tasks
// cancelled and awaited. A task of this node must not await this call, since its own entry would
// keep the count above zero while it waits.
asio::awaitable<void> QuicNode::shutdown() {
  auto s = shared_;
  s->endpoint->close();
  {
    std::lock_guard lock(s->mu);
    s->stopping = true;
    for (auto& [id, t] : s->tasks)
      asio::post(t.strand, [cancel = t.cancel] { cancel->emit(asio::cancellation_type::terminal); });
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  // The completion handlers only erase their entries and wake nobody, so the map is polled every 5
  // ms until it is empty or the deadline passes.
  for (;;) {
    std::size_t left = 0;
    {
      std::lock_guard lock(s->mu);
      left = s->tasks.size();
    }
    if (left == 0) co_return;
    if (std::chrono::steady_clock::now() >= deadline) {
      net_log()->warn("{} peer node tasks did not end within {} s of the shutdown", left, kShutdownGrace.count());
      co_return;
    }
    timer.expires_after(std::chrono::milliseconds(5));
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

std::shared_ptr<Endpoint> QuicNode::endpoint() const { return shared_->endpoint; }
std::shared_ptr<const NodeContext> QuicNode::context() const { return shared_->context; }
const std::shared_ptr<QuicEndpoint>& QuicNode::quic() const { return shared_->endpoint; }
void QuicNode::spawn_task(std::function<asio::awaitable<void>()> work) { shared_->spawn(std::move(work)); }

// Runs under the node lock, which start() holds, because it reads and writes net.last_port. The
// relay address and the vault keys come first, before any port is bound.
asio::awaitable<Result<StartedNode>> start_node(Network& net, const NetSettings& settings) {
  // The relay set: none for Off and for Public (no public relays are reachable from this build),
  // the one relay for Custom, whose address must read as one.
  if (settings.relay == RelayMode::Custom && !relay_target(settings.relay_url))
    co_return fail(AppError::net("Invalid relay URL"));
  BC_CO_TRY(auto keys, net.vault->keys());
  const SecretBytes node_key = node_secret_key(*keys);
  auto executor = co_await asio::this_coro::executor;

  QuicOptions options;
  options.loopback_only = net.loopback_only;
  options.port = settings.port;
  if (settings.relay == RelayMode::Custom) {
    options.relay_url = settings.relay_url;
    options.relay_keepalive = net.relay_keepalive;
    // The relay registration coming or going changes what the status shows.
    options.on_relay_change = [notifier = net.notifier] {
      if (notifier) (*notifier)(false);
    };
  }
  std::optional<std::string> warning;
  // Any port: the one an earlier node of this run had, while no other program has taken it.
  if (settings.port == 0) options.port = net.last_port;
  auto endpoint = QuicEndpoint::bind(executor, node_key.span(), options);
  // Only a remembered port is retried here. With port 0 configured and last_port 50123, a failed
  // bind at 50123 is repeated with 0, meaning any port; with last_port 0 the first attempt already
  // asked for any port, so its failure is final.
  if (!endpoint && settings.port == 0 && options.port != 0) {
    options.port = 0;
    endpoint = QuicEndpoint::bind(executor, node_key.span(), options);
  } else if (!endpoint && settings.port != 0) {
    net_log()->warn("could not listen on UDP port {}: {}; picking another", settings.port, endpoint.error().detail());
    warning = "UDP port " + std::to_string(settings.port) +
              " is in use, so another port was picked. Devices that added this one by hand need its new address.";
    options.port = 0;
    endpoint = QuicEndpoint::bind(executor, node_key.span(), options);
  }
  if (!endpoint) co_return fail(std::move(endpoint).error());
  // Recorded after a fallback as well, so the next start with port 0 configured asks for the port
  // in use now.
  if (const auto bound = (*endpoint)->local_endpoints(); !bound.empty()) net.last_port = bound.front().port();

  auto context = std::make_shared<NodeContext>();
  context->node_id = (*endpoint)->node_id();
  context->db = net.db;
  context->vault = net.vault;
  context->notifier = net.notifier;
  context->sync = net.sync;
  context->pairing = net.pairing;
  auto node = QuicNode::start(executor, *endpoint, context, net.serve_connection,
                              net.sync_scheduler ? net.run_scheduler : NodeTask{});
  if (settings.discovery && !net.loopback_only)
    if (auto unavailable = start_lan_discovery(net, *node, executor)) warning = std::move(unavailable);
  const auto port = (*endpoint)->port_v4();
  const char* relay = settings.relay == RelayMode::Off      ? "Off"
                      : settings.relay == RelayMode::Public ? "Public"
                                                            : "Custom";
  net_log()->info("peer networking on: node {}, UDP port {}, LAN discovery {}, relay {}", context->node_id,
                  port ? std::to_string(*port) : std::string("none"), settings.discovery ? "true" : "false", relay);
  co_return StartedNode{std::move(node), std::move(warning)};
}

}  // namespace bc::net
