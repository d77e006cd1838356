// File transfers through the SFTP client to OpenSSH's sftp-server over pipes: whole files both
// ways, refusals, cancellation and a server that stops answering, with the messages the transfer
// channel receives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "commands/table.hpp"
#include "ssh/transfer/transfer.hpp"
#include "support/sftp_pipe.hpp"
#include "support/temp_dir.hpp"
#include "util/runtime.hpp"

namespace bc::ssh::sftp {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Collects what a transfer sends. Messages arrive on the runtime's threads while the test thread
// waits, so the list is guarded by a mutex and the end is signalled through a promise.
class RecordingChannel : public commands::Channel {
public:
  void send_json(const json& m) override {
    std::lock_guard lk(mu_);
    messages_.push_back(m);
    // Any type other than progress counts as the end. A promise can be set once, so a second final
    // message would throw. The message is stored first, so it is already in the list when the
    // waiting thread wakes.
    if (m["type"] != "progress") final_.set_value(m);
  }
  void send_bytes(std::span<const std::uint8_t>) override {}
  json wait_final() {
    // get_future works once per promise, so wait_final can be called once per channel. After 60
    // seconds it returns a made-up message, which fails the comparison in the test instead of
    // hanging it.
    auto f = final_.get_future();
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return json{{"type", "timed out"}};
    return f.get();
  }
  // Returns a copy made under the lock, so the caller can walk through it while more messages
  // arrive.
  std::vector<json> messages() {
    std::lock_guard lk(mu_);
    return messages_;
  }

private:
  std::mutex mu_;
  std::vector<json> messages_;
  std::promise<json> final_;
};

// Hashes in pieces of 1 MiB, so large files can be compared without loading them whole. The result
// is the raw 32-byte digest, not hex text.
std::string sha256_of(const fs::path& p) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // gcount gives the bytes actually read. The last piece is usually short, and hashing the full
    // buffer would mix in leftovers of the piece before.
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(buf.data()),
                              static_cast<unsigned long long>(in.gcount()));
  }
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// The seed makes the content repeatable. Blocks are 8192 words of 8 bytes, 64 KiB: a file of
// 600,000 bytes takes nine full blocks and a last one of 10,176 bytes. Size 0 still creates an
// empty file.
void write_random(const fs::path& p, std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::ofstream out(p, std::ios::binary);
  std::vector<std::uint64_t> block(8192);
  while (size > 0) {
    for (auto& w : block) w = rng();
    const std::size_t n = std::min(size, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
}

// The temporary stream is closed at the end of the statement, so the content is readable by other
// processes on return. An existing file is truncated.
void write_text(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }

// A file with a hole of `size` bytes: instant, for transfers whose content does not matter.
void write_sparse(const fs::path& p, std::uint64_t size) {
  // Creates the file first, because resize_file needs one that exists.
  std::ofstream(p, std::ios::binary);
  fs::resize_file(p, size);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(out.begin(), out.end());
  return out;
}

// Both ends are temporary directories on this machine, so a test can inspect the server's side
// directly, without going through the client it is testing.
class TransferTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Without a server binary the tests are skipped, not failed. TearDown still runs then, which
    // is why it checks for a null pipe.
    if (bc::test::sftp_server_path().empty()) GTEST_SKIP() << "no sftp-server";
    launch(Options{});
  }
  // Can be called again inside a test to get a server and client with other options. The old pair
  // is stopped first, and the new client must have started before a transfer uses it.
  void launch(Options options) {
    if (pipe_) pipe_->stop();
    pipe_ = bc::test::SftpPipe::launch(remote_.path(), options);
    auto r = bc::test::run_coro(pipe_->client()->start());
    ASSERT_TRUE(r) << r.error().text();
  }
  void TearDown() override {
    if (pipe_) pipe_->stop();
    runtime_->stop();
  }

  // Hands out the client that is already running, so all transfers of a test share one connection.
  // The coroutine reads c from the lambda object, so the opener has to stay alive until it has
  // run.
  SftpOpener opener() {
    auto c = pipe_->client();
    return [c]() -> asio::awaitable<Result<std::shared_ptr<Client>>> { co_return c; };
  }

  struct Run {
    std::string id;
    json final;
    std::vector<json> messages;
  };
  // Starts a transfer; `before_wait` runs right after it was registered.
  Run transfer(TransferDirection dir, const fs::path& remote, const fs::path& local, bool overwrite,
               const std::function<void(const std::string&)>& before_wait = {}) {
    auto channel = std::make_shared<RecordingChannel>();
    TransferRequest req{dir, remote.string(), local.string(), overwrite};
    Run run;
    // Returns while the copy runs on the runtime, so before_wait acts at the same time as the
    // transfer and not before or after it.
    run.id = start_transfer(runtime_, registry_, opener(), req, channel);
    if (before_wait) before_wait(run.id);
    run.final = channel->wait_final();
    // Read after the final message, so the list is complete and includes that message.
    run.messages = channel->messages();
    EXPECT_FALSE(registry_->contains(run.id));  // gone before the final message was sent
    return run;
  }

  fs::path remote(const std::string& n) const { return remote_.path() / n; }
  fs::path local(const std::string& n) const { return local_.path() / n; }

  // Members are destroyed in reverse order, so the directories are removed after the pipe, the
  // runtime and the registry are gone.
  bc::test::TempDir remote_;
  bc::test::TempDir local_;
  std::shared_ptr<bc::test::SftpPipe> pipe_;
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(2, 2);
  std::shared_ptr<TransferRegistry> registry_ = std::make_shared<TransferRegistry>();
};

TEST_F(TransferTest, WholeFilesTravelBothWaysIntact) {
  // An empty file, one whose size is no power of two, and 64 MiB, which needs many requests.
  for (const std::size_t size : {std::size_t{0}, std::size_t{600'000}, std::size_t{64} << 20}) {
    SCOPED_TRACE(size);
    const std::string n = std::to_string(size);
    write_random(local("src-" + n), size, size + 1);

    auto up = transfer(TransferDirection::Upload, remote("up-" + n), local("src-" + n), false);
    ASSERT_EQ(up.final["type"], "done") << up.final.dump();
    EXPECT_EQ(up.final["transferred"], size);
    // The final message carries the type and the byte count and nothing else.
    EXPECT_EQ(up.final.size(), 2u);
    EXPECT_EQ(sha256_of(remote("up-" + n)), sha256_of(local("src-" + n)));

    // Fetches the file just uploaded and compares it with the original source, so the content has
    // passed through both directions.
    auto down = transfer(TransferDirection::Download, remote("up-" + n), local("back-" + n), false);
    ASSERT_EQ(down.final["type"], "done") << down.final.dump();
    EXPECT_EQ(down.final["transferred"], size);
    EXPECT_EQ(sha256_of(local("back-" + n)), sha256_of(local("src-" + n)));

    for (const auto* run : {&up, &down}) {
      for (const auto& m : run->messages) {
        if (m["type"] != "progress") continue;
        EXPECT_EQ(m["total"], size);
        // Progress may lag behind but must not exceed the total, or a display would run past its
        // end.
        EXPECT_LE(m["transferred"].get<std::uint64_t>(), size);
      }
    }
    if (size == 0) {
      EXPECT_EQ(up.messages.size(), 1u);  // done only
      EXPECT_EQ(down.messages.size(), 1u);
    }
  }
  // No temporary file is left on either side.
  for (const auto& n : names_in(remote_.path())) EXPECT_EQ(n.find(".bcpart-"), std::string::npos) << n;
  for (const auto& n : names_in(local_.path())) EXPECT_EQ(n.find(".bcpart-"), std::string::npos) << n;
}

TEST_F(TransferTest, ExistingTargetsAreRefusedUnlessOverwritten) {
  write_text(local("src"), "fresh content");
  write_text(remote("there"), "old");
  ::chmod(remote("there").c_str(), 0640);

  // The refusal names the full path of the target, here the remote one; for a download it is the
  // local one. The old content stays as it was.
  auto refused = transfer(TransferDirection::Upload, remote("there"), local("src"), false);
  EXPECT_EQ(refused.final, (json{{"type", "failed"}, {"message", remote("there").string() + " already exists"}}));
  EXPECT_EQ(read_text(remote("there")), "old");

  auto replaced = transfer(TransferDirection::Upload, remote("there"), local("src"), true);
  ASSERT_EQ(replaced.final["type"], "done") << replaced.final.dump();
  EXPECT_EQ(read_text(remote("there")), "fresh content");
  struct stat st {};
  ::stat(remote("there").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // the replaced file's mode is kept

  write_text(local("mine"), "keep me");
  auto refused_down = transfer(TransferDirection::Download, remote("there"), local("mine"), false);
  EXPECT_EQ(refused_down.final["message"], local("mine").string() + " already exists");
  EXPECT_EQ(read_text(local("mine")), "keep me");

  fs::create_directory(local("folder"));
  // Overwriting gets past the existence check, but a file cannot take a directory's place, so the
  // system's own error comes back. Without overwrite, the same target is refused earlier with the
  // usual message.
  auto onto_dir = transfer(TransferDirection::Download, remote("there"), local("folder"), true);
  EXPECT_EQ(onto_dir.final["message"], "io error: Is a directory");
  auto refused_dir = transfer(TransferDirection::Download, remote("there"), local("folder"), false);
  EXPECT_EQ(refused_dir.final["message"], local("folder").string() + " already exists");

  auto replaced_down = transfer(TransferDirection::Download, remote("there"), local("mine"), true);
  ASSERT_EQ(replaced_down.final["type"], "done");
  EXPECT_EQ(read_text(local("mine")), "fresh content");
}

// The mask keeps the permission bits and the setuid, setgid and sticky bits and drops the file
// type, so a special bit left behind would make the comparison fail.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A file that replaces another takes the source's mode, but never wider than the one it replaces:
// a private file stays private whatever comes over it, and no special bit survives.
TEST_F(TransferTest, AReplacingFileIsNeverWiderThanTheFileItReplaces) {
  // A fixed umask makes the modes of new files in this process the same on every machine. The
  // destructor restores the old one even when an ASSERT leaves the test early.
  struct Umask {
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } mask;
  struct Case {
    TransferDirection direction;
    mode_t source;
    mode_t target;
    mode_t want;
  };
  // The wanted mode is what source and target have in common, without special bits. For example
  // 0755 over 0640 gives 0640, and 04755 over 02775 gives 0755.
  const std::vector<Case> cases{
      {TransferDirection::Download, 0644, 0600, 0600},   {TransferDirection::Download, 0600, 0644, 0600},
      {TransferDirection::Download, 04755, 02775, 0755}, {TransferDirection::Upload, 0600, 0644, 0600},
      {TransferDirection::Upload, 0755, 0640, 0640},     {TransferDirection::Upload, 04755, 0775, 0755},
  };
  for (const auto& c : cases) {
    const bool down = c.direction == TransferDirection::Download;
    SCOPED_TRACE(testing::Message() << (down ? "download " : "upload ") << std::oct << c.source << " over "
                                    << c.target);
    const fs::path source = down ? remote("source") : local("source");
    const fs::path target = down ? local("target") : remote("target");
    write_text(source, "new");
    write_text(target, "old");
    // Modes are set with chmod after the files are written, because chmod ignores the umask and
    // gives exactly the bits of the case.
    ASSERT_EQ(::chmod(source.c_str(), c.source), 0);
    ASSERT_EQ(::chmod(target.c_str(), c.target), 0);
    // transfer takes the remote path first whatever the direction, so source and target swap
    // places for an upload.
    auto run = transfer(c.direction, down ? source : target, down ? target : source, true);
    ASSERT_EQ(run.final["type"], "done") << run.final.dump();
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(mode_of(target), c.want);
  }
}

TEST_F(TransferTest, RefusalsAndMissingFiles) {
  fs::create_directory(local("dir"));
  auto folder = transfer(TransferDirection::Upload, remote("x"), local("dir"), false);
  EXPECT_EQ(folder.final["message"], "Folders can't be uploaded yet; select the files inside it");

  auto no_local = transfer(TransferDirection::Upload, remote("x"), local("absent"), false);
  // A failure on the local side carries the prefix "io error: ", while the server's answer in the
  // next case comes without it.
  EXPECT_EQ(no_local.final["message"], "io error: No such file or directory");

  auto no_remote = transfer(TransferDirection::Download, remote("absent"), local("y"), false);
  EXPECT_EQ(no_remote.final["message"], "No such file or directory");
  // A download that cannot open its source must not leave an empty local file behind.
  EXPECT_FALSE(fs::exists(local("y")));

  write_text(local("file"), "x");
  // The missing part is the remote parent directory. It is not created on the way; the upload
  // fails.
  auto no_folder = transfer(TransferDirection::Upload, remote("nowhere/x"), local("file"), false);
  EXPECT_EQ(no_folder.final["message"], "No such file or directory");
}

TEST_F(TransferTest, CancellingLeavesTheOldFileAndNoPartialOne) {
  // 64 MiB keeps the copy busy long enough for the cancellation to arrive while it runs.
  write_random(local("big"), std::size_t{64} << 20, 7);
  write_text(remote("target"), "old remote");
  write_text(local("target"), "old local");
  write_random(remote("big"), std::size_t{64} << 20, 8);
  // Runs on the test thread right after the transfer was registered. It asks for a stop, and the
  // copy ends when it next looks at the flag.
  auto cancel_now = [this](const std::string& id) { registry_->cancel(id); };

  auto up = transfer(TransferDirection::Upload, remote("target"), local("big"), true, cancel_now);
  EXPECT_EQ(up.final, (json{{"type", "cancelled"}}));
  EXPECT_EQ(read_text(remote("target")), "old remote");
  // The exact list shows that the temporary file is gone and that nothing was renamed over the
  // target.
  EXPECT_EQ(names_in(remote_.path()), (std::vector<std::string>{"big", "target"}));

  auto down = transfer(TransferDirection::Download, remote("big"), local("target"), true, cancel_now);
  EXPECT_EQ(down.final, (json{{"type", "cancelled"}}));
  EXPECT_EQ(read_text(local("target")), "old local");
  EXPECT_EQ(names_in(local_.path()), (std::vector<std::string>{"big", "target"}));

  // An empty file has no chunk after which to look at the flag: it completes.
  write_text(local("empty"), "");
  auto empty = transfer(TransferDirection::Upload, remote("empty"), local("empty"), false, cancel_now);
  EXPECT_EQ(empty.final, (json{{"type", "done"}, {"transferred", 0}}));

  // Cancelling an id that is not (or no longer) registered changes nothing.
  registry_->cancel(empty.id);
  registry_->cancel("01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_EQ(registry_->size(), 0u);
}

TEST_F(TransferTest, AServerThatStopsAnsweringFailsTheTransferAndKeepsTheOldFile) {
  Options o;
  // A short time-out keeps the test quick. It is an option of the client, so a new pair has to be
  // launched.
  o.timeout = std::chrono::milliseconds(500);
  launch(o);
  write_random(remote("big"), std::size_t{64} << 20, 9);
  write_text(local("target"), "old local");
  // Stop the server once the copy is under way.
  auto stop_midway = [this](const std::string&) {
    // Waits until 1 MiB of the 64 MiB has come in, so the stop falls into the copy and not into
    // the opening. The 20-second limit ends the wait if no data flows. SIGSTOP leaves the pipes
    // open: the client sees silence, not a closed connection.
    const auto start = pipe_->bytes_in();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pipe_->bytes_in() < start + (1u << 20) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    ::kill(pipe_->pid(), SIGSTOP);
  };
  auto run = transfer(TransferDirection::Download, remote("big"), local("target"), true, stop_midway);
  ::kill(pipe_->pid(), SIGCONT);
  // A time-out during the copy is reported with the prefix "io error: "; the one while opening,
  // further down, comes without it.
  EXPECT_EQ(run.final, (json{{"type", "failed"}, {"message", "io error: The server stopped responding"}}));
  EXPECT_EQ(read_text(local("target")), "old local");
  // The partial local file is removed although the server does not answer, since that needs no
  // request.
  EXPECT_EQ(names_in(local_.path()), (std::vector<std::string>{"target"}));

  // A server stopped outright: the remote open gets no answer.
  write_text(local("src"), "data");
  ASSERT_EQ(::kill(pipe_->pid(), SIGSTOP), 0);
  auto up = transfer(TransferDirection::Upload, remote("new"), local("src"), false);
  ::kill(pipe_->pid(), SIGCONT);
  EXPECT_EQ(up.final, (json{{"type", "failed"}, {"message", "The server stopped responding"}}));
}

TEST_F(TransferTest, AnOpenThatTimedOutIsUndoneOnceTheServerAnswersAgain) {
  Options o;
  // The requests are one time-out apart, so at two seconds they are easily told apart by a loop
  // that looks every millisecond.
  o.timeout = std::chrono::seconds(2);
  launch(o);
  write_text(local("src"), "data");
  // Taken before the transfer starts, so that its first request is counted too.
  const auto sent_before = pipe_->bytes_out();
  ASSERT_EQ(::kill(pipe_->pid(), SIGSTOP), 0);
  // The existence check, the open of the temporary file and its removal go out one time-out
  // apart; the server runs again once the third is on its way, and then creates the file it was
  // asked to open before it removes it.
  auto resume_after_third_request = [&](const std::string&) {
    // Counts changes in the number of bytes sent, which stand for requests because of the long
    // gaps between them: roughly at 0, 2 and 4 seconds. Resuming before the third would let the
    // open be answered in time and miss the case under test.
    int requests = 0;
    auto seen = sent_before;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (requests < 3 && std::chrono::steady_clock::now() < until) {
      if (const auto now = pipe_->bytes_out(); now != seen) {
        seen = now;
        ++requests;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pipe_->pid(), SIGCONT);
  };
  auto up = transfer(TransferDirection::Upload, remote("new"), local("src"), false, resume_after_third_request);
  ::kill(pipe_->pid(), SIGCONT);
  EXPECT_EQ(up.final, (json{{"type", "failed"}, {"message", "The server stopped responding"}}));
  // One more round trip: the server has handled everything asked before it.
  (void)bc::test::run_coro(pipe_->client()->stat(remote("new").string()));
  // The server did create the temporary file, after the client had given up on it. The empty
  // directory proves that the removal queued behind it was carried out as well.
  EXPECT_EQ(names_in(remote_.path()), std::vector<std::string>{});
}

TEST_F(TransferTest, ASessionsTransfersAreCancelledTogetherAndAwaited) {
  // 1 GiB takes no time to create as a hole but long enough to send that the transfers are still
  // running when the session is cancelled.
  write_sparse(local("big"), std::uint64_t{1} << 30);
  write_text(remote("a1"), "old a1");
  // Does not use transfer(), which waits for the end: here three uploads have to run side by side.
  auto start = [&](const std::string& name, const std::string& session) {
    auto channel = std::make_shared<RecordingChannel>();
    TransferRequest req{TransferDirection::Upload, remote(name).string(), local("big").string(), true};
    start_transfer(runtime_, registry_, opener(), req, channel, session);
    return channel;
  };
  auto a1 = start("a1", "session-a");
  auto a2 = start("a2", "session-a");
  auto b = start("b", "session-b");

  // Returns the handles of the transfers it cancelled, with their flags already set. The caller
  // can wait on them even after they have left the registry.
  auto running = registry_->cancel_session("session-a");
  ASSERT_EQ(running.size(), 2u);
  for (const auto& h : running) EXPECT_TRUE(h->cancel.load());
  EXPECT_TRUE(bc::test::run_coro(wait_finished(running, std::chrono::seconds(30))));
  // Finished means cleaned up: neither temporary file of the session is left.
  for (const auto& n : names_in(remote_.path())) {
    // Checks the names of this session alone, because b is still uploading and may rightly have a
    // temporary file at this moment.
    EXPECT_FALSE(n.starts_with(".a1.bcpart-")) << n;
    EXPECT_FALSE(n.starts_with(".a2.bcpart-")) << n;
  }
  EXPECT_EQ(a1->wait_final(), (json{{"type", "cancelled"}}));
  EXPECT_EQ(a2->wait_final(), (json{{"type", "cancelled"}}));
  EXPECT_EQ(read_text(remote("a1")), "old a1");
  // The other session's transfer goes on to its end.
  EXPECT_EQ(b->wait_final(), (json{{"type", "done"}, {"transferred", std::uint64_t{1} << 30}}));
  // a2 did not exist before and was cancelled, so it does not appear; a1 is the old file.
  EXPECT_EQ(names_in(remote_.path()), (std::vector<std::string>{"a1", "b"}));
  EXPECT_EQ(registry_->size(), 0u);

  // A transfer that never finishes holds the wait only as long as asked.
  auto stuck = std::make_shared<TransferHandle>("session-c");
  // Nobody marks this handle as finished, so the wait gives up after 200 ms and returns false.
  // With no handles there is nothing to wait for, and the result is true.
  EXPECT_FALSE(bc::test::run_coro(wait_finished({stuck}, std::chrono::milliseconds(200))));
  EXPECT_TRUE(bc::test::run_coro(wait_finished({}, std::chrono::seconds(30))));
}

TEST_F(TransferTest, AClientThatCannotBeHadFailsWithItsText) {
  auto channel = std::make_shared<RecordingChannel>();
  // Fails before any SFTP request can be made. The transfer must still send a final message, or
  // the receiver would wait forever.
  SftpOpener broken = []() -> asio::awaitable<Result<std::shared_ptr<Client>>> {
    co_return fail(AppError::ssh("Not connected"));
  };
  TransferRequest req{TransferDirection::Download, "/x", local("x").string(), false};
  start_transfer(runtime_, registry_, broken, req, channel);
  EXPECT_EQ(channel->wait_final(), (json{{"type", "failed"}, {"message", "Not connected"}}));
}

TEST(TransferNames, LocalPathsFromRemoteNamesStayInTheirFolder) {
  // The last name needs its length given: without it the view would end at the NUL byte and hold
  // just "a", a valid name. Separators, the two dot names and the empty name could point outside
  // the folder or at the folder itself.
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("../x"), std::string_view("a\0b", 3)}) {
    auto r = local_child_path("/downloads", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), AppError::Kind::Validation);
  }
  // Two leading dots are harmless as part of a longer name, so a check for the prefix ".." would
  // refuse too much.
  EXPECT_EQ(local_child_path("/downloads", "..hidden").value(), fs::path("/downloads/..hidden"));
  EXPECT_EQ(local_child_path("/downloads", "a b.txt").value(), fs::path("/downloads/a b.txt"));
}

// Compares the dumped text, so that field names, their order and the absence of extra fields are
// all fixed for the receiver.
TEST(TransferEvents, JsonForms) {
  EXPECT_EQ(to_json(TransferEvent{TransferProgress{5, 10}}).dump(),
            R"({"type":"progress","transferred":5,"total":10})");
  EXPECT_EQ(to_json(TransferEvent{TransferDone{10}}).dump(), R"({"type":"done","transferred":10})");
  EXPECT_EQ(to_json(TransferEvent{TransferCancelled{}}).dump(), R"({"type":"cancelled"})");
  EXPECT_EQ(to_json(TransferEvent{TransferFailed{"boom"}}).dump(), R"({"type":"failed","message":"boom"})");
}

TEST(TransferProgressThrottle, AtMostOneMessagePerHundredMilliseconds) {
  auto channel = std::make_shared<RecordingChannel>();
  auto handle = std::make_shared<TransferHandle>();
  // Times are passed in, so the test needs no sleeping and its limits are exact.
  const auto t0 = ProgressReporter::Clock::now();
  // The interval counts from t0, so even the first report is held back until 100 ms have passed.
  ProgressReporter p(channel, handle, t0);
  p.set_total(1000);
  using std::chrono::milliseconds;
  EXPECT_TRUE(p.report(100, t0 + milliseconds(50)));   // too early: counted, not sent
  EXPECT_TRUE(p.report(100, t0 + milliseconds(100)));  // sent: 200 of 1000
  EXPECT_TRUE(p.report(100, t0 + milliseconds(199)));  // too early again
  // Cancelling just sets the flag. The reporter passes it on through its return value, which tells
  // the copying code to stop.
  handle->cancel = true;
  EXPECT_FALSE(p.report(100, t0 + milliseconds(200)));  // sent: 400, and told to stop
  auto m = channel->messages();
  // Four reports give two messages. The second says 400 because bytes from reports that were held
  // back are added up, not lost. It goes out exactly 100 ms after the first, so the limit itself
  // is enough.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], (json{{"type", "progress"}, {"transferred", 200}, {"total", 1000}}));
  EXPECT_EQ(m[1]["transferred"], 400);
}

}  // namespace
}  // namespace bc::ssh::sftp
