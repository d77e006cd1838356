// Browsing rules: path joining, listing order and entry form, and what recursive removal does
// with names a server should never send.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "ssh/sftp/browse.hpp"
#include "support/fake_sftp.hpp"
#include "support/sftp_pipe.hpp"

namespace bc::ssh::sftp {
namespace {

using bc::test::FakeSftp;
using bc::test::run_coro;

// Checks how remote paths, listings and removals treat the names a server sends. The first tests
// call the pure functions for joining, ordering, lower-casing and converting entries. The later
// ones run the real client against a scripted server: a fixture connects both through a shared
// state machine, and an in-memory tree answers the requests and logs the paths they carry. Removal
// is judged from that log, since the tree itself does not change, and listing from the returned
// entries and their JSON.
TEST(SftpPaths, JoinRemotePath) {
  EXPECT_EQ(join_remote_path("/", "etc"), "/etc");
  EXPECT_EQ(join_remote_path("/home/u", "x"), "/home/u/x");
  EXPECT_EQ(join_remote_path("/home/u/", "x"), "/home/u/x");
  EXPECT_EQ(join_remote_path("", "x"), "/x");
}

// The remaining fields keep their defaults; the ordering tests vary only name and kind.
SftpEntry entry(std::string name, EntryKind kind = EntryKind::File) {
  SftpEntry e;
  e.name = std::move(name);
  e.kind = kind;
  return e;
}

std::vector<std::string> sorted_names(std::vector<SftpEntry> entries) {
  // The sort has to be stable: names equal after lower-casing compare as ties, and only a stable
  // sort keeps them in the server's order. From b, A, a, B it gives A, a, b, B.
  std::stable_sort(entries.begin(), entries.end(), compare_entries);
  std::vector<std::string> out;
  for (auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(SftpOrder, DirectoriesFirstThenLowerCaseBytesWithServerOrderForTies) {
  EXPECT_EQ(sorted_names({entry("b"), entry("A"), entry("a"), entry("B")}),
            (std::vector<std::string>{"A", "a", "b", "B"}));
  // The kind outweighs the name: zeta comes first because it is a directory.
  EXPECT_EQ(sorted_names({entry("alpha"), entry("zeta", EntryKind::Dir)}), (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_EQ(sorted_names({entry("abc"), entry("ab")}), (std::vector<std::string>{"ab", "abc"}));
  // Links, files and others sort together.
  EXPECT_EQ(sorted_names({entry("c", EntryKind::Other), entry("b", EntryKind::Symlink), entry("a")}),
            (std::vector<std::string>{"a", "b", "c"}));
}

TEST(SftpOrder, FullUnicodeLowerCase) {
  // The lower case of sigma depends on its place: at the end of a word it is ς, elsewhere σ.
  // Mapping one character at a time, without its neighbours, would fail either this line or the
  // next.
  EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος" /* final sigma */);
  EXPECT_EQ(unicode_lower("ΣΑ"), "σα");
  EXPECT_EQ(unicode_lower("İ"), "i\xCC\x87");  // one character becomes two
  EXPECT_EQ(unicode_lower("ÄRGER"), "ärger");
  EXPECT_EQ(unicode_lower("a\xFF"), "a\xEF\xBF\xBD");  // ill-formed bytes read as U+FFFD
}

TEST(SftpEntries, KindsAttributesAndJson) {
  // An entry without attributes still gets a full JSON object: the kind falls back to other, the
  // size to 0, and the unknown time and permissions to null.
  NameEntry bare{"bare", "", {}};
  const SftpEntry b = make_entry("/d", bare);
  EXPECT_EQ(b.kind, EntryKind::Other);
  EXPECT_EQ(to_json(b).dump(),
            R"({"name":"bare","path":"/d/bare","kind":"other","size":0,"modified":null,"permissions":null})");

  Attrs a;
  // The type bits (0100000) select the kind and are left out of the reported permissions: 0644 is
  // 6*64 + 4*8 + 4 = 420.
  a.permissions = 0100644;
  a.size = 12;
  a.atime = 1;
  a.mtime = 4000000000u;  // beyond a signed 32-bit number
  const SftpEntry f = make_entry("/", NameEntry{"f", "", a});
  EXPECT_EQ(to_json(f).dump(),
            R"({"name":"f","path":"/f","kind":"file","size":12,"modified":4000000000,"permissions":420})");
  a.permissions = 0104755;
  // The set-user-ID bit survives the masking: 04755 is 2048 + 448 + 40 + 5 = 2541.
  EXPECT_EQ(make_entry("/", NameEntry{"s", "", a}).permissions, 2541u);
  a.permissions = 0040755;
  EXPECT_EQ(make_entry("/", NameEntry{"d", "", a}).kind, EntryKind::Dir);
  a.permissions = 0120777;
  EXPECT_EQ(make_entry("/", NameEntry{"l", "", a}).kind, EntryKind::Symlink);
  a.permissions = 0010644;  // a FIFO
  EXPECT_EQ(make_entry("/", NameEntry{"p", "", a}).kind, EntryKind::Other);
  // A name that is not UTF-8 still makes valid JSON text.
  EXPECT_EQ(make_entry("/", NameEntry{"x\xC3", "", a}).name, "x\xEF\xBF\xBD");
}

// A tiny in-memory tree behind the scripted server.
class TreeServer {
public:
  // A child name needs no node of its own. This lets a test list names that could not exist as
  // files.
  struct Node {
    bool dir = false;
    std::vector<std::string> children;  // names as the server lists them
  };
  // Keyed by full path, so each child that should be found needs its own entry here besides its
  // name in the parent.
  std::map<std::string, Node> nodes;
  std::vector<std::string> log;  // "remove /p", "rmdir /p", "lstat /p", ...

  // Answers one request. Reading a field from the body moves past it, so each case reads its path
  // or handle once and keeps it.
  void handle(FakeSftp::Request& r, FakeSftp::Reply& out) {
    auto dir_attrs = [](bool dir) {
      Attrs a;
      a.permissions = dir ? 040755u : 0100644u;
      return a;
    };
    switch (r.type) {
      case PacketType::Lstat:
      case PacketType::Stat: {
        const std::string p = r.body.str();
        log.push_back((r.type == PacketType::Lstat ? "lstat " : "stat ") + p);
        auto it = nodes.find(p);
        if (it == nodes.end()) return out.status(r.id, status::NoSuchFile);
        return out.attrs(r.id, dir_attrs(it->second.dir));
      }
      case PacketType::Realpath: {
        const std::string p = r.body.str();
        // Only "." is resolved, to /t; other paths come back as they were sent.
        return out.names(r.id, {{p == "." ? "/t" : p, "", {}}});
      }
      case PacketType::Opendir: {
        const std::string p = r.body.str();
        log.push_back("opendir " + p);
        if (!nodes.contains(p)) return out.status(r.id, status::NoSuchFile);
        // The request's own id serves as the handle, so two listings open at once keep separate
        // states. The flag says whether the names have been sent.
        open_[std::to_string(r.id)] = {p, false};
        return out.handle(r.id, std::to_string(r.id));
      }
      case PacketType::Readdir: {
        // Bound by reference so that setting the flag lasts until the next read of this handle.
        // Without it the same batch would be sent again and the listing would not end.
        auto& [path, done] = open_.at(r.body.str());
        if (done) return out.status(r.id, status::Eof);
        done = true;
        // The dot entries head every listing, so the client has to skip them itself.
        std::vector<NameEntry> names{{".", "", dir_attrs(true)}, {"..", "", dir_attrs(true)}};
        for (const auto& c : nodes.at(path).children) {
          // A name that leads to no node is reported as a regular file. That is what "../../etc"
          // becomes: it looks like something removal could delete.
          auto it = nodes.find(join_remote_path(path, c));
          names.push_back({c, "", dir_attrs(it != nodes.end() && it->second.dir)});
        }
        return out.names(r.id, names);
      }
      case PacketType::Close: return out.status(r.id, status::Ok);
      case PacketType::Remove:
      case PacketType::Rmdir: {
        const std::string p = r.body.str();
        // The request is logged and succeeds without touching the tree, even for a folder that
        // still has children. A wrong order of removal therefore shows up only in the log.
        log.push_back((r.type == PacketType::Remove ? "remove " : "rmdir ") + p);
        return out.status(r.id, status::Ok);
      }
      default: return out.status(r.id, status::OpUnsupported);
    }
  }

private:
  std::map<std::string, std::pair<std::string, bool>> open_;
};

class BrowseWithFakeServer : public ::testing::Test {
protected:
  void SetUp() override {
    // The handler must be in place before start(), which already exchanges packets with the
    // server.
    server.handler = [this](FakeSftp::Request& r, FakeSftp::Reply& out) { tree.handle(r, out); };
    auto r = run_coro(client->start());
    ASSERT_TRUE(r);
  }
  // The order of these members matters: the server is built from the state machine, and the client
  // from both.
  std::shared_ptr<StateMachine> engine = std::make_shared<StateMachine>();
  FakeSftp server{engine};
  TreeServer tree;
  std::shared_ptr<Client> client = std::make_shared<Client>(std::make_shared<bc::test::InlineLoop>(server), engine);
};

TEST_F(BrowseWithFakeServer, RemovalNeverActsOnNamesThatLeaveTheirFolder) {
  // The explicit length of 7 keeps the bytes after the NUL; without it the name would end up as a
  // second "ok".
  tree.nodes = {
      {"/t", {true, {"ok", "../../etc", "", "sub", "a/b", std::string("ok\0gone", 7)}}},
      {"/t/ok", {false, {}}},
      {"/t/sub", {true, {"x"}}},
      {"/t/sub/x", {false, {}}},
      {"/t/other", {true, {}}},
  };
  // Comes after the unusable names, so its removal shows that the work goes on past them.
  tree.nodes["/t"].children.push_back("other");
  auto r = run_coro(remove_path(*client, "/t"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Ssh);
  // The refused names appear in the order listed, each with its folder, and the NUL is written as
  // an escape.
  EXPECT_EQ(r.error().display(), "Some entries were left in place because their names can't be used safely: "
                                 "\"../../etc\" in /t, \"\" in /t, \"a/b\" in /t, \"ok\\0gone\" in /t");
  std::vector<std::string> acted;
  for (const auto& l : tree.log)
    if (l.rfind("remove ", 0) == 0 || l.rfind("rmdir ", 0) == 0) acted.push_back(l);
  // Everything with a usable name goes; /t itself stays because it still holds the others.
  EXPECT_EQ(acted, (std::vector<std::string>{"remove /t/ok", "remove /t/sub/x", "rmdir /t/sub", "rmdir /t/other"}));
  // Covers the whole log, lookups and folder openings included: the refused names must not reach
  // the server in any request.
  for (const auto& l : tree.log) {
    EXPECT_EQ(l.find(".."), std::string::npos) << l;
    EXPECT_EQ(l.find("a/b"), std::string::npos) << l;
  }
}

TEST_F(BrowseWithFakeServer, RemovalEmptiesDepthFirstAndRemovesTheTopLast) {
  tree.nodes = {
      {"/t", {true, {"f", "a", "b"}}}, {"/t/f", {false, {}}},      {"/t/a", {true, {"a1"}}},
      {"/t/a/a1", {true, {"g"}}},      {"/t/a/a1/g", {false, {}}}, {"/t/b", {true, {}}},
  };
  ASSERT_TRUE(run_coro(remove_path(*client, "/t")));
  std::vector<std::string> acted;
  for (const auto& l : tree.log)
    if (l.rfind("remove ", 0) == 0 || l.rfind("rmdir ", 0) == 0) acted.push_back(l);
  // A folder is removed only after its contents: g, then a1, then a, before moving on to b.
  EXPECT_EQ(acted, (std::vector<std::string>{"remove /t/f", "remove /t/a/a1/g", "rmdir /t/a/a1", "rmdir /t/a",
                                             "rmdir /t/b", "rmdir /t"}));
}

TEST_F(BrowseWithFakeServer, ListingLeavesOutDotEntriesAndKeepsUnresolvedLinksAsLinks) {
  tree.nodes = {{"/t", {true, {"f", "d"}}}, {"/t/f", {false, {}}}, {"/t/d", {true, {}}}};
  // The "." is resolved by the server first, so the listing and the paths of its entries start
  // from /t.
  auto listing = run_coro(list_directory(*client, "."));
  ASSERT_TRUE(listing) << listing.error().display();
  EXPECT_EQ(listing->path, "/t");
  ASSERT_EQ(listing->entries.size(), 2u);
  // The server sent f first; d leads because it is a directory.
  EXPECT_EQ(listing->entries[0].name, "d");
  EXPECT_EQ(listing->entries[1].name, "f");
  EXPECT_EQ(to_json(*listing)["entries"][0]["path"], "/t/d");
}

// Names are data: one that would name another file once joined to its folder (or cut at a NUL
// by the server) is never listed, and the listing says how many were left out; a name that only
// looks odd stays, byte for byte.
TEST_F(BrowseWithFakeServer, ListingHidesNamesThatAreNotFileNames) {
  const std::string reversed = "\xE2\x80\xAEtxt.exe";  // U+202E, then "txt.exe"
  tree.nodes = {
      {"/t", {true, {"../x", "ok", "a/b", reversed, std::string("ok\0x", 4), "..", "."}}},
      {"/t/ok", {false, {}}},
  };
  auto listing = run_coro(list_directory(*client, "/t"));
  ASSERT_TRUE(listing) << listing.error().display();
  std::vector<std::string> names;
  for (const auto& e : listing->entries) names.push_back(e.name);
  // The odd name sorts after "ok" because its first byte, 0xE2, is greater than the letter o.
  EXPECT_EQ(names, (std::vector<std::string>{"ok", reversed}));
  EXPECT_EQ(listing->hidden_names, 3u);  // "../x", "a/b" and the NUL; never "." and ".."
  const auto json = to_json(*listing);
  EXPECT_EQ(json["hiddenNames"], 3);
  EXPECT_EQ(json["entries"][1]["path"], "/t/" + reversed);

  // A folder of ordinary names hides nothing.
  tree.nodes = {{"/t", {true, {"ok"}}}, {"/t/ok", {false, {}}}};
  // The count belongs to one listing: it is back at 0 on the same client, and the JSON still
  // carries it.
  auto plain = run_coro(list_directory(*client, "/t"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(to_json(*plain)["hiddenNames"], 0);
}

TEST(SftpNames, UsableNames) {
  for (std::string_view bad :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"),
        std::string_view("../x"), std::string_view("/"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(usable_name(bad)) << bad;
  }
  // Dots are refused only as the whole name "." or "..", and a backslash is an ordinary character
  // here, not a separator.
  for (std::string_view good : {"...", "..x", ".hidden", "a b", "\xE2\x80\xAEtxt.exe", "a\\b"}) {
    EXPECT_TRUE(usable_name(good)) << good;
  }
}

}  // namespace
}  // namespace bc::ssh::sftp
