// LAN discovery between two devices on a network of their own: two network namespaces made by the
// test and joined by a veth pair, one device process in each (forked before any thread starts,
// so each runs entirely inside its namespace). Each device lists the other as nearby within
// seconds and contacts it; a device whose node stops withdraws its announcement and stops being
// nearby. The multicast traffic never leaves the two namespaces. Needs root and `ip netns`;
// skipped elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "net/network.hpp"
#include "net/server.hpp"
#include "net/settings.hpp"
#include "support/net_nodes.hpp"

namespace bc::test {
namespace {

using namespace std::chrono_literals;

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Two namespaces joined by a veth pair, 10.213.7.1/24 and 10.213.7.2/24; deleted at the end.
class NamespacePair {
public:
  NamespacePair() {
    const std::string tag = std::to_string(getpid());
    a_ = "bcdisc" + tag + "a";
    b_ = "bcdisc" + tag + "b";
    const std::string va = "bcd" + tag + "a", vb = "bcd" + tag + "b";
    ok_ = sh("ip netns add " + a_) && sh("ip netns add " + b_) &&
          sh("ip link add " + va + " netns " + a_ + " type veth peer name " + vb + " netns " + b_) &&
          sh("ip -n " + a_ + " addr add 10.213.7.1/24 dev " + va) &&
          sh("ip -n " + b_ + " addr add 10.213.7.2/24 dev " + vb) && sh("ip -n " + a_ + " link set lo up") &&
          sh("ip -n " + b_ + " link set lo up") && sh("ip -n " + a_ + " link set " + va + " up") &&
          sh("ip -n " + b_ + " link set " + vb + " up");
  }
  ~NamespacePair() {
    sh("ip netns del " + a_);
    sh("ip netns del " + b_);
  }
  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

private:
  std::string a_, b_;
  bool ok_ = false;
};

// One device in its own process. It reports a line every 100 ms: its node id, then the node ids
// it lists as nearby and, after "|", those it has contacted. "s" on its control pipe stops its
// node; "q" or the pipe's end ends the process.
class Device {
public:
  Device(const std::string& ns, const std::string& name) {
    int report[2], control[2];
    if (pipe(report) != 0 || pipe(control) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(report[0]);
      close(control[1]);
      _exit(run(ns, name, report[1], control[0]));
    }
    close(report[1]);
    close(control[0]);
    report_ = report[0];
    control_ = control[1];
    fcntl(report_, F_SETFL, O_NONBLOCK);
  }
  ~Device() {
    send("q");
    if (control_ >= 0) close(control_);
    if (pid_ > 0) {
      const auto end = std::chrono::steady_clock::now() + 15s;
      int status = 0;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
    }
    if (report_ >= 0) close(report_);
  }

  void send(const char* what) {
    if (control_ >= 0) (void)!write(control_, what, 1);
  }

  // Reads what has arrived; keeps the last complete report.
  void poll() {
    char buf[4096];
    for (;;) {
      const auto n = read(report_, buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
      std::istringstream line(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
      Report r;
      line >> r.id;
      std::string word;
      bool contacted = false;
      while (line >> word) {
        if (word == "|")
          contacted = true;
        else
          (contacted ? r.contacted : r.nearby).insert(word);
      }
      if (!r.id.empty()) last_ = std::move(r);
    }
  }

  struct Report {
    std::string id;
    std::set<std::string> nearby;
    std::set<std::string> contacted;
  };
  const Report& last() const { return last_; }
  bool started() const { return pid_ > 0; }

private:
  static int run(const std::string& ns, const std::string& name, int report, int control) {
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return 3;
    close(fd);
    int code = 0;
    {
      Nodes nodes;
      auto n = nodes.node(name);
      auto& network = *n->state->net;
      network.node = nullptr;
      network.sync_scheduler = false;
      network.serve_connection = net::server::make_request_server(nodes.server_options);
      if (!n->db.conn()->run("INSERT INTO app_settings (key, value) VALUES (?, ?)", net::kSettingsKey,
                             R"({"enabled":true,"port":0,"discovery":true})"))
        return 4;
      if (!nodes.run(net::start(network)) || network.status().state != net::NetState::Online) return 5;
      if (network.status().warning) return 6;
      const std::string id = nodes.run(net::running_node(network))->context->node_id;
      for (;;) {
        pollfd p{control, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
          char c = 0;
          if (read(control, &c, 1) <= 0 || c == 'q') break;
          if (c == 's') nodes.run(net::stop(network));
        }
        std::string line = id;
        std::string contacted;
        if (auto peers = n->call("list_peers")) {
          for (const auto& p : *peers) {
            if (p["nearby"] == true) line += " " + p["nodeId"].get<std::string>();
            if (p["lastSeen"].is_number() && p["displayName"].is_string())
              contacted += " " + p["nodeId"].get<std::string>();
          }
        }
        line += " |" + contacted + "\n";
        if (write(report, line.data(), line.size()) < 0) break;
      }
      nodes.run(net::stop(network));
    }
    return code;
  }

  pid_t pid_ = -1;
  int report_ = -1, control_ = -1;
  std::string pending_;
  Report last_;
};

template <class F>
bool within(std::chrono::milliseconds limit, Device& x, Device& y, F condition) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    x.poll();
    y.poll();
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

TEST(LanDiscoveryNetns, DevicesFindEachOtherAndAStoppedOneLeaves) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (!sh("ip -V")) GTEST_SKIP() << "no ip command";
  NamespacePair namespaces;
  if (!namespaces.ok()) GTEST_SKIP() << "could not make network namespaces joined by veth here";

  Device alice(namespaces.a(), "Alice");
  Device bob(namespaces.b(), "Bob");
  ASSERT_TRUE(alice.started() && bob.started());
  ASSERT_TRUE(within(20s, alice, bob, [&] { return !alice.last().id.empty() && !bob.last().id.empty(); }))
      << "the devices did not start";
  const std::string a = alice.last().id, b = bob.last().id;

  EXPECT_TRUE(within(15s, alice, bob, [&] { return alice.last().nearby.contains(b) && bob.last().nearby.contains(a); }))
      << "not nearby to each other";
  // Each was contacted by the other (its identity stored).
  EXPECT_TRUE(within(15s, alice, bob, [&] {
    return alice.last().contacted.contains(b) && bob.last().contacted.contains(a);
  })) << "not contacted";
  // Neither lists itself.
  EXPECT_FALSE(alice.last().nearby.contains(a));

  bob.send("s");
  EXPECT_TRUE(within(10s, alice, bob, [&] { return !alice.last().nearby.contains(b); }))
      << "a stopped device stayed nearby";
  EXPECT_TRUE(within(5s, alice, bob, [&] { return bob.last().nearby.empty(); }));
}

}  // namespace
}  // namespace bc::test
