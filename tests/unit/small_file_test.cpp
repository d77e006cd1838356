// The reader for small files that may hold secrets: regular files only, never waiting on open,
// never more than the limit.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "util/small_file.hpp"

using namespace bc;

TEST(SmallFile, ReadsRegularFilesUpToTheLimitOnly) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::size_t size;
    bool whole;  // false: too large
  };
  const Case cases[] = {{"empty", 0, true}, {"below", 10, true}, {"at the limit", 64, true}, {"one over", 65, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text(c.size, 'k');
    std::ofstream(dir.file(c.name)) << text;
    auto read = read_small_file(dir.file(c.name), 64);
    ASSERT_TRUE(read) << read.error().display();
    ASSERT_EQ(read->has_value(), c.whole);
    if (c.whole) {
      EXPECT_EQ((*read)->view(), text);
    }
  }
}

TEST(SmallFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
  test::TempDir dir;
  // Nobody ever opens the FIFO's other end: a blocking open would wait for ever.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("dir").c_str(), 0700), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir.file("sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {dir.file("fifo"), "io error: not a regular file"},
      {dir.file("dir"), "io error: not a regular file"},
      {"/dev/zero", "io error: not a regular file"},  // endless: a size check after reading would never come
      {dir.file("sock"), "io error: No such device or address"},
      {dir.file("missing"), "io error: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = read_small_file(c.path, 64);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), c.error);
  }
  ::close(sock);
}
