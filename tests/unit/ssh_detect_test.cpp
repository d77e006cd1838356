// Reading the OS from "uname -s; cat /etc/os-release".
#include <gtest/gtest.h>

#include "ssh/session/detect.hpp"

using namespace bc::ssh::detect;

namespace {

// out and err are the command's two streams. nullopt in id or os_name means that the parser must
// report nothing there, which is not the same as an empty string.
struct Case {
  const char* name;
  std::string out;
  std::string err;
  std::optional<std::string> id;
  std::optional<std::string> os_name;
};

class ParseOsRelease : public ::testing::TestWithParam<Case> {};

TEST_P(ParseOsRelease, FindsTheIdAndName) {
  const auto& c = GetParam();
  auto info = parse_os_release(c.out, c.err);
  EXPECT_EQ(info.id, c.id);
  EXPECT_EQ(info.name, c.os_name);
}

// Fifty characters more than the 100 that long_name_cut expects to be kept.
const std::string k150(150, 'x');

// A known ID outranks ID_LIKE; an unknown one, such as weird, falls back to that list, where rhel
// stands first. Without os-release data the uname line decides, and for windows_cmd, whose output
// is blank, the error text. PRETTY_NAME outranks NAME even when it is empty, and then no name is
// reported. gtest builds the test names from the name field, so each must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseOsRelease,
    ::testing::Values(
        Case{"ubuntu", "Linux\nNAME=\"Ubuntu\"\nID=ubuntu\nPRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\n", "", "ubuntu",
             "Ubuntu 22.04.3 LTS"},
        Case{"id_wins_over_like", "Linux\nID=pop\nID_LIKE=\"ubuntu debian\"\n", "", "pop", std::nullopt},
        Case{"alias_popos", "ID=popos\n", "", "pop", std::nullopt},
        Case{"alias_ol", "ID=\"ol\"\n", "", "oracle", std::nullopt},
        Case{"alias_tumbleweed", "ID=opensuse-tumbleweed\n", "", "opensuse", std::nullopt},
        Case{"alias_sles", "ID=sles\n", "", "suse", std::nullopt},
        Case{"capitals", "ID=Debian\n", "", "debian", std::nullopt},
        Case{"generic_linux_from_uname", "Linux\nID=linux\n", "", "linux", std::nullopt},
        Case{"unknown_id_like_list", "ID=weird\nID_LIKE=\"rhel fedora\"\n", "", "rhel", std::nullopt},
        Case{"macos", "Darwin\n", "cat: /etc/os-release: No such file or directory\n", "macos", "macOS"},
        Case{"freebsd", "FreeBSD\n", "cat: /etc/os-release: No such file or directory", "freebsd", std::nullopt},
        Case{"windows_cmd", "  \r\n", "'uname' is not recognized as an internal or external command", "windows",
             std::nullopt},
        Case{"mingw", "MINGW64_NT-10.0-19045\n", "", "windows", std::nullopt},
        Case{"name_only", "NAME=Alpine Linux\nID=alpine\n", "", "alpine", "Alpine Linux"},
        Case{"empty_pretty_name_wins", "PRETTY_NAME=\"\"\nNAME=Something\n", "", std::nullopt, std::nullopt},
        Case{"long_name_cut", "PRETTY_NAME=" + k150 + "\n", "", std::nullopt, std::string(100, 'x')},
        Case{"first_id_counts", "ID=arch\nID=gentoo\n", "", "arch", std::nullopt},
        Case{"crlf_and_escapes", "Linux\r\nPRETTY_NAME=\"Say \\\"hi\\\" \\\\ok\"\r\nID='void'\r\n", "", "void",
             "Say \"hi\" \\ok"},
        Case{"nothing", "", "", std::nullopt, std::nullopt},
        Case{"prefix_is_not_enough", "ID=ubuntu-core\n", "", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NormalizeOsId, WholeTokensOnly) {
  EXPECT_EQ(normalize_os_id("amzn"), "amazon");
  EXPECT_EQ(normalize_os_id("MINT"), "linuxmint");
  // "linux" is no distribution id here, although parse_os_release reports linux for a system that
  // names nothing closer.
  EXPECT_EQ(normalize_os_id("linux"), std::nullopt);
  EXPECT_EQ(normalize_os_id("debianish"), std::nullopt);
  EXPECT_EQ(normalize_os_id("windows"), "windows");
}

}  // namespace
