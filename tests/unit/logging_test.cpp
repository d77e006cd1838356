// The log file output: line form, a fresh file per run, rotation by size, at most five archives.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "lib/logging.hpp"
#include "support/temp_dir.hpp"

namespace bc::logging {
namespace {

std::vector<std::string> archives(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const auto n = e.path().filename().string();
    if (n != "brindlecrest.log") out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_lines(spdlog::logger& log, int n, std::size_t width = 100) {
  for (int i = 0; i < n; ++i) log.info("{}", std::string(width, 'x'));
  log.flush();
}

TEST(LogFileTest, LineFormAndArchiveNames) {
  test::TempDir dir;
  auto sink = std::make_shared<FileSink>(dir.path(), "brindlecrest");
  apply_format(*sink);
  spdlog::logger log("brindlecrest_lib::db", sink);
  log.warn("database migrated from version {} to {}", 0, 10);
  log.error("could not sign changes: {}", "x");
  log.flush();
  const auto text = read(dir.path() / "brindlecrest.log");
  const std::regex line(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[(WARN|ERROR)\]\[brindlecrest_lib::db\] .+)");
  std::istringstream in(text);
  int lines = 0;
  for (std::string l; std::getline(in, l); ++lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_EQ(lines, 2);
  EXPECT_NE(text.find("][WARN][brindlecrest_lib::db] database migrated from version 0 to 10\n"), std::string::npos);

  // A second run archives the first run's file under a millisecond-stamped name.
  sink.reset();
  auto second = std::make_shared<FileSink>(dir.path(), "brindlecrest");
  const auto names = archives(dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(brindlecrest_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}-\d{3}\.log)")))
      << names[0];
  EXPECT_EQ(read(dir.path() / names[0]), text);
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "brindlecrest.log"), 0u);
}

TEST(LogFileTest, RotatesBySizeAndKeepsFiveArchives) {
  test::TempDir dir;
  // 1000-byte limit and 174-byte lines ("[date][time][INFO][t] " + 140 + newline): five fit.
  auto sink = std::make_shared<FileSink>(dir.path(), "brindlecrest", 1000, 5);
  apply_format(*sink);
  spdlog::logger log("t", sink);
  write_lines(log, 5, 140);
  EXPECT_TRUE(archives(dir.path()).empty());
  EXPECT_LE(std::filesystem::file_size(dir.path() / "brindlecrest.log"), 1000u);
  write_lines(log, 1, 140);
  EXPECT_EQ(archives(dir.path()).size(), 1u);
  write_lines(log, 60, 140);
  EXPECT_EQ(archives(dir.path()).size(), 5u);
  for (const auto& n : archives(dir.path())) EXPECT_LE(std::filesystem::file_size(dir.path() / n), 1000u);
  // Names never collide, even for several rotations within one millisecond.
  std::set<std::string> unique;
  for (const auto& n : archives(dir.path())) unique.insert(n);
  EXPECT_EQ(unique.size(), 5u);
}

// A file that is still empty is not archived at start.
TEST(LogFileTest, EmptyFileIsReused) {
  test::TempDir dir;
  { FileSink s(dir.path(), "brindlecrest"); }
  { FileSink s(dir.path(), "brindlecrest"); }
  EXPECT_TRUE(archives(dir.path()).empty());
}

// No message can forge a line of its own or reach a terminal that shows the log as a command:
// host names and servers' texts are written with their controls visible.
TEST(LogFileTest, MessagesAreWrittenVisibleOnOneLine) {
  test::TempDir dir;
  auto sink = std::make_shared<FileSink>(dir.path(), "brindlecrest");
  apply_format(*sink);
  spdlog::logger log("brindlecrest_lib::ssh", sink);
  log.warn("ssh {}: {} failed: {}", "01J", "evil\x1b[2J\u202Ehost",
           "Received SSH_MSG_DISCONNECT: 2:bye\n[2025-01-01][00:00:00][INFO][brindlecrest_lib] forged\x1b]0;t\x07");
  log.flush();
  EXPECT_EQ(read(dir.path() / "brindlecrest.log").substr(22),
            "[WARN][brindlecrest_lib::ssh] ssh 01J: evil\\x1b[2J\\u{202e}host failed: Received SSH_MSG_DISCONNECT: "
            "2:bye\\n[2025-01-01][00:00:00][INFO][brindlecrest_lib] forged\\x1b]0;t\\x07\n");
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The log names hosts and users: its folder and every file it writes are its owner's only, also
// where an earlier run left them open to others.
TEST(LogFileTest, FolderAndFilesArePrivate) {
  test::TempDir root;
  const auto dir = root.path() / "state" / "logs";
  ASSERT_TRUE(make_private_dir(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(make_private_dir(dir));
  EXPECT_EQ(mode_of(dir), 0700u);

  const auto current = dir / "brindlecrest.log";
  {
    // An empty file of an earlier run, readable by everyone, is reused and narrowed.
    std::ofstream(current).close();
    ::chmod(current.c_str(), 0644);
    auto sink = std::make_shared<FileSink>(dir, "brindlecrest", 300);
    EXPECT_EQ(mode_of(current), 0600u);
    apply_format(*sink);
    spdlog::logger log("t", sink);
    write_lines(log, 4, 100);  // past 300 bytes: a rotation and a new current file
  }
  ASSERT_FALSE(archives(dir).empty());
  EXPECT_EQ(mode_of(current), 0600u);
  for (const auto& n : archives(dir)) EXPECT_EQ(mode_of(dir / n), 0600u) << n;
}

}  // namespace
}  // namespace bc::logging
