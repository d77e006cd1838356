// The headless command runner: the program's start-up without a window, one command, the exit
// sequence; answers on standard output, refusals on standard error with status 1.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace bc::test {
namespace {

struct Run {
  int status;
  std::string out;
  std::string err;
};

Run invoke(const TempDir& dir, const std::string& args) {
  const std::string err_file = dir.file("stderr.txt");
  // No session bus: the keychain is unreachable and start-up goes on without it.
  const std::string cmd = "env -u DISPLAY DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent HOME=" + dir.path().string() +
                          " " BC_BINARY_DIR "/tools/bc-invoke --data-dir " + dir.file("data") + " " + args + " 2>" +
                          err_file;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  while (auto n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  const int status = pclose(p);
  std::ifstream in(err_file);
  std::stringstream err;
  err << in.rdbuf();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, err.str()};
}

TEST(BcInvokeTest, RunsOneCommandThroughTheTable) {
  TempDir dir;
  auto r = invoke(dir, "accept_eula '{\"version\":\"2024-06\"}'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
  r = invoke(dir, "get_eula_acceptance");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\"2024-06\"\n");

  r = invoke(dir, "List_tags");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Command List_tags not found\n"), std::string::npos) << r.err;

  r = invoke(dir, "accept_eula '{}'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("command accept_eula missing required key version\n"), std::string::npos) << r.err;

  r = invoke(dir, "get_settings '{not json'");
  EXPECT_EQ(r.status, 2);

  // The exit sequence checkpointed the WAL.
  const auto wal = dir.file("data") + "/brindlecrest.db-wal";
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
  EXPECT_EQ(std::filesystem::status(dir.file("data")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// The runner reads its argument text as the window's bridge does: nesting past the bound is refused
// with the invalid-arguments text, also far past it (48,000 levels overflowed the stack).
TEST(BcInvokeTest, DeeplyNestedArgumentsAreRefused) {
  TempDir dir;
  struct Case {
    std::size_t levels;  // of an extra member's value; the whole text is one level more
    int status;
  };
  for (const Case c : {Case{511, 0}, Case{512, 1}, Case{48'000, 1}}) {
    SCOPED_TRACE(c.levels);
    const auto r = invoke(dir, R"(log_message '{"level":"info","message":"m","extra":)" + std::string(c.levels, '[') +
                                   std::string(c.levels, ']') + "}'");
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out, "null\n");
    } else {
      EXPECT_NE(r.err.find("invalid args `extra` for command `log_message`: nested deeper than 512 levels\n"),
                std::string::npos)
          << r.err;
    }
  }
}

}  // namespace
}  // namespace bc::test
