#pragma once
// The program a UiApp runs, seen from /proc: WebKitWebDriver starts it, so it is found by its
// executable and its HOME. Used to tell a crash from a slow answer and to list the TCP
// connections the program holds.
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace bc::test::ui {

inline std::string read_proc_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The running program whose environment holds HOME=`home`, if any.
inline std::optional<pid_t> program_pid(const std::filesystem::path& home) {
  std::error_code ec;
  const auto binary = std::filesystem::weakly_canonical(std::filesystem::path(BC_BINARY_DIR) / "brindlecrest", ec);
  const std::string home_entry = "HOME=" + home.string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (ec || exe != binary) continue;
    const std::string env = read_proc_file(entry.path() / "environ");
    std::istringstream vars(env);
    for (std::string var; std::getline(vars, var, '\0');)
      if (var == home_entry) return static_cast<pid_t>(std::atoi(name.c_str()));
  }
  return std::nullopt;
}

inline bool process_alive(pid_t pid) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

struct TcpSocket {
  int local_port = 0;
  int remote_port = 0;
  std::string state;  // "ESTABLISHED", "CLOSE_WAIT", ...
};

// The TCP sockets (IPv4 and IPv6) open in the process `pid` whose remote port is one of `ports`.
inline std::vector<TcpSocket> tcp_sockets_to(pid_t pid, const std::set<int>& ports) {
  static const char* const kStates[] = {"?",         "ESTABLISHED", "SYN_SENT",   "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",
                                        "TIME_WAIT", "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING"};
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(proc / "fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<TcpSocket> out;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::istringstream lines(read_proc_file(proc / table));
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (!inodes.contains(inode)) continue;
      const auto port_of = [](const std::string& address) {
        const auto colon = address.rfind(':');
        return colon == std::string::npos ? 0 : static_cast<int>(std::strtol(address.c_str() + colon + 1, nullptr, 16));
      };
      const int remote_port = port_of(remote);
      if (!ports.contains(remote_port)) continue;
      const long state = std::strtol(st.c_str(), nullptr, 16);
      out.push_back({port_of(local), remote_port, state > 0 && state < 12 ? kStates[state] : st});
    }
  }
  return out;
}

}  // namespace bc::test::ui
