// Import and export through the command table on a real database and vault: preview and apply
// from every source, key files made by ssh-keygen, jump-host links, the export round trip, and the
// OpenSSH reader held against `ssh -G` itself.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "import/import.hpp"
#include "import/ssh_config.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using bc::test::json;

namespace {

// Drives import and export through the commands on a real database with an unlocked vault, then
// compares the ssh config reader with the ssh program. An import takes two calls: preview_import
// turns a file or text into candidates, and apply_import stores them, possibly after the test has
// edited them. The fixture points HOME at a temporary folder, so "~" and the default config path
// resolve there. Its helpers record unexpected errors, while tests of refusals use the raw call.
// The final test generates a config and checks each candidate against what ssh -G prints.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Binary mode keeps line endings as they are stored, which matters when exports are compared as
// text.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Collects what the command prints on standard output. The exit status is dropped, so a command
// that fails silently gives an empty string, and the caller has to check for that.
std::string run_output(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

class Import : public bc::test::AppTest {
protected:
  void SetUp() override {
    unlock();
    // The home directory the commands see.
    ::setenv("HOME", home.path().c_str(), 1);
  }

  // Records an unexpected refusal as a non-fatal failure and returns null JSON, so the test
  // carries on to its own checks. A test that expects a refusal has to use call instead.
  json preview(const std::string& source, json extra = json::object()) {
    extra["source"] = source;
    auto r = call("preview_import", extra);
    EXPECT_TRUE(r) << error_text(r);
    return r ? *r : json();
  }

  json apply(json request) {
    auto r = call("apply_import", {{"request", std::move(request)}});
    EXPECT_TRUE(r) << error_text(r);
    return r ? *r : json();
  }

  // Makes a key pair in the temporary home's .ssh folder and returns the private key's path. An
  // empty pass leaves the key unencrypted. Both arguments are placed in a single-quoted shell
  // command, so they must not contain a single quote.
  std::string keygen(const std::string& name, const std::string& pass) {
    const fs::path key = home.path() / ".ssh" / name;
    fs::create_directories(key.parent_path());
    const std::string cmd = "ssh-keygen -q -t ed25519 -N '" + pass + "' -C k -f '" + key.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return key.string();
  }

  json connections() {
    auto r = call("list_connections", {});
    EXPECT_TRUE(r) << error_text(r);
    return r ? *r : json::array();
  }

  // Fetches the list anew on each call, so it shows the current links and tags; an unknown name
  // gives null JSON.
  json by_name(const std::string& name) {
    for (const auto& c : connections())
      if (c["name"] == name) return c;
    return json();
  }

  bc::test::TempDir home;
  // Kept apart from home, so a path resolved against the wrong folder does not find its file by
  // accident.
  bc::test::TempDir files;
};

TEST_F(Import, PreviewRefusalsAndPaths) {
  EXPECT_EQ(error_text(call("preview_import", {{"source", "ssh_config"}})), "No file selected");
  EXPECT_EQ(error_text(call("preview_import", {{"source", "ssh_config"}, {"path", files.file("nope")}})),
            "Could not read " + files.file("nope") + ": No such file or directory");
  EXPECT_EQ(error_text(call("preview_import", {{"source", "mobaxterm"}, {"path", files.path().string()}})),
            "Could not read " + files.path().string() + ": not a regular file");
  EXPECT_NE(error_text(call("preview_import", {{"source", "yaml"}, {"content", ""}})).find("invalid args"),
            std::string::npos);
  // An empty object is valid JSON, so this refusal comes from the missing member and not from the
  // parser.
  EXPECT_EQ(error_text(call("preview_import", {{"source", "json"}, {"content", "{}"}})),
            "Not a Brindlecrest export file: missing field `format`");

  // Content with a path: the file is not read, Include lines resolve against its folder.
  write(files.path() / "inc.conf", "Host included\n");
  // absent.conf is never written, so the preview can succeed only by using the given content,
  // while the path still supplies the folder for Include.
  const json p =
      preview("ssh_config", {{"path", files.file("absent.conf")}, {"content", "Include inc.conf\nHost a\n"}});
  EXPECT_EQ(p["path"], files.file("absent.conf"));
  ASSERT_EQ(p["candidates"].size(), 2u);
  EXPECT_EQ(p["candidates"][0]["name"], "included");
  // Compares the whole object, so fields the config does not set must still be present as null,
  // empty or a default: the port becomes 22 and the host falls back to the alias.
  EXPECT_EQ(p["candidates"][0],
            json::parse(R"({"name":"included","host":"included","port":22,"username":null,"tags":[],"identityFile":null,
                            "proxyJump":null,"notes":"","portForwards":[],"duplicateOf":null})"));
}

// Host and user match regardless of case, so srv.example with root finds both stored connections.
// b-second is created first but comes last by name, and is the one reported. Host y has no user
// and therefore matches neither.
TEST_F(Import, DuplicatesNameTheLastMatchInNameOrder) {
  for (const char* name : {"b-second", "a-first"})
    ASSERT_TRUE(
        call("create_connection", {{"input", {{"name", name}, {"host", "Srv.Example"}, {"username", "Root"}}}}));
  const std::string last = by_name("b-second")["id"];
  const json p = preview("ssh_config",
                         {{"content", "Host x\n HostName srv.example\n User root\nHost y\n HostName srv.example\n"}});
  EXPECT_EQ(p["candidates"][0]["duplicateOf"], last);
  EXPECT_TRUE(p["candidates"][1]["duplicateOf"].is_null());
}

TEST_F(Import, ApplyWithKeysTagsAndJumpHosts) {
  const std::string shared = keygen("id_shared", "");
  const std::string locked = keygen("id_locked", "secret-pass");
  // A key already stored in the workspace is reused, not stored again.
  const std::string stored = keygen("id_stored", "");
  ASSERT_TRUE(call("create_credential",
                   {{"input", {{"name", "mine"}, {"credType", "KEY"}, {"privateKey", read_file(stored)}}}}));
  // Readable but not a key, so it takes a different route from the missing file further down: the
  // warning comes from inspecting the content, not from reading it.
  write(home.path() / "notakey", "hello");
  ASSERT_TRUE(call("create_connection", {{"input", {{"name", "Existing"}, {"host", "gate.example"}}}}));

  // Each block sets up one situation. bastion and app share a key file; app lists two hops, the
  // first with a user, a port and different case; locked names its jump host by address; stored
  // names itself; broken points at a file that is no key. missing has an unreadable key and a port
  // out of range, which the preview lets through and apply refuses.
  const std::string config = "Host bastion\n  HostName bastion.example\n  IdentityFile ~/.ssh/id_shared\n"
                             "Host app\n  ProxyJump admin@Bastion:2222,second\n  IdentityFile ~/.ssh/id_shared\n"
                             "Host locked\n  IdentityFile ~/.ssh/id_locked\n  ProxyJump gate.example\n"
                             "Host stored\n  IdentityFile ~/.ssh/id_stored\n  ProxyJump stored\n"
                             "Host broken\n  IdentityFile ~/notakey\n"
                             "Host missing\n  IdentityFile ~/.ssh/none\n  Port 70000\n";
  json p = preview("ssh_config", {{"content", config}});
  ASSERT_EQ(p["candidates"].size(), 6u);
  // A bad tag costs only itself: the space, the second colon and the empty key before the colon
  // each produce a warning, and bastion is still created with its valid tag.
  p["candidates"][0]["tags"] = {"Env:Prod", "bad tag", "a:b:c", ":x"};
  p["candidates"][1]["tags"] = {"env:prod"};
  const json r = apply({{"candidates", p["candidates"]}, {"extraTags", {"source:ssh"}}, {"importIdentityFiles", true}});

  EXPECT_EQ(r["created"], 5);
  EXPECT_EQ(r["credentialsCreated"], 2);  // the shared key once, the locked one; the stored one reused
  const std::vector<std::string> warnings = r["warnings"];
  // The order matters. Warnings follow the candidates one by one, but the jump host warning for
  // "stored" comes after those for "missing", because links are resolved once the connections
  // exist and a host may name one that appears later.
  const std::vector<std::string> expected = {
      "Skipped invalid tag \"bad tag\"",
      "Skipped invalid tag \"a:b:c\"",
      "Skipped invalid tag \":x\"",
      "Key \"id_locked\" is passphrase-protected; add its passphrase under Credentials",
      "Could not read key " + (home.path() / ".ssh" / "none").string() + ": No such file or directory",
      "Skipped \"missing\": Port must be between 1 and 65535",
      "Jump host \"stored\" for \"stored\" was not found",
  };
  // One more than listed: the warning about notakey carries the key inspector's wording, which is
  // not fixed here.
  ASSERT_EQ(warnings.size(), expected.size() + 1) << json(warnings).dump(1);
  // j advances only for compared entries, so the skipped warning may stand anywhere without
  // shifting the others.
  for (std::size_t i = 0, j = 0; i < warnings.size(); ++i) {
    if (warnings[i].starts_with((home.path() / "notakey").string() + ": ")) continue;  // inspect's own text
    EXPECT_EQ(warnings[i], expected[j++]);
  }

  // One credential for the shared key file, used by both connections.
  const json bastion = by_name("bastion"), app = by_name("app"), lockedc = by_name("locked"),
             storedc = by_name("stored");
  EXPECT_FALSE(bastion["credentialId"].is_null());
  EXPECT_EQ(bastion["credentialId"], app["credentialId"]);
  // Three in total: "mine" from before the import, the shared key stored once, and the locked key.
  EXPECT_EQ(count("SELECT COUNT(*) FROM credentials WHERE is_deleted = 0"), 3);
  EXPECT_EQ(storedc["credentialId"], text("SELECT id FROM credentials WHERE name = 'mine'"));
  EXPECT_TRUE(by_name("broken")["credentialId"].is_null());
  // Jump hosts: the first hop by name among this run's connections, else by host among the rest.
  EXPECT_EQ(app["jumpHostId"], bastion["id"]);
  EXPECT_EQ(lockedc["jumpHostId"], by_name("Existing")["id"]);
  EXPECT_TRUE(storedc["jumpHostId"].is_null());
  // Env:Prod and env:prod are one tag; the extra tag is on every connection.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE is_deleted = 0"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM connection_tags ct JOIN tags t ON t.id = ct.tag_id WHERE t.key = 'source' "
                  "AND ct.is_deleted = 0"),
            5);
  EXPECT_EQ(bastion["tagIds"].size(), 2u);
  EXPECT_EQ(app["tagIds"].size(), 2u);
  // The changes were signed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog_outbox"), 0);
  // "Existing" was logged when it was created, so the five imported connections together with it
  // exceed 5. The exact number is left open.
  EXPECT_GT(count("SELECT COUNT(*) FROM operations_log WHERE target_table = 'connections'"), 5);
}

// Without importIdentityFiles the key path is not even opened: the file does not exist, yet there
// is no warning.
TEST_F(Import, IdentityFilesIgnoredWhenNotAsked) {
  const json p = preview("ssh_config", {{"content", "Host a\n IdentityFile ~/.ssh/none\n"}});
  const json r = apply({{"candidates", p["candidates"]}});
  EXPECT_EQ(r, json::parse(R"({"created":1,"credentialsCreated":0,"warnings":[]})"));
  EXPECT_EQ(apply({{"candidates", json::array()}}),
            json::parse(R"({"created":0,"credentialsCreated":0,"warnings":[]})"));
  // Apply has no default port. The 22 seen elsewhere is filled in by the preview, so a hand-built
  // candidate has to bring its own.
  EXPECT_NE(error_text(call("apply_import", {{"request", {{"candidates", {{{"name", "x"}, {"host", "h"}}}}}}}))
                .find("missing field `port`"),
            std::string::npos);
}

// Apply writes in few transactions, yet every candidate still stands on its own: one the database
// refuses halfway (its row written, its tag link refused) leaves nothing of itself behind, and an
// import that ends with an error keeps, and signs, everything it created before the error, across
// the points where apply commits.
TEST_F(Import, FailuresLeaveWhatTheyShould) {
  // Fires when the link is inserted, after the connection row and the tag have been written. ABORT
  // undoes just the failing statement and leaves the transaction open, so removing the half-made
  // connection is up to apply.
  exec("CREATE TRIGGER refuse_link BEFORE INSERT ON connection_tags "
       "WHEN (SELECT value FROM tags WHERE id = NEW.tag_id) = 'nolink' BEGIN SELECT RAISE(ABORT, 'link refused'); END");
  // Refuses the tag itself. Unlike a refused link, which skips one candidate, this ends the whole
  // import with an error.
  exec("CREATE TRIGGER refuse_tag BEFORE INSERT ON tags WHEN NEW.value = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'tag refused'); END");
  // Builds the smallest candidate used here: name, host and port, plus tags that are empty unless
  // given.
  auto candidate = [](const std::string& name, json tags = json::array()) {
    return json{{"name", name}, {"host", name + ".example"}, {"port", 22}, {"tags", std::move(tags)}};
  };

  const json r = apply({{"candidates", {candidate("a"), candidate("b", {"nolink"}), candidate("c")}}});
  EXPECT_EQ(r["created"], 2);
  ASSERT_EQ(r["warnings"].size(), 1u);
  EXPECT_EQ(r["warnings"][0], "Skipped \"b\": database error: link refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections WHERE name = 'b'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE value = 'nolink'"), 1);  // created on its own, as it was
  EXPECT_EQ(by_name("c")["tagIds"].size(), 0u);

  json many = json::array();
  for (int i = 0; i < 2500; ++i) many.push_back(candidate("h" + std::to_string(i)));
  many[2400]["tags"] = {"boom"};
  const auto failed = call("apply_import", {{"request", {{"candidates", many}}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_text(failed), "database error: tag refused");
  // The failing candidate is h2400, so h0 to h2399 remain, which is 2400 rows. The candidates
  // after it are not attempted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections WHERE is_deleted = 0 AND name LIKE 'h%'"), 2400);
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections WHERE name = 'h2400'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog_outbox"), 0);
  // Two from the first import, a and c, plus 2400 from the second. The undone inserts of b and
  // h2400 must not appear in the log.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations_log WHERE target_table = 'connections' AND action = 'INSERT'"),
            2402);
}

// The candidate list is empty, so the refusal shows that the right is checked before there is
// anything to write.
TEST_F(Import, ApplyIntoATeamNeedsTheWriteRight) {
  const std::string team = add_team("READER");
  EXPECT_EQ(error_text(call("apply_import", {{"request", {{"teamId", team}, {"candidates", json::array()}}}})),
            "You're a Reader in this team, so you can't change it");
}

TEST_F(Import, MobaXtermFileWithBomCrlfAndFolders) {
  // Starts with a UTF-8 byte order mark and uses CRLF line ends, so a reader that kept either
  // would miss the first section header or carry a stray character into its values.
  const std::string text =
      "\xEF\xBB\xBF[Bookmarks]\r\nSubRep=\r\nImgNum=42\r\n[Bookmarks_1]\r\nSubRep=Prod\\Web Tier\r\nImgNum=41\r\n"
      "web1=#109#0%web1.example%22%deploy%%\r\nrdp=#91#4%win%3389\r\n[Bookmarks_2]\r\nSubRep=Prod\\DB\\Main Site\r\n"
      "db=#109#0%db.example%2200%%\r\ntelnet=#98#1%old%23\r\n";
  write(files.path() / "s.mxtsessions", text);
  const json p = preview("mobaxterm", {{"path", files.file("s.mxtsessions")}});
  ASSERT_EQ(p["candidates"].size(), 2u);
  // The folder path is split at backslashes and each level becomes a tag, in lower case and with
  // spaces turned into hyphens: Prod\Web Tier gives prod and web-tier.
  EXPECT_EQ(p["candidates"][0]["tags"], json({"prod", "web-tier"}));
  EXPECT_EQ(p["candidates"][1]["tags"], json({"prod", "db", "main-site"}));
  EXPECT_EQ(p["candidates"][1]["port"], 2200);
  EXPECT_EQ(p["warnings"], json({"Skipped 2 non-SSH session(s) (RDP, VNC, Telnet, \u2026)"}));
  const json r = apply({{"candidates", p["candidates"]}});
  EXPECT_EQ(r["created"], 2);
  // The two sessions carry five tags between them, but prod is shared, which leaves four.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE is_deleted = 0"), 4);
}

// Exports, deletes the connections, imports the file and exports again. Equal text means that what
// the export writes also survives the import, including the jump host link, which cannot rely on
// the old ids because the connections are new.
TEST_F(Import, ExportImportExportGivesTheSameText) {
  // A small workspace: jump host, forwards, notes, tags of both kinds.
  auto made =
      call("create_connection", {{"input", {{"name", "Bastion"}, {"host", "bastion.example"}, {"username", "ops"}}}});
  ASSERT_TRUE(made) << error_text(made);
  auto tag = call("create_tag", {{"input", {{"key", "env"}, {"value", "prod"}}}});
  auto plain = call("create_tag", {{"input", {{"key", ""}, {"value", "Web"}}}});
  ASSERT_TRUE(tag && plain);
  ASSERT_TRUE(call(
      "create_connection",
      {{"input",
        {{"name", "App server"},
         {"host", "app.example"},
         {"port", 2222},
         {"notes", "first line\nsecond"},
         {"jumpHostId", (*made)["id"]},
         {"tagIds", {(*tag)["id"], (*plain)["id"]}},
         {"portForwards",
          {{{"kind", "local"}, {"bindHost", ""}, {"bindPort", 8080}, {"destHost", "db"}, {"destPort", 5432}},
           {{"kind", "dynamic"}, {"bindHost", "::1"}, {"bindPort", 1080}, {"destHost", ""}, {"destPort", 0}}}}}}}));
  const fs::path out = files.path() / "export.json";
  auto written = call("write_export", {{"format", "json"}, {"path", out.string()}});
  ASSERT_TRUE(written) << error_text(written);
  EXPECT_EQ(*written, 2);
  const std::string first = read_file(out);
  // The format is given here as an object with a null member and at the end of the test as a plain
  // string; both spellings have to select the same export.
  const std::string first_ssh = *call("render_export", {{"format", {{"ssh_config", nullptr}}}});

  // Into a fresh store: every connection deleted, then imported from the file.
  std::vector<std::string> ids;
  for (const auto& c : connections()) ids.push_back(c["id"]);
  ASSERT_TRUE(call("delete_connections", {{"ids", ids}}));
  const json p = preview("json", {{"path", out.string()}});
  EXPECT_TRUE(p["warnings"].empty());
  const json r = apply({{"candidates", p["candidates"]}});
  EXPECT_EQ(r, json::parse(R"({"created":2,"credentialsCreated":0,"warnings":[]})"));

  const std::string again = *call("render_export", {{"format", "json"}});
  // The export time differs between the two runs, so it is replaced by a fixed text in both before
  // they are compared.
  const std::regex when("\"exportedAt\": [0-9]+");
  EXPECT_EQ(std::regex_replace(again, when, "T"), std::regex_replace(first, when, "T"));
  EXPECT_EQ(*call("render_export", {{"format", "ssh_config"}}), first_ssh);
  EXPECT_EQ(first.back(), '}');
}

TEST_F(Import, WriteExportSelectsAndReportsIoErrors) {
  ASSERT_TRUE(call("create_connection", {{"input", {{"name", "one"}, {"host", "h1"}}}}));
  ASSERT_TRUE(call("create_connection", {{"input", {{"name", "two"}, {"host", "h2"}}}}));
  const std::string id = by_name("two")["id"];
  // An id that matches no connection is passed over without an error, and the returned number
  // counts what was written: 1 of the 2 ids.
  auto n = call("write_export", {{"format", "ssh_config"}, {"path", files.file("x")}, {"ids", {id, "unknown"}}});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(read_file(files.file("x")),
            "# Exported from Brindlecrest. Credentials are not included.\n\nHost two\n    HostName h2\n");
  EXPECT_EQ(error_text(call("write_export", {{"format", "json"}, {"path", files.file("no/such/dir/x")}})),
            "io error: No such file or directory");
  EXPECT_NE(error_text(call("write_export", {{"format", "yaml"}, {"path", files.file("y")}})).find("invalid args"),
            std::string::npos);
}

// The answer is null until the file exists, so the command looks at the disk on each call instead
// of just composing a path.
TEST_F(Import, DefaultConfigPath) {
  EXPECT_EQ(*call("default_ssh_config_path"), nullptr);
  write(home.path() / ".ssh" / "config", "Host x\n");
  EXPECT_EQ(*call("default_ssh_config_path"), (home.path() / ".ssh" / "config").string());
}

// ---- the reader against ssh itself ------------------------------------------------------------

struct SshView {
  std::string hostname, port, user, identity, proxyjump;
  // A multiset, because the order in which forwards are listed is not compared, while a forward
  // that occurs twice has to occur twice on both sides.
  std::multiset<std::string> forwards;
};

// ssh -G prints the hosts of forwards in brackets, so ours are written the same way before
// comparing.
std::string bracket(const std::string& host) { return "[" + host + "]"; }

TEST(SshConfigAgainstSsh, EveryHostReadsAsSshReadsIt) {
  bc::test::TempDir dir;
  // The fixed seed makes a failure repeatable: the same build generates the same config on each
  // run.
  std::mt19937 rng(20261218);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::vector<std::string> aliases;
  // Multiples of 3 give db0, db3 and so on, the others web-1, web-2. The pattern "db?" further
  // down therefore matches db0, db3, db6 and db9 but not db12, while "web-*" matches every web
  // name.
  for (int i = 0; i < 40; ++i) aliases.push_back((i % 3 ? "web-" : "db") + std::to_string(i));
  std::string text = "# generated\n";
  // Stands before the first Host line, so it applies to all hosts, and as ssh keeps the first
  // value it finds, it beats a User line in a later block.
  if (pick(2)) text += "User top" + std::to_string(pick(9)) + "\n";
  for (int b = 0; b < 30; ++b) {
    std::string patterns;
    const int n = 1 + pick(3);
    for (int k = 0; k < n; ++k) {
      // Six in ten patterns are plain aliases, two are wildcards and two are negations. A negation
      // alone never makes a block match, so some blocks may apply to no host.
      const int kind = pick(10);
      if (kind < 6)
        patterns += " " + aliases[pick(40)];
      else if (kind < 8)
        patterns += std::string(" ") + (pick(2) ? "web-*" : "db?");
      else
        patterns += " !" + aliases[pick(40)];
    }
    // Keywords ignore case and may be followed by "=", so both spellings have to read alike.
    // patterns already begins with a space.
    text += (pick(2) ? "Host" : "host =") + patterns + "\n";
    const int options = pick(6);
    // The same option may come up again within a block or in another one that matches. For Port or
    // User the first value counts, whereas forwards add up.
    for (int o = 0; o < options; ++o) {
      switch (pick(8)) {
        case 0:
          text += "  HostName " + std::string(pick(2) ? "%h.example" : "h" + std::to_string(pick(50)) + ".lan") + "\n";
          break;
        case 1: text += "  Port " + std::to_string(1000 + pick(9000)) + "\n"; break;
        case 2: text += "  User u" + std::to_string(pick(20)) + "\n"; break;
        case 3: text += "  IdentityFile ~/.ssh/key" + std::to_string(pick(5)) + "\n"; break;
        case 4: text += "  ProxyJump " + aliases[pick(40)] + "\n"; break;
        case 5:
          text += "  LocalForward " + std::to_string(8000 + pick(50)) + " dest" + std::to_string(pick(5)) + ":" +
                  std::to_string(80 + pick(3)) + "\n";
          break;
        case 6: text += "  DynamicForward 127.0.0.1:" + std::to_string(1080 + pick(5)) + "\n"; break;
        default:
          text +=
              "  RemoteForward " + std::to_string(9000 + pick(5)) + " localhost:" + std::to_string(22 + pick(2)) + "\n";
          break;
      }
    }
  }
  const fs::path file = dir.path() / "config";
  write(file, text);

  // Taken from the password database, because that is where ssh finds the home directory, and the
  // Import fixture has changed HOME in this process.
  const std::optional<fs::path> home = fs::path(::getpwuid(::getuid())->pw_dir);
  std::vector<bc::import::ssh_config::HostBlock> blocks;
  std::vector<std::string> warnings;
  bc::import::ssh_config::parse(text, dir.path(), home, 0, blocks, warnings);
  const auto candidates = bc::import::ssh_config::candidates(blocks, home, warnings);
  // Guards against an empty pass: with no candidates the loop below would compare nothing.
  ASSERT_GT(candidates.size(), 10u) << text;
  EXPECT_TRUE(warnings.empty());

  for (const auto& c : candidates) {
    const std::string out = run_output("ssh -G -F '" + file.string() + "' '" + c.name + "' 2>/dev/null");
    ASSERT_FALSE(out.empty()) << c.name;
    SshView v;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      const auto sp = line.find(' ');
      // Each line is a keyword, a space and a value. For a line without a space the whole line
      // becomes the key and the value stays empty.
      const std::string key = line.substr(0, sp), value = sp == std::string::npos ? "" : line.substr(sp + 1);
      // ssh lists every identity file that applies, but a candidate holds one, so only the first
      // is kept.
      if (key == "hostname")
        v.hostname = value;
      else if (key == "port")
        v.port = value;
      else if (key == "user")
        v.user = value;
      else if (key == "identityfile" && v.identity.empty())
        v.identity = value;
      else if (key == "proxyjump")
        v.proxyjump = value;
      else if (key == "localforward" || key == "remoteforward" || key == "dynamicforward")
        v.forwards.insert(key + " " + value);
    }
    SCOPED_TRACE(c.name + "\n" + text);
    EXPECT_EQ(c.host, v.hostname);
    EXPECT_EQ(std::to_string(c.port), v.port);
    // Without a User line ssh prints the caller's login name while the candidate leaves the field
    // unset, so there is something to compare only when it is set. The identity file below is
    // treated alike, since ssh then lists its default keys.
    if (c.username) {
      EXPECT_EQ(*c.username, v.user);
    }
    if (c.identity_file) {
      EXPECT_EQ(*c.identity_file, bc::import::expand_home(v.identity, home));
    }
    EXPECT_EQ(c.proxy_jump.value_or(""), v.proxyjump);
    std::multiset<std::string> ours;
    for (const auto& f : c.port_forwards) {
      const std::string bind =
          f.bind_host.empty() ? std::to_string(f.bind_port) : bracket(f.bind_host) + ":" + std::to_string(f.bind_port);
      switch (f.kind) {
        case bc::db::connections::ForwardKind::Local:
          ours.insert("localforward " + bind + " " + bracket(f.dest_host) + ":" + std::to_string(f.dest_port));
          break;
        case bc::db::connections::ForwardKind::Remote:
          ours.insert("remoteforward " + bind + " " + bracket(f.dest_host) + ":" + std::to_string(f.dest_port));
          break;
        case bc::db::connections::ForwardKind::Dynamic: ours.insert("dynamicforward " + bind); break;
      }
    }
    EXPECT_EQ(ours, v.forwards);
  }
}

}  // namespace
