#pragma once
// A private D-Bus session bus for tests, optionally with a real Secret Service on it
// (gnome-keyring-daemon, unlocked with a password on its standard input, HOME in a temporary
// directory). The bus has no service activation, so without the keyring every keychain call meets
// "no such service". The test process's DBUS_SESSION_BUS_ADDRESS points at it.
//
// GLib caches the session-bus connection per process: start one of these before anything touches
// D-Bus, once per test program (a gtest Environment), never two kinds in one process.
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace bc::test {

class SessionBus {
public:
  explicit SessionBus(bool with_keyring, std::string unlock_password = "bc-test-unlock-pw") {
    const std::string dir = dir_.path().string();
    const std::string socket = dir + "/bus";
    {
      std::ofstream cfg(dir + "/bus.conf");
      cfg << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:path="
          << socket
          << "</listen><auth>EXTERNAL</auth>"
             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    address_ = "unix:path=" + socket;
    dbus_pid_ = spawn({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + dir + "/bus.conf"}, {}, -1);
    if (!wait_for([&] { return ::access(socket.c_str(), F_OK) == 0; })) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    if (!with_keyring) {
      ok_ = true;
      return;
    }
    for (const char* sub : {"/run", "/data", "/config", "/cache"}) ::mkdir((dir + sub).c_str(), 0700);
    std::vector<std::string> env = {"HOME=" + dir,
                                    "XDG_RUNTIME_DIR=" + dir + "/run",
                                    "XDG_DATA_HOME=" + dir + "/data",
                                    "XDG_CONFIG_HOME=" + dir + "/config",
                                    "XDG_CACHE_HOME=" + dir + "/cache",
                                    "DBUS_SESSION_BUS_ADDRESS=" + address_,
                                    "PATH=/usr/bin:/bin"};
    int in[2];
    // Close-on-exec, so the child holds only its standard input and sees the end of the password.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env, in[0]);
    ::close(in[0]);
    (void)!::write(in[1], unlock_password.data(), unlock_password.size());
    ::close(in[1]);
    ok_ = wait_for([] { return secrets_owned(); });
  }

  ~SessionBus() {
    for (pid_t pid : {keyring_pid_, dbus_pid_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

private:
  static pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdin_fd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (::getenv("BC_TEST_BUS_DEBUG") == nullptr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), env.empty() ? environ : ev.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  template <class F>
  static bool wait_for(F ready) {
    for (int i = 0; i < 200; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Whether the keyring has claimed the Secret Service name on the (already selected) bus.
  static bool secrets_owned() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      g_clear_error(&err);
      return false;
    }
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    g_object_unref(bus);
    if (!reply) {
      g_clear_error(&err);
      return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  TempDir dir_;
  std::string address_;
  pid_t dbus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  bool ok_ = false;
};

}  // namespace bc::test
