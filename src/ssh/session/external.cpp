/*
 * Opens a saved connection in the system's own ssh client. build_args() turns the connection, its
 * jump chain and the target's forwards into an argument list, checking hosts and usernames so that
 * none is read as an option. open_terminal() walks a candidate list such as the one from
 * terminal_candidates() and starts the first program it finds, with ssh and those arguments after
 * the terminal's own. command_line() renders an argument list as shell text instead. Success from
 * open_terminal() means that the terminal started, not that ssh connected.
 */
#include "ssh/session/external.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "db/credentials.hpp"
#include "ssh/session/hops.hpp"

extern char** environ;

namespace bc::ssh::external {

namespace {

using db::connections::ForwardKind;

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = s[i];
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// The program's path when `name` names an executable file (directly, or found in PATH).
std::optional<std::string> find_program(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return executable(name) ? std::optional<std::string>(name) : std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty PATH entry means the current directory, by Unix convention.
    if (dir.empty()) dir = ".";
    auto candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Starts `path` with `argv` detached from this process: an intermediate child forks the program
// and exits at once, so the program is adopted by init and never becomes our zombie. The exec
// error, if any, comes back through a close-on-exec pipe. Only async-signal-safe calls run
// between fork and exec.
int spawn_detached(const std::string& path, const std::vector<std::string>& argv) {
  // Built before the fork, since allocating is not async-signal-safe. The pointers borrow from
  // argv, which execve leaves unmodified.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return errno;
  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return e;
  }
  if (child == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::execve(path.c_str(), args.data(), environ);
      // errno is saved before the write can change it. _exit then skips the atexit handlers and
      // stdio flushing inherited from the parent.
      int e = errno;
      [[maybe_unused]] auto n = ::write(pipefd[1], &e, sizeof e);
      ::_exit(127);
    }
    if (grandchild < 0) {
      int e = errno;
      [[maybe_unused]] auto n = ::write(pipefd[1], &e, sizeof e);
    }
    ::_exit(0);
  }
  ::close(pipefd[1]);
  // The write end had to be closed first, or the read below would never see end of file. This wait
  // reaps the intermediate child, which exits right after its fork.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  // Blocks until the exec settles: success closes the last write end and yields 0 bytes, failure
  // yields a whole int.
  while ((n = ::read(pipefd[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(pipefd[0]);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

}  // namespace

// Allows ASCII letters, digits, ".", "-", "_" and the characters in extra, and returns the value
// unchanged. A leading "-" is refused because ssh would take it for an option; an empty value is
// refused too.
Result<std::string> check_arg(std::string_view value, std::string_view label, std::string_view extra) {
  auto refuse = [&] {
    return fail(AppError::validation("The " + std::string(label) + " \"" + std::string(value) +
                                     "\" can't be passed to the system ssh client"));
  };
  if (value.empty() || value.front() == '-') return refuse();
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_' || extra.find(c) != std::string_view::npos;
    if (!ok) return refuse();
  }
  return std::string(value);
}

// Empty and "*" are valid for a forward but would fail check_arg(). The extra ":%" admits IPv6
// addresses with a zone, such as fe80::1%eth0.
Result<std::string> check_forward_host(std::string_view value, std::string_view label) {
  if (value.empty() || value == "*") return std::string(value);
  return check_arg(value, label, ":%");
}

// A colon marks an IPv6 address, whose brackets keep it apart from the port: ::1 and 22 become
// [::1]:22. The input must not have brackets already.
std::string bracket_host(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
  return std::string(host);
}

// Without a bind host only the port is written, which leaves the listening address to ssh's own
// default.
std::string format_bind(const db::connections::PortForward& f) {
  if (f.bind_host.empty()) return std::to_string(f.bind_port);
  return bracket_host(f.bind_host) + ":" + std::to_string(f.bind_port);
}

std::string format_destination(const db::connections::PortForward& f) {
  return bracket_host(f.dest_host) + ":" + std::to_string(f.dest_port);
}

Result<std::vector<std::string>> build_args(const db::Pool& pool, std::string_view connection_id) {
  BC_TRY(auto chain, hops::resolve_chain(pool, connection_id));
  struct Hop {
    std::string host;
    std::optional<std::string> user;
    std::int64_t port;
  };
  std::vector<Hop> hops;
  // The chain lists the target first and the outermost jump last. Walking it backwards gives the
  // order that -J needs: target, b, a becomes a, b, target.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    std::optional<db::credentials::Credential> cred;
    if (it->credential_id) {
      BC_TRY(auto c, db::credentials::get_credential(pool, *it->credential_id));
      cred = std::move(c);
    }
    // Stored brackets are removed because check_arg() refuses them; bracket_host() adds them again
    // where a port follows.
    std::string_view host = it->host;
    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);
    Hop hop;
    BC_TRY(hop.host, check_arg(host, "host", ":%"));
    // The connection's own username wins over the credential's. Nothing but the username is used
    // from the credential; without either, ssh chooses the user.
    std::optional<std::string> user = it->username ? it->username : cred ? cred->username : std::nullopt;
    if (user) {
      BC_TRY(auto u, check_arg(*user, "username", "@\\$"));
      hop.user = std::move(u);
    }
    hop.port = it->port;
    hops.push_back(std::move(hop));
  }
  const auto& target_record = chain.front();
  std::vector<db::connections::PortForward> forwards;
  for (const auto& f : target_record.port_forwards) {
    BC_TRY_VOID(check_forward_host(f.bind_host, "forward address"));
    BC_TRY_VOID(check_forward_host(f.dest_host, "forward destination"));
    forwards.push_back(f);
  }

  std::vector<std::string> args;
  if (hops.size() > 1) {
    std::string jumps;
    // Stops before the last hop, which is the target. Two jumps give text such as
    // "root@a:22,b:2222", with the port written even when it is 22.
    for (std::size_t i = 0; i + 1 < hops.size(); ++i) {
      if (!jumps.empty()) jumps += ",";
      if (hops[i].user) jumps += *hops[i].user + "@";
      jumps += bracket_host(hops[i].host) + ":" + std::to_string(hops[i].port);
    }
    args.push_back("-J");
    args.push_back(std::move(jumps));
  }
  for (const auto& f : forwards) {
    switch (f.kind) {
      case ForwardKind::Local:
        args.push_back("-L");
        args.push_back(format_bind(f) + ":" + format_destination(f));
        break;
      case ForwardKind::Remote:
        args.push_back("-R");
        args.push_back(format_bind(f) + ":" + format_destination(f));
        break;
      case ForwardKind::Dynamic:
        args.push_back("-D");
        args.push_back(format_bind(f));
        break;
    }
  }
  const auto& target = hops.back();
  if (target.port != 22) {
    args.push_back("-p");
    args.push_back(std::to_string(target.port));
  }
  if (target.user) {
    args.push_back("-l");
    args.push_back(*target.user);
  }
  args.push_back(target.host);
  return args;
}

// Quotes for a POSIX shell: an argument that is empty or has a character outside the plain set
// goes in single quotes, and an inner quote becomes '\'', so it's turns into 'it'\''s'.
std::string command_line(const std::vector<std::string>& args) {
  std::string out = "ssh";
  for (const auto& a : args) {
    bool plain = !a.empty();
    for (char c : a) {
      bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
      plain = plain && safe;
    }
    out += ' ';
    if (plain) {
      out += a;
      continue;
    }
    out += '\'';
    for (char c : a) {
      if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    out += '\'';
  }
  return out;
}

std::vector<Terminal> terminal_candidates() {
  std::vector<Terminal> out;
  // Tried before the fixed list and taken as one program name, not split into words. An empty
  // value is passed over later, since find_program() finds nothing for it.
  if (const char* t = std::getenv("TERMINAL"); t && valid_utf8(t)) out.push_back({t, {"-e"}});
  const std::vector<Terminal> fixed = {
      {"x-terminal-emulator", {"-e"}},
      {"gnome-terminal", {"--"}},
      {"konsole", {"-e"}},
      {"xfce4-terminal", {"-x"}},
      {"kitty", {}},
      {"alacritty", {"-e"}},
      {"wezterm", {"start", "--"}},
      {"foot", {}},
      {"xterm", {"-e"}},
  };
  out.insert(out.end(), fixed.begin(), fixed.end());
  return out;
}

// A missing program moves the search on to the next candidate; any other start error ends it, so
// later terminals are not tried.
Status open_terminal(const std::vector<Terminal>& candidates, const std::vector<std::string>& ssh_args) {
  for (const auto& t : candidates) {
    auto path = find_program(t.program);
    if (!path) continue;
    std::vector<std::string> argv{t.program};
    argv.insert(argv.end(), t.before.begin(), t.before.end());
    argv.push_back("ssh");
    argv.insert(argv.end(), ssh_args.begin(), ssh_args.end());
    int err = spawn_detached(*path, argv);
    if (err == ENOENT) continue;  // vanished between the lookup and the start
    if (err != 0) return fail(AppError::ssh(std::string("Could not open a terminal: ") + std::strerror(err)));
    return {};
  }
  return fail(AppError::ssh("Could not open a terminal: no supported terminal emulator found (set $TERMINAL)"));
}

}  // namespace bc::ssh::external
