// The program users run (scripts/run.sh: build/app) is built without the test switch and has none
// of the test build's facilities: no WebKit automation, no developer tools (remote inspector
// included), no __test_* operations in the bridge, no start probe. Only src/shell reads the
// switch, so the test build links that same program from a second shell library
// (build/app-check/brindlecrest): a few compiles, not a second build. Every probe also runs on
// the test build's program, which must show what it looks for, so a probe that stops finding
// anything fails instead of passing quietly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/ui_process.hpp"
#include "e2e/ui_webdriver.hpp"

namespace bc::test::ui {
namespace {

const std::filesystem::path kTestProgram = std::filesystem::path(BC_BINARY_DIR) / "brindlecrest";
const std::filesystem::path kAppProgram = std::filesystem::path(BC_BINARY_DIR) / "app-check" / "brindlecrest";

// Which of `needles` occur in the file's bytes (read in blocks; the program is large).
std::vector<bool> file_contains(const std::filesystem::path& file, const std::vector<std::string>& needles) {
  std::size_t longest = 0;
  for (const auto& n : needles) longest = std::max(longest, n.size());
  std::vector<bool> found(needles.size(), false);
  std::ifstream in(file, std::ios::binary);
  std::string window;
  std::vector<char> block(4 << 20);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    window.append(block.data(), static_cast<std::size_t>(in.gcount()));
    for (std::size_t i = 0; i < needles.size(); ++i)
      if (!found[i] && window.find(needles[i]) != std::string::npos) found[i] = true;
    // Keep the tail, so a needle that straddles two blocks is still seen.
    if (window.size() > longest) window.erase(0, window.size() - longest);
  }
  return found;
}

TEST(AppBuild, CodeHasNoTestFacility) {
  ASSERT_TRUE(std::filesystem::exists(kAppProgram)) << kAppProgram << " is not built";
  struct Marker {
    std::string text;
    const char* facility;
  };
  const std::vector<Marker> markers = {
      {"webkit_web_context_set_automation_allowed", "WebKit automation"},
      {"automation-started", "the automation session's handler"},
      {"webkit_settings_set_enable_developer_extras", "developer tools"},
      {"__test_", "the bridge's test operations"},
      {"__bcStartProbe", "the start probe script"},
  };
  std::vector<std::string> texts;
  for (const auto& m : markers) texts.push_back(m.text);
  const auto in_test = file_contains(kTestProgram, texts);
  const auto in_app = file_contains(kAppProgram, texts);
  for (std::size_t i = 0; i < markers.size(); ++i) {
    EXPECT_TRUE(in_test[i]) << "the probe for " << markers[i].facility << " (\"" << markers[i].text
                            << "\") finds nothing in the test build";
    EXPECT_FALSE(in_app[i]) << "the program users run has " << markers[i].facility << " (\"" << markers[i].text
                            << "\")";
  }
}

bool port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return open;
}

// Whether `pid` has started its WebKit web process (by then the remote inspector is listening).
bool has_web_process(pid_t pid) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string stat = read_proc_file(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    const pid_t parent = static_cast<pid_t>(std::atoi(stat.c_str() + stat.find(' ', close + 2) + 1));
    if (parent == pid && comm.starts_with("WebKitWebProces")) return true;
  }
  return false;
}

class Display {
public:
  Display() {
    const std::string xvfb = find_program("Xvfb");
    if (xvfb.empty()) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    xvfb_ = Child({xvfb, "-displayfd", std::to_string(fds[1]), "-screen", "0", "1400x900x24", "-nolisten", "tcp"}, {},
                  &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  const std::string& name() const { return name_; }

private:
  Child xvfb_;
  std::string name_;
};

// WebKit serves its remote inspector on the address in either variable: WebDriver's automation
// sessions come in through WEBKIT_INSPECTOR_SERVER, the developer tools through both. Asked with
// --automation, the test build listens; the program users run must not.
TEST(AppBuild, OpensNoRemoteInspector) {
  Display display;
  if (display.name().empty()) GTEST_SKIP() << "Xvfb is not installed or did not start";
  struct Run {
    std::filesystem::path program;
    bool listens;
  };
  for (const char* variable : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"}) {
    for (const Run& run : {Run{kTestProgram, true}, Run{kAppProgram, false}}) {
      SCOPED_TRACE(run.program.string() + " with " + variable);
      TempDir home;
      const std::string h = home.path().string();
      const int port = free_port();
      Child app({run.program.string(), "--automation"}, {{"DISPLAY", display.name()},
                                                         {"HOME", h},
                                                         {"XDG_DATA_HOME", h + "/data"},
                                                         {"XDG_STATE_HOME", h + "/state"},
                                                         {"XDG_CONFIG_HOME", h + "/config"},
                                                         {"XDG_CACHE_HOME", h + "/cache"},
                                                         {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                                                         {"NO_AT_BRIDGE", "1"},
                                                         {"GDK_BACKEND", "x11"},
                                                         {variable, "127.0.0.1:" + std::to_string(port)}});
      ASSERT_GT(app.pid(), 0);
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (!has_web_process(app.pid()) && process_alive(app.pid()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(has_web_process(app.pid())) << "the program did not start its web process";
      EXPECT_EQ(port_open(port), run.listens);
    }
  }
}

}  // namespace
}  // namespace bc::test::ui
