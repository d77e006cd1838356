// SFTP browsing and file transfers of a terminal session, through the command table, against a
// real sshd: the SFTP channel is opened on the session's own connection and kept in its slot.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "support/session_fixture.hpp"
#include "support/test_files.hpp"

using namespace bc;
using namespace bc::test;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file with a hole of `size` bytes: instant, for transfers whose content does not matter.
void write_sparse(const fs::path& p, std::uint64_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// Names of a directory in the order readdir gives them (the order sftp-server lists them in).
std::vector<std::string> readdir_order(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// The upload temporaries (".NAME.bcpart-...") in a folder.
std::vector<std::string> temporaries_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".") && name.find(".bcpart-") != std::string::npos) out.push_back(name);
  }
  return out;
}

// Stops a process (the session's sftp-server) and lets it go on again at the latest when the
// test ends, so that no stopped process outlives it.
class Stopped {
public:
  explicit Stopped(pid_t pid) : pid_(pid) { EXPECT_EQ(::kill(pid_, SIGSTOP), 0); }
  ~Stopped() { resume(); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;
  void resume() {
    if (pid_ > 0) ::kill(std::exchange(pid_, -1), SIGCONT);
  }

private:
  pid_t pid_;
};

std::vector<std::string> listed_names(const json& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing["entries"]) out.push_back(e["name"]);
  return out;
}

const json* entry_named(const json& listing, const std::string& name) {
  for (const auto& e : listing["entries"])
    if (e["name"] == name) return &e;
  return nullptr;
}

int subsystem_requests(const Sshd& d) {
  const auto log = d.log();
  // A started subsystem and a refused one are logged differently.
  const std::regex line("Starting session: subsystem 'sftp'|subsystem request for sftp .*failed");
  return static_cast<int>(std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
}

class SftpTest : public SessionTest {
protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (IsSkipped()) return;
    auto conn = connection("files", *server, key_credential(key));
    session = connect(conn, terminal);
    ASSERT_FALSE(session.empty());
    // The server user works in a folder of its own; the test reads and writes it directly too.
    const passwd* pw = ::getpwnam(server->user().c_str());
    ASSERT_NE(pw, nullptr);
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    home = pw->pw_dir;
    give(remote.path());
  }

  // Hands `p` (and everything under it) to the server's user, so that sftp-server may change it.
  void give(const fs::path& p) {
    ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0) << p;
    if (!fs::is_directory(fs::symlink_status(p))) return;
    for (const auto& e : fs::recursive_directory_iterator(p)) ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0);
  }
  std::string rpath(const std::string& name) const { return remote.file(name); }

  // The session waits 30 s for a reply; tests that stop the server shorten that on the session's
  // own client (opened by the first SFTP use).
  void shorten_timeout(std::chrono::milliseconds t) {
    auto shared = ssh::live_session(*state->sessions, session);
    ASSERT_TRUE(shared);
    std::lock_guard lk((*shared)->sftp.mu);
    ASSERT_NE((*shared)->sftp.client, nullptr);
    (*shared)->sftp.client->set_timeout(t);
  }
  pid_t sftp_server() const {
    auto pids = server->children_named("sftp-server");
    EXPECT_EQ(pids.size(), 1u);
    return pids.empty() ? -1 : pids[0];
  }

  Result<json> sftp(const std::string& command, json args) {
    args["sessionId"] = session;
    return call(command, std::move(args));
  }

  // sftp_transfer through the command table, its messages recorded on `channel`.
  Result<json> transfer(const std::string& direction, const std::string& remote_path, const std::string& local_path,
                        bool overwrite, const std::shared_ptr<RecordingChannel>& channel) {
    auto done = std::make_shared<std::promise<Result<json>>>();
    auto answer = done->get_future();
    commands::Call c;
    c.name = "sftp_transfer";
    c.args = {{"sessionId", session},    {"direction", direction}, {"remotePath", remote_path},
              {"localPath", local_path}, {"overwrite", overwrite}, {"channel", "transfer-1"}};
    c.channels = [channel](const json& ref) -> commands::ChannelPtr { return ref == "transfer-1" ? channel : nullptr; };
    commands::dispatch(commands::CommandTable::instance(), state, std::move(c),
                       [done](Result<json> r) { done->set_value(std::move(r)); });
    return answer.get();
  }

  // Waits for the transfer's final message and checks that it is the only one.
  static json final_event(RecordingChannel& ch, std::chrono::seconds timeout = 300s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const int finals = ch.count("done") + ch.count("cancelled") + ch.count("failed");
      if (finals > 0) {
        std::this_thread::sleep_for(50ms);  // a second final message would be a fault
        EXPECT_EQ(ch.count("done") + ch.count("cancelled") + ch.count("failed"), 1);
        for (const char* type : {"done", "cancelled", "failed"})
          if (ch.count(type)) return ch.wait_event(type);
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no final transfer message";
    return json();
  }

  // Runs one transfer to its end; the id is gone from the transfer map once the final message came.
  json run(const std::string& direction, const std::string& remote_path, const std::string& local_path, bool overwrite,
           std::shared_ptr<RecordingChannel> ch = std::make_shared<RecordingChannel>()) {
    auto id = transfer(direction, remote_path, local_path, overwrite, ch);
    EXPECT_TRUE(id) << id.error().display();
    if (!id) return json();
    EXPECT_EQ(id->get<std::string>().size(), 26u);
    auto last = final_event(*ch);
    EXPECT_FALSE(state->transfers->contains(id->get<std::string>()));
    for (const auto& p : ch->events_of("progress")) EXPECT_EQ(p.size(), 3u) << p.dump();
    return last;
  }

  std::shared_ptr<RecordingChannel> terminal = std::make_shared<RecordingChannel>();
  std::string session;
  TempDir remote;  // the folder the server works in
  TempDir local;   // this computer's side of transfers
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// ---- browsing ----

TEST_F(SftpTest, EmptyOrBlankPathListsTheHomeFolderCanonically) {
  for (const char* path : {"", "   ", "\t \n"}) {
    auto listing = sftp("sftp_list", {{"path", path}});
    ASSERT_TRUE(listing) << listing.error().display();
    EXPECT_EQ(listing->at("path"), fs::canonical(home).string()) << "path: [" << path << "]";
    for (const auto& e : listing->at("entries")) {
      EXPECT_NE(e["name"], ".");
      EXPECT_NE(e["name"], "..");
    }
  }
  // A path with spaces around other characters is used as given (no such folder here).
  auto spaced = sftp("sftp_list", {{"path", " " + remote.path().string()}});
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().display(), "No such file or directory");
}

TEST_F(SftpTest, ListingOrderKindsAndPaths) {
  const fs::path dir = remote.path() / "mixed";
  fs::create_directories(dir / "zeta" / "inner");
  for (const char* f : {"b", "A", "a", "B", "alpha"}) spit(dir / f, f);
  fs::create_directory_symlink(dir / "zeta", dir / "Docs");
  fs::create_symlink("/nonexistent/bc-sftp-target", dir / "gone");
  give(dir);

  // A non-canonical path comes back canonical.
  auto listing = sftp("sftp_list", {{"path", (dir / "zeta" / "inner" / ".." / "..").string()}});
  ASSERT_TRUE(listing) << listing.error().display();
  EXPECT_EQ(listing->at("path"), fs::canonical(dir).string());

  // Names equal but for case keep the order the server listed them in (readdir's order).
  auto server_order = readdir_order(dir);
  auto before = [&](const std::string& x, const std::string& y) {
    return std::find(server_order.begin(), server_order.end(), x) <
           std::find(server_order.begin(), server_order.end(), y);
  };
  std::vector<std::string> aa =
      before("A", "a") ? std::vector<std::string>{"A", "a"} : std::vector<std::string>{"a", "A"};
  std::vector<std::string> bb =
      before("b", "B") ? std::vector<std::string>{"b", "B"} : std::vector<std::string>{"B", "b"};
  std::vector<std::string> expected = {"Docs", "zeta", aa[0], aa[1], "alpha", bb[0], bb[1], "gone"};
  EXPECT_EQ(listed_names(*listing), expected) << listing->dump();

  struct Want {
    const char* name;
    const char* kind;
  };
  for (auto [name, kind] : {Want{"Docs", "dir"}, Want{"zeta", "dir"}, Want{"a", "file"}, Want{"gone", "symlink"}}) {
    const json* e = entry_named(*listing, name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ((*e)["kind"], kind) << name;
    EXPECT_EQ((*e)["path"], (fs::canonical(dir) / name).string());
  }
  // The link to a folder keeps its own attributes: only its kind follows the link.
  const json& docs = *entry_named(*listing, "Docs");
  EXPECT_EQ(docs["size"], (dir / "zeta").string().size());
  EXPECT_EQ(docs["permissions"], 0777);
  EXPECT_EQ((*entry_named(*listing, "alpha"))["size"], 5);
  EXPECT_EQ((*entry_named(*listing, "alpha"))["permissions"], 0644);
  EXPECT_TRUE((*entry_named(*listing, "alpha"))["modified"].is_number());

  // An empty folder lists no entries at all.
  auto empty = sftp("sftp_list", {{"path", (dir / "zeta" / "inner").string()}});
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->at("entries").empty()) << empty->dump();
}

TEST_F(SftpTest, MkdirRenameAndRemove) {
  // mkdir: parents are not created.
  ASSERT_TRUE(sftp("sftp_mkdir", {{"path", rpath("made")}}));
  EXPECT_TRUE(fs::is_directory(rpath("made")));
  auto deep = sftp("sftp_mkdir", {{"path", rpath("no/such/parent")}});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().display(), "No such file or directory");
  auto again = sftp("sftp_mkdir", {{"path", rpath("made")}});
  EXPECT_FALSE(again);

  // rename onto an existing path is refused and renames nothing; onto a free path it renames.
  spit(rpath("one"), "first");
  spit(rpath("two"), "second");
  give(remote.path());
  for (const char* target : {"two", "made"}) {
    auto refused = sftp("sftp_rename", {{"from", rpath("one")}, {"to", rpath(target)}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), rpath(target) + " already exists");
  }
  EXPECT_EQ(slurp(rpath("one")), "first");
  EXPECT_EQ(slurp(rpath("two")), "second");
  ASSERT_TRUE(sftp("sftp_rename", {{"from", rpath("one")}, {"to", rpath("three")}}));
  EXPECT_FALSE(fs::exists(rpath("one")));
  EXPECT_EQ(slurp(rpath("three")), "first");

  // remove of a link to a folder removes the link only.
  fs::create_directories(rpath("kept/sub"));
  spit(rpath("kept/sub/f"), "x");
  fs::create_directory_symlink(rpath("kept"), rpath("link"));
  // remove of a tree: files, nested folders, a link inside (not followed), the folder itself.
  fs::create_directories(rpath("tree/a/b/c"));
  fs::create_directories(rpath("tree/d"));
  spit(rpath("tree/top"), "1");
  spit(rpath("tree/a/mid"), "2");
  spit(rpath("tree/a/b/c/deep"), "3");
  fs::create_directory_symlink(rpath("kept"), rpath("tree/a/to-kept"));
  give(remote.path());

  ASSERT_TRUE(sftp("sftp_remove", {{"path", rpath("link")}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(rpath("link"))));
  EXPECT_EQ(slurp(rpath("kept/sub/f")), "x");

  auto removed = sftp("sftp_remove", {{"path", rpath("tree")}});
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_FALSE(fs::exists(fs::symlink_status(rpath("tree"))));
  EXPECT_EQ(slurp(rpath("kept/sub/f")), "x");

  ASSERT_TRUE(sftp("sftp_remove", {{"path", rpath("three")}}));
  EXPECT_EQ(names_in(remote.path()), (std::set<std::string>{"made", "two", "kept"}));
  auto missing = sftp("sftp_remove", {{"path", rpath("three")}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "No such file or directory");
}

TEST_F(SftpTest, BrowsingCommandsIssuedTogetherShareOneChannel) {
  spit(rpath("f"), "x");
  give(remote.path());
  std::vector<std::future<Result<json>>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(start("sftp_list", {{"sessionId", session}, {"path", remote.path().string()}}));
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(listed_names(*r), std::vector<std::string>{"f"});
  }
  EXPECT_EQ(subsystem_requests(*server), 1) << server->log();
  ASSERT_TRUE(sftp("sftp_mkdir", {{"path", rpath("later")}}));
  EXPECT_EQ(subsystem_requests(*server), 1);
  EXPECT_EQ(server->children_named("sftp-server").size(), 1u);
}

TEST_F(SftpTest, AStoppedServerMakesRequestsFailAndTheClientRecovers) {
  ASSERT_TRUE(sftp("sftp_list", {{"path", remote.path().string()}}));
  auto sftp_servers = server->children_named("sftp-server");
  ASSERT_EQ(sftp_servers.size(), 1u);
  const pid_t sftp_server = sftp_servers[0];

  // The session waits 30 s for a reply; the test shortens that on the session's own client.
  auto shared = ssh::live_session(*state->sessions, session);
  ASSERT_TRUE(shared);
  {
    std::lock_guard lk((*shared)->sftp.mu);
    ASSERT_NE((*shared)->sftp.client, nullptr);
    (*shared)->sftp.client->set_timeout(1500ms);
  }
  struct Continue {
    pid_t pid;
    ~Continue() { ::kill(pid, SIGCONT); }
  } resume{sftp_server};
  ASSERT_EQ(::kill(sftp_server, SIGSTOP), 0);

  auto stalled = sftp("sftp_list", {{"path", remote.path().string()}});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().display(), "The server stopped responding");

  // Once the server answers again, the late reply is dropped and the client goes on working.
  ::kill(sftp_server, SIGCONT);
  spit(rpath("after"), "x");
  give(remote.path());
  auto after = sftp("sftp_list", {{"path", remote.path().string()}});
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(listed_names(*after), std::vector<std::string>{"after"});
}

class NoSftpTest : public SftpTest {
  SshdConfig config() override { return SshdConfig{.sftp = false}; }
};

TEST_F(NoSftpTest, ServerWithoutSftpFailsAndEachCallTriesAgain) {
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto r = sftp("sftp_list", {{"path", ""}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "The server doesn't offer SFTP (I/O: the server refused the SFTP subsystem)");
    EXPECT_EQ(subsystem_requests(*server), attempt) << server->log();
  }
  // A transfer fails the same way, with its one final message.
  auto ch = std::make_shared<RecordingChannel>();
  auto last = run("download", rpath("x"), local.file("x"), false, ch);
  EXPECT_EQ(last["type"], "failed");
  EXPECT_EQ(last["message"], "The server doesn't offer SFTP (I/O: the server refused the SFTP subsystem)");
  EXPECT_EQ(subsystem_requests(*server), 3);
  // The session itself is unharmed.
  ASSERT_TRUE(write(session, "echo still-$((40+2))\n"));
  EXPECT_TRUE(terminal->wait_output("still-42"));
}

// ---- transfers ----

class TransferSizes : public SftpTest, public testing::WithParamInterface<std::uint64_t> {};

TEST_P(TransferSizes, UploadThenDownloadKeepsEveryByte) {
  const std::uint64_t size = GetParam();
  const fs::path source = local.path() / "source.bin";
  write_pattern(source, size, size);
  const std::string hash = sha256_file(source);

  auto up = std::make_shared<RecordingChannel>();
  auto done = run("upload", rpath("up.bin"), source.string(), false, up);
  ASSERT_EQ(done["type"], "done") << done.dump();
  EXPECT_EQ(done["transferred"], size);
  EXPECT_EQ(fs::file_size(rpath("up.bin")), size);
  EXPECT_EQ(sha256_file(rpath("up.bin")), hash);
  fs::remove(source);

  auto down = std::make_shared<RecordingChannel>();
  done = run("download", rpath("up.bin"), local.file("down.bin"), false, down);
  ASSERT_EQ(done["type"], "done") << done.dump();
  EXPECT_EQ(done["transferred"], size);
  EXPECT_EQ(sha256_file(local.file("down.bin")), hash);

  for (const auto& ch : {up, down}) {
    auto progress = ch->events_of("progress");
    if (size == 0) {
      EXPECT_TRUE(progress.empty());
    }
    std::uint64_t last = 0;
    for (const auto& p : progress) {
      EXPECT_EQ(p["total"], size);
      EXPECT_GE(p["transferred"].get<std::uint64_t>(), last);
      last = p["transferred"];
      EXPECT_LE(last, size);
    }
    if (size >= (1ull << 30)) {
      EXPECT_FALSE(progress.empty());
    }
  }
  // Nothing but the two files is left behind: no temporary files on either side.
  EXPECT_EQ(names_in(remote.path()), std::set<std::string>{"up.bin"});
  EXPECT_EQ(names_in(local.path()), std::set<std::string>{"down.bin"});
}

INSTANTIATE_TEST_SUITE_P(Sizes, TransferSizes, testing::Values(0ull, 600'000ull, 1ull << 30),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param); });

TEST_F(SftpTest, ExistingTargetIsKeptWithoutOverwrite) {
  spit(rpath("there"), "remote old");
  spit(local.file("there"), "local old");
  give(remote.path());
  struct Case {
    const char* direction;
    std::string target;
  };
  for (const auto& c : {Case{"upload", rpath("there")}, Case{"download", local.file("there")}}) {
    auto last = run(c.direction, rpath("there"), local.file("there"), false);
    EXPECT_EQ(last["type"], "failed") << c.direction;
    EXPECT_EQ(last["message"], c.target + " already exists") << c.direction;
  }
  EXPECT_EQ(slurp(rpath("there")), "remote old");
  EXPECT_EQ(slurp(local.file("there")), "local old");
  EXPECT_EQ(names_in(remote.path()), std::set<std::string>{"there"});
  EXPECT_EQ(names_in(local.path()), std::set<std::string>{"there"});
  // With overwrite, the upload replaces the remote file.
  auto last = run("upload", rpath("there"), local.file("there"), true);
  EXPECT_EQ(last["type"], "done") << last.dump();
  EXPECT_EQ(slurp(rpath("there")), "local old");
}

TEST_F(SftpTest, CancelLeavesTheOldTargetAndNoPartialFile) {
  const std::uint64_t big = 1ull << 30;
  write_sparse(local.file("big"), big);
  write_sparse(rpath("big"), big);
  spit(rpath("target"), "remote old");
  spit(local.file("target"), "local old");
  give(remote.path());
  struct Case {
    const char* direction;
    std::string remote_path;
    std::string local_path;
  };
  for (const auto& c :
       {Case{"upload", rpath("target"), local.file("big")}, Case{"download", rpath("big"), local.file("target")}}) {
    auto ch = std::make_shared<RecordingChannel>();
    auto id = transfer(c.direction, c.remote_path, c.local_path, true, ch);
    ASSERT_TRUE(id) << id.error().display();
    const std::string tid = *id;
    auto progress = ch->wait_event("progress", 1, 120s);
    ASSERT_FALSE(progress.is_null()) << c.direction << ": no progress";
    EXPECT_TRUE(state->transfers->contains(tid));
    ASSERT_TRUE(call("sftp_cancel", {{"transferId", tid}}));
    auto last = final_event(*ch);
    EXPECT_EQ(last["type"], "cancelled") << c.direction << ": " << last.dump();
    EXPECT_LT(progress["transferred"].get<std::uint64_t>(), big);
    EXPECT_FALSE(state->transfers->contains(tid));
    // Cancelling a finished transfer is no error and changes nothing.
    EXPECT_TRUE(call("sftp_cancel", {{"transferId", tid}}));
  }
  EXPECT_EQ(slurp(rpath("target")), "remote old");
  EXPECT_EQ(slurp(local.file("target")), "local old");
  EXPECT_EQ(names_in(remote.path()), (std::set<std::string>{"big", "target"}));
  EXPECT_EQ(names_in(local.path()), (std::set<std::string>{"big", "target"}));
}

// ---- file modes ----

// Sets the process's file-creation mask for one test.
class Umask {
public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

private:
  mode_t old_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(SftpTest, ModesTravelWithTheFileWithoutSpecialBits) {
  Umask mask(027);
  struct Case {
    std::string n;
    mode_t mode;        // of the source, both ways
    mode_t uploaded;    // of the server's copy
    mode_t downloaded;  // of the local copy, under the mask
  };
  for (const auto& c :
       {Case{"600", 0600, 0600, 0600}, Case{"755", 0755, 0755, 0750}, Case{"6755", 06755, 0755, 0750}}) {
    const std::string& n = c.n;
    SCOPED_TRACE(n);
    spit(local.file("src-" + n), "content " + n);
    ASSERT_EQ(::chmod(local.file("src-" + n).c_str(), c.mode), 0);
    auto up = run("upload", rpath("up-" + n), local.file("src-" + n), false);
    ASSERT_EQ(up["type"], "done") << up.dump();
    EXPECT_EQ(mode_of(rpath("up-" + n)), c.uploaded);

    // The way back starts from every bit of the case, the special ones included.
    ASSERT_EQ(::chmod(rpath("up-" + n).c_str(), c.mode), 0);
    auto down = run("download", rpath("up-" + n), local.file("down-" + n), false);
    ASSERT_EQ(down["type"], "done") << down.dump();
    EXPECT_EQ(mode_of(local.file("down-" + n)), c.downloaded);
    EXPECT_EQ(slurp(local.file("down-" + n)), "content " + n);
  }
}

TEST_F(SftpTest, PartialFilesAreTheOwnersAloneUntilComplete) {
  const std::uint64_t big = 1ull << 30;
  write_sparse(local.file("big"), big);
  write_sparse(rpath("big"), big);
  for (const auto& p : {local.file("big"), rpath("big")}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  give(remote.path());
  struct Case {
    const char* direction;
    std::string remote_path;
    std::string local_path;
    fs::path partial_in;
  };
  for (const auto& c : {Case{"upload", rpath("new"), local.file("big"), remote.path()},
                        Case{"download", rpath("big"), local.file("new"), local.path()}}) {
    SCOPED_TRACE(c.direction);
    auto ch = std::make_shared<RecordingChannel>();
    auto id = transfer(c.direction, c.remote_path, c.local_path, false, ch);
    ASSERT_TRUE(id) << id.error().display();
    ASSERT_FALSE(ch->wait_event("progress", 1, 120s).is_null()) << "no progress";
    const auto partial = temporaries_in(c.partial_in);
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(mode_of(c.partial_in / partial[0]) & ~mode_t{0600}, 0u) << std::oct << mode_of(c.partial_in / partial[0]);
    ASSERT_TRUE(call("sftp_cancel", {{"transferId", *id}}));
    EXPECT_EQ(final_event(*ch)["type"], "cancelled");
  }
}

// ---- an upload cut short ----

// How an upload can end before its file is in place. Every way leaves the old target as it was
// and no temporary file beside it, as long as the server can still be asked to remove it.
enum class Cut {
  Cancel,        // sftp_cancel while the bytes flow
  CloseSession,  // ssh_close, as closing the tab does
  ShellExits,    // the shell ends by itself (exit typed in the terminal)
  ServerStalls,  // the server stops answering, the writes time out, later it answers again
  WriteFails,    // the server's writes fail part-way (its file size limit)
};

std::string cut_name(Cut cut) {
  switch (cut) {
    case Cut::Cancel: return "Cancel";
    case Cut::CloseSession: return "CloseSession";
    case Cut::ShellExits: return "ShellExits";
    case Cut::ServerStalls: return "ServerStalls";
    case Cut::WriteFails: return "WriteFails";
  }
  return "Unknown";
}
void PrintTo(Cut cut, std::ostream* os) { *os << cut_name(cut); }

// Writes beyond this size fail on the WriteFails server (EFBIG: the size limit's signal is ignored).
constexpr std::uint64_t kServerFileLimit = 8u << 20;

class UploadCut : public SftpTest, public testing::WithParamInterface<Cut> {
protected:
  SshdConfig config() override {
    SshdConfig c;
    if (GetParam() == Cut::WriteFails)
      c.sftp_command =
          "/usr/bin/env --ignore-signal=XFSZ /usr/bin/prlimit --fsize=" + std::to_string(kServerFileLimit) +
          " /usr/lib/openssh/sftp-server";
    return c;
  }
};

TEST_P(UploadCut, LeavesTheOldTargetAndNoTemporaryFile) {
  const std::uint64_t big = 1ull << 30;
  write_sparse(local.file("big"), big);
  spit(rpath("target"), "remote old");
  give(remote.path());
  // The client is open before the upload starts, so that its time-out can be shortened.
  ASSERT_TRUE(sftp("sftp_list", {{"path", remote.path().string()}}));
  const auto stall = 1500ms;
  if (GetParam() == Cut::ServerStalls) shorten_timeout(stall);

  auto ch = std::make_shared<RecordingChannel>();
  auto id = transfer("upload", rpath("target"), local.file("big"), true, ch);
  ASSERT_TRUE(id) << id.error().display();
  const std::string tid = *id;
  json expected;
  if (GetParam() == Cut::WriteFails) {
    // sftp-server answers a failed write with a bare failure status.
    expected = {{"type", "failed"}, {"message", "io error: Failure"}};
  } else {
    // Cut while the bytes flow: the temporary file is there.
    ASSERT_FALSE(ch->wait_event("progress", 1, 120s).is_null()) << "no progress";
    ASSERT_EQ(temporaries_in(remote.path()).size(), 1u) << testing::PrintToString(names_in(remote.path()));
  }
  switch (GetParam()) {
    case Cut::Cancel:
      ASSERT_TRUE(call("sftp_cancel", {{"transferId", tid}}));
      expected = {{"type", "cancelled"}};
      break;
    case Cut::CloseSession:
      ASSERT_TRUE(call("ssh_close", {{"sessionId", session}}));
      expected = {{"type", "cancelled"}};
      break;
    case Cut::ShellExits:
      ASSERT_TRUE(write(session, "exit 0\n"));
      expected = {{"type", "cancelled"}};
      break;
    case Cut::ServerStalls: {
      // Stopped long enough for the writes to time out, and answering again well before the
      // requests that clean up time out in their turn.
      Stopped stopped(sftp_server());
      std::this_thread::sleep_for(2 * stall);
      stopped.resume();
      expected = {{"type", "failed"}, {"message", "io error: The server stopped responding"}};
      break;
    }
    case Cut::WriteFails: break;
  }
  EXPECT_EQ(final_event(*ch), expected);
  EXPECT_FALSE(state->transfers->contains(tid));
  if (GetParam() == Cut::CloseSession || GetParam() == Cut::ShellExits) {
    // The transfer cleaned up first; the session then closed in order.
    EXPECT_EQ(terminal->wait_event("closed")["error"], nullptr);
  }
  EXPECT_EQ(temporaries_in(remote.path()), std::vector<std::string>{});
  EXPECT_EQ(slurp(rpath("target")), "remote old");
  EXPECT_EQ(names_in(remote.path()), std::set<std::string>{"target"});
}

INSTANTIATE_TEST_SUITE_P(Ways, UploadCut,
                         testing::Values(Cut::Cancel, Cut::CloseSession, Cut::ShellExits, Cut::ServerStalls,
                                         Cut::WriteFails),
                         [](const auto& info) { return cut_name(info.param); });

TEST_F(SftpTest, ASilentServerHoldsTheCloseOfItsSessionOnlyBriefly) {
  const std::uint64_t big = 1ull << 30;
  write_sparse(local.file("big"), big);
  give(remote.path());
  auto ch = std::make_shared<RecordingChannel>();
  auto id = transfer("upload", rpath("big"), local.file("big"), false, ch);
  ASSERT_TRUE(id) << id.error().display();
  ASSERT_FALSE(ch->wait_event("progress", 1, 120s).is_null()) << "no progress";
  // The upload's clean-up would wait the client's full 30 s for each answer; the close does not.
  Stopped stopped(sftp_server());
  ASSERT_TRUE(call("ssh_close", {{"sessionId", session}}));
  auto closed = terminal->wait_event("closed", 1, 20s);
  ASSERT_FALSE(closed.is_null()) << "the session did not close";
  EXPECT_EQ(closed["error"], nullptr);
  // The transfer ends as well: cancelled when it noticed the cancel before its channel went,
  // failed otherwise.
  const auto last = final_event(*ch, 20s);
  EXPECT_TRUE(last["type"] == "cancelled" || last["type"] == "failed") << last.dump();
}

}  // namespace
