// The SFTP client and browsing against OpenSSH's sftp-server over pipes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "ssh/sftp/browse.hpp"
#include "support/sftp_pipe.hpp"
#include "support/temp_dir.hpp"

namespace bc::ssh::sftp {
namespace {

using bc::test::run_coro;
namespace fs = std::filesystem;

// Drives the SFTP client and the browsing functions against a real sftp-server process, with a
// temporary directory as its working place. Tests prepare files directly on disk, run each client
// coroutine to its end with run_coro, and then compare the answer with what the disk holds. The
// fixture launches one server per test; a test that needs other options calls start again, which
// stops the first server and replaces the client.
void write_file(const fs::path& p, std::string_view content) { std::ofstream(p, std::ios::binary) << content; }

class SftpServerTest : public ::testing::Test {
protected:
  // Skipping here also skips the test body, but TearDown still runs, with pipe_ still null.
  void SetUp() override {
    if (bc::test::sftp_server_path().empty()) GTEST_SKIP() << "no sftp-server";
    start(Options{});
  }
  // The assertion returns from this function only. Called from SetUp, a failure keeps the body
  // from running; called from a test body, the body goes on.
  void start(Options options, std::vector<std::string> server_args = {}) {
    if (pipe_) pipe_->stop();
    pipe_ = bc::test::SftpPipe::launch(dir_.path(), options, std::move(server_args));
    auto r = run_coro(pipe_->client()->start());
    ASSERT_TRUE(r) << r.error().text();
  }
  void TearDown() override {
    if (pipe_) pipe_->stop();
  }
  Client& client() { return *pipe_->client(); }
  fs::path at(const std::string& name) const { return dir_.path() / name; }

  // Declared before pipe_ so that it is destroyed after it: the directory outlives the fixture's
  // hold on the server working in it.
  bc::test::TempDir dir_;
  std::shared_ptr<bc::test::SftpPipe> pipe_;
};

TEST_F(SftpServerTest, StartsWithTheServersLimitsAndExtensions) {
  const Limits l = client().limits();
  EXPECT_GE(l.max_read, 32768u);
  EXPECT_GE(l.max_write, 32768u);
  EXPECT_TRUE(client().has_posix_rename());
}

TEST_F(SftpServerTest, ListingPutsDirectoriesAndLinksToThemFirstThenSortsByLowerCaseName) {
  for (const char* name : {"b", "A", "a", "B", "alpha", "ab", "abc", "Ärger"}) write_file(at(name), "x");
  fs::create_directory(at("zeta"));
  fs::create_directory(at("Mid"));
  fs::create_directory_symlink(at("zeta"), at("link-to-dir"));
  fs::create_symlink(at("missing"), at("dangling"));
  // Set explicitly because the mode of a newly written file depends on the umask of the test run.
  fs::permissions(at("alpha"), fs::perms(0644));

  auto listing = run_coro(list_directory(client(), ""));
  ASSERT_TRUE(listing) << listing.error().display();
  EXPECT_EQ(listing->path, fs::canonical(dir_.path()).string());

  std::vector<std::string> names;
  for (const auto& e : listing->entries) names.push_back(e.name);
  // Among equal lower-case names the server's order holds: find it from a raw listing.
  auto raw = run_coro(client().read_dir("."));
  ASSERT_TRUE(raw);
  auto server_pos = [&](const std::string& n) {
    return std::find_if(raw->begin(), raw->end(), [&](const NameEntry& e) { return e.name == n; }) - raw->begin();
  };
  // The order in which a server reads a directory is not fixed, so the expected order of "A"/"a"
  // and "b"/"B" is taken from the raw listing rather than written down.
  const bool a_first = server_pos("A") < server_pos("a");
  const bool b_first = server_pos("b") < server_pos("B");
  // Lower-casing decides this order: "link-to-dir" comes before "mid", whereas a plain byte
  // comparison would put "Mid" first.
  std::vector<std::string> want{"link-to-dir", "Mid", "zeta"};
  // "dangling" sorts among the files, after both forms of "b", because its target is missing and
  // it cannot count as a link to a directory.
  for (auto n : {a_first ? "A" : "a", a_first ? "a" : "A", "ab", "abc", "alpha", b_first ? "b" : "B",
                 b_first ? "B" : "b", "dangling"})
    want.push_back(n);
  want.push_back("Ärger");  // "ä" (U+00E4) sorts after every ASCII letter byte-wise
  EXPECT_EQ(names, want);

  auto find = [&](const std::string& n) {
    return *std::find_if(listing->entries.begin(), listing->entries.end(),
                         [&](const SftpEntry& e) { return e.name == n; });
  };
  const SftpEntry link = find("link-to-dir");
  EXPECT_EQ(link.kind, EntryKind::Dir);
  EXPECT_EQ(link.permissions, 0777u);  // the link's own attributes, not the directory's
  EXPECT_EQ(link.path, listing->path + "/link-to-dir");
  EXPECT_EQ(find("dangling").kind, EntryKind::Symlink);
  const SftpEntry alpha = find("alpha");
  EXPECT_EQ(alpha.kind, EntryKind::File);
  EXPECT_EQ(alpha.permissions, 0644u);
  EXPECT_EQ(alpha.size, 1u);
  EXPECT_TRUE(alpha.modified.has_value());
}

TEST_F(SftpServerTest, ListingOfAnEmptyDirectoryAndOfAMissingOne) {
  fs::create_directory(at("empty"));
  auto empty = run_coro(list_directory(client(), "empty"));
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->entries.empty());
  // Compared with the canonical path because the temporary directory may itself be reached through
  // a symbolic link.
  EXPECT_EQ(empty->path, fs::canonical(at("empty")).string());

  // A path of spaces only is treated like an empty one and lists the server's starting directory.
  auto blank = run_coro(list_directory(client(), "   "));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->path, fs::canonical(dir_.path()).string());

  auto missing = run_coro(list_directory(client(), "nowhere"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::ssh("No such file or directory"));
}

TEST_F(SftpServerTest, RenameRefusesAnExistingTargetAndRenamesOtherwise) {
  write_file(at("from"), "new");
  write_file(at("to"), "old");
  auto refused = run_coro(rename_entry(client(), at("from").string(), at("to").string()));
  ASSERT_FALSE(refused);
  // The refusal is a validation error naming the target, unlike the missing source below, which
  // carries the server's message.
  EXPECT_EQ(refused.error(), AppError::validation(at("to").string() + " already exists"));
  EXPECT_TRUE(fs::exists(at("from")));

  auto ok = run_coro(rename_entry(client(), at("from").string(), at("fresh").string()));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_FALSE(fs::exists(at("from")));
  EXPECT_TRUE(fs::exists(at("fresh")));

  // The target name is free here, so the failure can only be about the source.
  auto missing = run_coro(rename_entry(client(), at("gone").string(), at("other").string()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "No such file or directory");
}

TEST_F(SftpServerTest, MakeDirectoryDoesNotCreateParents) {
  ASSERT_TRUE(run_coro(make_directory(client(), at("made").string())));
  EXPECT_TRUE(fs::is_directory(at("made")));
  auto nested = run_coro(make_directory(client(), at("no/such/parent").string()));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().display(), "No such file or directory");
}

// The link inside the tree points at a directory holding a file. If the walk descended through it,
// "outside/keep" would be deleted along with the tree.
TEST_F(SftpServerTest, RemovingATreeRemovesEverythingButNeverFollowsLinks) {
  fs::create_directories(at("tree/a/b/c"));
  fs::create_directories(at("tree/d"));
  fs::create_directories(at("outside"));
  write_file(at("outside/keep"), "k");
  for (const char* f : {"tree/f1", "tree/a/f2", "tree/a/b/f3", "tree/a/b/c/f4", "tree/d/f5"}) write_file(at(f), "x");
  fs::create_directory_symlink(at("outside"), at("tree/a/link"));

  auto r = run_coro(remove_path(client(), at("tree").string()));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(fs::exists(at("tree")));
  EXPECT_TRUE(fs::exists(at("outside/keep")));

  // A link to a directory is removed as a link.
  fs::create_directory_symlink(at("outside"), at("link"));
  ASSERT_TRUE(run_coro(remove_path(client(), at("link").string())));
  // is_symlink looks at the link itself, whereas exists would follow it to the target.
  EXPECT_FALSE(fs::is_symlink(at("link")));
  EXPECT_TRUE(fs::exists(at("outside/keep")));
}

TEST_F(SftpServerTest, RemovalStopsAtTheFirstFailureAndReportsIt) {
  // A server that refuses to remove directories: files go, the first directory stops the walk.
  start(Options{}, {"-P", "rmdir"});
  fs::create_directories(at("tree/sub"));
  write_file(at("tree/f"), "x");
  write_file(at("tree/sub/g"), "x");
  auto r = run_coro(remove_path(client(), at("tree").string()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::ssh("Permission denied"));
  // One file lies beside "sub" and the other inside it. Both being gone shows that files are
  // removed before the first directory is tried; a walk that finished "sub" first would have
  // stopped with "tree/f" still in place.
  EXPECT_FALSE(fs::exists(at("tree/f")));
  EXPECT_FALSE(fs::exists(at("tree/sub/g")));
  EXPECT_TRUE(fs::is_directory(at("tree/sub")));
}

TEST_F(SftpServerTest, AStoppedServerTimesOutWithItsOwnText) {
  Options o;
  o.timeout = std::chrono::milliseconds(400);
  start(o);
  write_file(at("f"), "x");
  // A stopped process keeps its pipes open, so the request gets neither an answer nor an end of
  // stream, and only the timeout can finish it.
  ASSERT_EQ(::kill(pipe_->pid(), SIGSTOP), 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run_coro(client().stat("f"));
  const auto waited = std::chrono::steady_clock::now() - t0;
  ::kill(pipe_->pid(), SIGCONT);
  // The server is resumed before this first assertion, so a failure here does not leave it stopped
  // for TearDown.
  ASSERT_FALSE(r);
  EXPECT_EQ(sftp_error_message(r.error()), AppError::ssh("The server stopped responding"));
  // Leaves 10 ms of slack below the 400 ms timeout for timer rounding.
  EXPECT_GE(waited, std::chrono::milliseconds(390));

  // The late answer is dropped and the client goes on working.
  auto again = run_coro(client().stat("f"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->size, 1u);
}

TEST_F(SftpServerTest, AServerThatEndsFailsEveryRequestWithTheStreamText) {
  ::kill(pipe_->pid(), SIGKILL);
  auto r = run_coro(client().stat("."));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Stream);
  // rfind with position 0 is a prefix test; the rest of the text is left open.
  EXPECT_EQ(r.error().text().rfind("I/O: ", 0), 0u);
  // The client stays failed.
  auto later = run_coro(client().realpath("."));
  ASSERT_FALSE(later);
  // The second request reports the very same error, although it is a different operation.
  EXPECT_EQ(later.error(), r.error());
}

TEST_F(SftpServerTest, ManyTasksShareOneClient) {
  // File i holds i bytes, from 0 for "f0" to 19 for "f19", so the size in an answer tells which
  // request it belongs to and a mix-up would show.
  for (int i = 0; i < 20; ++i) write_file(at("f" + std::to_string(i)), std::string(static_cast<std::size_t>(i), 'x'));
  asio::io_context ctx;
  std::vector<std::future<SftpResult<Attrs>>> futures;
  for (int i = 0; i < 20; ++i) {
    // Nothing runs yet: the context is not being run, so all twenty requests are queued before the
    // first one starts.
    futures.push_back(asio::co_spawn(ctx, client().stat("f" + std::to_string(i)), asio::use_future));
  }
  // Returns once all the spawned coroutines have finished, so the get calls below do not block.
  ctx.run();
  for (int i = 0; i < 20; ++i) {
    auto r = futures[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size, static_cast<std::uint64_t>(i));
  }
}

}  // namespace
}  // namespace bc::ssh::sftp
