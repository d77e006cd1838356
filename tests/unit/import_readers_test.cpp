// The import readers on text written by the tests: wildcard matching, the OpenSSH configuration
// reader (with an Include tree on disk), the MobaXterm session reader and the export-file reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "import/import.hpp"
#include "import/mobaxterm.hpp"
#include "import/ssh_config.hpp"
#include "import/text.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace bc::import;
using bc::db::connections::ForwardKind;
using bc::db::connections::PortForward;

namespace {

// Holds what one import produced. find compares names exactly, including case, so "web" and "WEB"
// are different entries; it returns nullptr when there is no match, and its pointer is valid only
// while this Read and its vector stay unchanged.
struct Read {
  std::vector<ImportCandidate> candidates;
  std::vector<std::string> warnings;
  const ImportCandidate* find(std::string_view name) const {
    for (const auto& c : candidates)
      if (c.name == name) return &c;
    return nullptr;
  }
};

// Runs both stages of the reader: parse turns text into blocks, then candidates resolves the
// blocks into one entry per alias. Both append to the same warnings, so those from parsing come
// first. Without a base, the text counts as pasted and its Include lines are skipped.
Read read_config(std::string_view text, const std::optional<fs::path>& base = std::nullopt,
                 const std::optional<fs::path>& home = fs::path("/home/u")) {
  Read r;
  std::vector<ssh_config::HostBlock> blocks;
  ssh_config::parse(text, base, home, 0, blocks, r.warnings);
  r.candidates = ssh_config::candidates(blocks, home, r.warnings);
  return r;
}

// Creates missing parent directories. The stream is a temporary, so the file is flushed and closed
// before the function returns and the reader can open it at once.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> names(const Read& r) {
  std::vector<std::string> out;
  for (const auto& c : r.candidates) out.push_back(c.name);
  return out;
}

}  // namespace

TEST(GlobMatch, Cases) {
  // `?` stands for one character, not one byte: it matches the two-byte "ö" in "höst". Case is
  // ignored for non-ASCII letters as well, and the pattern has to cover the whole text, so "*.lan"
  // does not match "lan".
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything", true},
      {"h?st", "höst", true},
      {"WEB-*", "web-01", true},
      {"web-*", "WEB-01", true},
      {"*.lan", "lan", false},
      {"web-?", "web-1", true},
      {"web-?", "web-10", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*", "a", true},
      {"a*", "a*b", false},
      {"ÄRGER", "ärger", true},
      {"**", "x", true},
      {"?", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

TEST(SplitHostPort, Cases) {
  using R = std::optional<std::pair<std::string, std::uint16_t>>;
  // A lone number is a port with an empty host. Otherwise the split is at the last colon, so
  // "a:b:443" gives host "a:b" and port 443, and brackets around an IPv6 address are removed.
  EXPECT_EQ(split_host_port("8080"), R({"", 8080}));
  EXPECT_EQ(split_host_port("localhost:80"), R({"localhost", 80}));
  EXPECT_EQ(split_host_port("[::1]:80"), R({"::1", 80}));
  EXPECT_EQ(split_host_port("+22"), R({"", 22}));
  EXPECT_EQ(split_host_port("a:b:443"), R({"a:b", 443}));
  // The refused forms include a port above 65535, trailing letters after the digits, and a
  // bracketed address with no colon and port behind it.
  for (const char* bad : {"", "host:", "[::1]80", "65536", "-1", "x:12a", "[::1]"})
    EXPECT_EQ(split_host_port(bad), std::nullopt) << bad;
}

TEST(ExpandHome, OnlyTildeSlash) {
  // Only a leading `~/` or `~\` is replaced. The rest of the path keeps its backslashes, and
  // "~bob/x" stays as it is because it means another user's home.
  const auto home = std::optional<fs::path>("/home/u");
  EXPECT_EQ(expand_home("~/.ssh/id", home), "/home/u/.ssh/id");
  EXPECT_EQ(expand_home("~\\keys\\id", home), "/home/u/keys\\id");
  EXPECT_EQ(expand_home("~", home), "~");
  EXPECT_EQ(expand_home("~bob/x", home), "~bob/x");
  EXPECT_EQ(expand_home("~/x", std::nullopt), "~/x");
}

TEST(SshConfigReader, SettingsFirstValueWinsAndPatterns) {
  const Read r = read_config(R"(# comment
User topuser
Host web db
    HostName %h-int
Host *
    User admin
Host web
    User root
    Port = 2200
Host web-* db2
    Port==70000
Host !web
    User nobody
Host bastion "two words"
  IdentityFile NONE
  ProxyJump none
Host jump
  IdentityFile ~/.ssh/id_ed25519
  ProxyJump u@Bastion:22,other
Host WEB
Host badport
  Port 2222x
)");
  // Aliases come from patterns without wildcards or negation, in order of first appearance. The
  // second `Host web` adds no second entry, and `Host !web` adds none at all.
  EXPECT_EQ(names(r), (std::vector<std::string>{"web", "db", "db2", "bastion", "two words", "jump", "WEB", "badport"}));
  const auto* web = r.find("web");
  ASSERT_TRUE(web);
  // `%h` is replaced by the alias being resolved, so one HostName line serves both web and db.
  EXPECT_EQ(web->host, "web-int");
  EXPECT_EQ(web->username, "topuser");  // settings before the first Host apply to every alias
  EXPECT_EQ(web->port, 2200);
  EXPECT_EQ(r.find("badport")->port, 22);  // "2222x" does not read
  EXPECT_EQ(r.find("db")->host, "db-int");
  // The second `=` is skipped as well, and 70000 comes through although it is above 65535: this
  // stage applies no port range.
  EXPECT_EQ(r.find("db2")->port, 70000);
  // The word none, in either case, means that the setting is absent and is not taken as a file or
  // host name.
  EXPECT_FALSE(r.find("bastion")->identity_file);
  EXPECT_FALSE(r.find("bastion")->proxy_jump);
  EXPECT_EQ(r.find("jump")->identity_file, "/home/u/.ssh/id_ed25519");
  EXPECT_EQ(r.find("jump")->proxy_jump, "u@Bastion:22,other");
  // WEB is its own alias, but Host web matches it without regard to case.
  EXPECT_EQ(r.find("WEB")->host, "WEB-int");
  EXPECT_TRUE(r.warnings.empty());
}

TEST(SshConfigReader, NegationAndBareLines) {
  // A negated pattern that matches rules out the whole Host line, even though `*` matches too;
  // that keeps bastion from jumping through itself. Host and Port lines without arguments are
  // ignored, and `!only` creates no alias.
  const Read r = read_config("Host * !bastion\n  ProxyJump bastion\nHost bastion app\nHost\nPort\nHost !only\n");
  EXPECT_EQ(names(r), (std::vector<std::string>{"bastion", "app"}));
  EXPECT_FALSE(r.find("bastion")->proxy_jump);
  EXPECT_EQ(r.find("app")->proxy_jump, "bastion");
}

TEST(SshConfigReader, ForwardsAndWarnings) {
  const Read r = read_config(R"(Host web
  LocalForward 8080 localhost:80
  LocalForward 127.0.0.1:8080 [::1]:80
  LocalForward 8080 localhost:80
  LocalForward 8080 /run/app.sock
  DynamicForward 1080 extra
  DynamicForward 1080
  RemoteForward "9000 db:5432"
Host *
  LocalForward 8080 localhost:80
Match host x
  User ignored
Match all
Match all
)");
  const auto* web = r.find("web");
  ASSERT_TRUE(web);
  // Nine forward lines leave four entries...
  ASSERT_EQ(web->port_forwards.size(), 4u);
  EXPECT_EQ(web->port_forwards[0], (PortForward{ForwardKind::Local, "", 8080, "localhost", 80}));
  EXPECT_EQ(web->port_forwards[1], (PortForward{ForwardKind::Local, "127.0.0.1", 8080, "::1", 80}));
  EXPECT_EQ(web->port_forwards[2], (PortForward{ForwardKind::Dynamic, "", 1080, "", 0}));
  EXPECT_EQ(web->port_forwards[3], (PortForward{ForwardKind::Remote, "", 9000, "db", 5432}));
  // The lines under Match are dropped up to the next Host, so `User ignored` does not reach web.
  EXPECT_EQ(web->username, std::nullopt);
  // Three Match lines give a single warning. It stands first, although the forwards come earlier
  // in the text, because the per-alias warnings are only added once parsing is done.
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"`Match` blocks are not imported",
                                                  "web: skipped unsupported forward \"8080 /run/app.sock\"",
                                                  "web: skipped unsupported forward \"1080 extra\""}));
}

TEST(SshConfigReader, HostileTextIsShownVisibly) {
  // The forward has no readable destination, so the warning has to quote both the alias and the
  // raw value, each with an escape character in it.
  const Read r = read_config("Host a\x1b[2Jb\n  LocalForward 1 \x1b]0;x\x07\n");
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].find('\x1b'), std::string::npos);
  // The expected text is the four visible characters `\x1b`, not the control character itself.
  EXPECT_NE(r.warnings[0].find("\\x1b"), std::string::npos);
}

TEST(SshConfigReader, PastedIncludesAreSkipped) {
  // No base directory is passed, so there is nothing to resolve the paths against. Unlike Match,
  // each Include line gets a warning of its own.
  const Read r = read_config("Include a\nInclude b\nHost x\n");
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{"`Include` directives were skipped", "`Include` directives were skipped"}));
}

TEST(SshConfigReader, IncludeTree) {
  bc::test::TempDir dir;
  const fs::path base = dir.path();
  write(base / "conf.d" / "10-web.conf", "Host web\n  HostName web.example\n");
  write(base / "conf.d" / "20-db.CONF", "Host db\n  User dbuser\n");
  write(base / "conf.d" / "notes.txt", "Host ignored-by-pattern\n");
  write(base / "elsewhere" / "linked.conf", "Host linked\n");
  fs::create_symlink(base / "elsewhere" / "linked.conf", base / "conf.d" / "30-link.conf");
  // This file includes itself, so without the check for files already being read it would recurse
  // until the depth limit.
  write(base / "self.conf", "Host self\nInclude self.conf\n");
  write(base / "top", "User top\nInclude conf.d/*.conf\nInclude missing.conf conf.d/none-*.conf\nInclude self.conf\n"
                      "Include ~/homefile\nInclude elsewhere/linked.conf\n");
  write(base / "home" / "homefile", "Host fromhome\n");

  ssh_config::ReadState state;
  // The test opens top itself and passes only its text, so it also has to record top as a file
  // being read.
  state.stack.push_back(fs::weakly_canonical(base / "top"));
  std::ifstream in(base / "top");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  Read r;
  std::vector<ssh_config::HostBlock> blocks;
  const std::optional<fs::path> home = base / "home";
  ssh_config::parse(text, base, home, 0, blocks, r.warnings, state);
  r.candidates = ssh_config::candidates(blocks, home, r.warnings);

  // The glob takes regular files only (not the link), sorted, case ignored; the link named
  // outright is read.
  EXPECT_EQ(names(r), (std::vector<std::string>{"web", "db", "self", "fromhome", "linked"}));
  EXPECT_EQ(r.find("web")->host, "web.example");
  // `User top` stands before the Include lines, so it is the first value seen and beats `User
  // dbuser` from the included file.
  EXPECT_EQ(r.find("db")->username, "top");
  // Only a file named outright is reported when missing. The pattern `conf.d/none-*.conf` matches
  // nothing and stays silent, and so does the link that the glob passes over.
  ASSERT_EQ(r.warnings.size(), 2u);
  EXPECT_EQ(r.warnings[0], "Could not read " + (base / "missing.conf").string() + ": No such file or directory");
  EXPECT_EQ(r.warnings[1], "Skipped `Include` of " + (base / "self.conf").string() + ": it is already being read");
}

TEST(SshConfigReader, NineLevelsThenStops) {
  bc::test::TempDir dir;
  const fs::path base = dir.path();
  // level0 (the given text) includes l1 ... each level n includes l(n+1); l8 holds two Include lines.
  for (int n = 1; n <= 9; ++n) {
    std::string text = "Host h" + std::to_string(n) + "\n";
    if (n < 8) text += "Include l" + std::to_string(n + 1) + "\n";
    // l9 does get written to disk, so its absence from the result comes from the depth limit and
    // not from a missing file.
    if (n == 8) text += "Include l9\nInclude l9\n";
    write(base / ("l" + std::to_string(n)), text);
  }
  // The given text is depth 0, so l8 at depth 8 is the last file read, which makes nine hosts.
  const Read r = read_config("Host h0\nInclude l1\n", base);
  EXPECT_EQ(r.candidates.size(), 9u);  // h0..h8; l9 is never read
  EXPECT_FALSE(r.find("h9"));
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{"`Include` nesting too deep; stopped", "`Include` nesting too deep; stopped"}));
}

TEST(SshConfigReader, ReadsOnlyRegularFilesWithinTheLimit) {
  bc::test::TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // reader that simply opened the path would hang this test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_text_file(fifo, 1024).error(), "not a regular file");
  EXPECT_EQ(read_text_file(dir.path(), 1024).error(), "not a regular file");
  write(dir.path() / "big", std::string(2000, 'x'));
  EXPECT_EQ(read_text_file(dir.path() / "big", 1024).error(), "larger than 1024 bytes");
  write(dir.path() / "bad", "Host a\xff\xfe\n");
  // Each invalid byte is replaced by U+FFFD, which takes three bytes, so the returned text can be
  // longer than the file.
  EXPECT_EQ(*read_text_file(dir.path() / "bad", 1024), "Host a\xEF\xBF\xBD\xEF\xBF\xBD\n");
}

TEST(SshConfigReader, IncludeFileCountIsCapped) {
  bc::test::TempDir dir;
  for (std::size_t i = 0; i < ssh_config::kMaxIncludedFiles + 5; ++i)
    write(dir.path() / "d" / ("f" + std::to_string(i) + ".conf"), "Host h" + std::to_string(i) + "\n");
  const Read r = read_config("Include d/*.conf\nInclude d/*.conf\n", dir.path());
  // Every file holds one distinct alias, so the number of candidates equals the number of files
  // read. The first Include already uses up the limit, and the second adds neither files nor
  // another warning.
  EXPECT_EQ(r.candidates.size(), ssh_config::kMaxIncludedFiles);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].find("file limit"), std::string::npos);
}

TEST(MobaXterm, Sessions) {
  // The sample starts with a byte order mark and uses CRLF line ends, neither of which may end up
  // in names or values. Fields after `#109#0` are separated by `%`: host, port, user, and much
  // later the key file.
  const std::string text =
      "\xEF\xBB\xBF[Bookmarks]\r\nSubRep=\r\nImgNum=42\r\nearly=#109#0%early.host%22%%\r\n"
      "[Bookmarks_1]\r\nSubRep=Servers\\Prod DC/Rack 1\r\nImgNum=41\r\n"
      " web 1 = #109#0%web.example%2222%alice%%%%%%%%%%%_ProfileDir_\\keys\\id.ppk%#MobaFont%10\r\n"
      "rdp=#91#4%win.example%3389\r\nvnc=#128#5%x\r\nempty=#109#0% %22\r\nnoparams=#109\r\n"
      "two=#109#0%two.example\r\nthree=#109#0%three.example%%  \r\nnoequals\r\n"
      "subrep =#109#0%sub.example%22\r\n"
      "[Other]\r\nhidden=#109#0%hidden.example%22\r\n[Bookmarks_2]\r\nbare=#109#0%bare.example%+23%bob\r\n";
  const auto p = mobaxterm::parse(text, fs::path("/home/u"));
  // Only the #109 entries in Bookmarks sections are kept. A blank host, an entry without fields, a
  // line without `=` and everything under [Other] disappear without a warning.
  ASSERT_EQ(p.candidates.size(), 6u);
  EXPECT_EQ(p.candidates[0].name, "early");
  EXPECT_TRUE(p.candidates[0].tags.empty());
  const auto& web = p.candidates[1];
  EXPECT_EQ(web.name, "web 1");
  EXPECT_EQ(web.host, "web.example");
  EXPECT_EQ(web.port, 2222);
  EXPECT_EQ(web.username, "alice");
  // The profile marker is replaced by the home directory, while the backslashes after it are left
  // alone.
  EXPECT_EQ(web.identity_file, "/home/u\\keys\\id.ppk");
  EXPECT_EQ(web.tags, (std::vector<std::string>{"servers", "prod-dc-rack-1"}));
  EXPECT_EQ(p.candidates[2].port, 22);
  EXPECT_EQ(p.candidates[2].username, std::nullopt);
  // An empty port field gives 22, just like the absent one in the entry before.
  EXPECT_EQ(p.candidates[3].port, 22);
  EXPECT_EQ(p.candidates[4].name, "subrep");  // "SubRep " with a blank is a session
  // [Bookmarks_2] has no SubRep line, so the folder tags of [Bookmarks_1] must not carry over into
  // it.
  EXPECT_EQ(p.candidates[5].tags, std::vector<std::string>{});
  EXPECT_EQ(p.candidates[5].port, 23);
  // The two counted sessions are the #91 and #128 entries.
  EXPECT_EQ(p.warnings, std::vector<std::string>{"Skipped 2 non-SSH session(s) (RDP, VNC, Telnet, \u2026)"});
  // Without a home directory the profile marker stays.
  const auto q = mobaxterm::parse("[Bookmarks]\nk=#109#0%h%22%u%%%%%%%%%%%_ProfileDir_\\id%\n", std::nullopt);
  EXPECT_EQ(q.candidates.at(0).identity_file, "_ProfileDir_\\id");
}

TEST(MobaXterm, FolderTags) {
  // Only the backslash separates folders. A slash inside a folder name becomes a hyphen, so "Prod
  // DC/Rack 1" stays one tag.
  EXPECT_EQ(mobaxterm::folder_tags("Servers\\Prod DC/Rack 1"), (std::vector<std::string>{"servers", "prod-dc-rack-1"}));
  // Empty path parts produce no tags.
  EXPECT_EQ(mobaxterm::folder_tags("\\\\\\"), std::vector<std::string>{});
  // A run of punctuation and blanks becomes a single hyphen, and those at either end are trimmed.
  EXPECT_EQ(mobaxterm::folder_tags("  A, B: c  "), std::vector<std::string>{"a-b-c"});
}

TEST(ExportFileReader, RefusesWhatIsNotAnExportFile) {
  // These cases fail on the shape of the document: a missing or repeated field, or a value of the
  // wrong type. The texts are compared exactly, so rewording an error in the reader means changing
  // it here.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"format":"x","version":1,"exportedAt":0})", "missing field `connections`"},
      {R"({"format":"x","format":"y","version":1,"exportedAt":0,"connections":[]})", "duplicate field `format`"},
      {R"({"format":"x","version":1,"exportedAt":0,"connections":[{"host":"h"}]})", "missing field `name`"},
      {R"({"format":"x","version":1,"exportedAt":0,"connections":[{"name":"n","host":"h","port":"22"}]})",
       "invalid type: string, expected i64"},
      {R"([1,2])", "invalid type: sequence, expected struct ExportFile"},
  };
  for (const auto& c : cases) {
    auto r = read_export_file(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(read_export_file(R"({"format":"x","version":1,"exportedAt":0,"connections":[]} trailing)"));
  // The nesting limit has to stop the parser early, since 100000 open brackets could otherwise
  // exhaust the stack of a recursive reader.
  EXPECT_EQ(read_export_file(std::string(100000, '[')).error(), "recursion limit exceeded");
}

TEST(ExportFileReader, DefaultsAndFormatCheck) {
  // A higher version number and the unknown field `extra` are both accepted, and an entry needs
  // only name and host.
  auto r = read_export_file(
      R"({"format":"brindlecrest-export","version":9,"exportedAt":1,"extra":true,
          "connections":[{"name":"n","host":"h"},{"name":"m","host":"k","port":2,"username":"u","tags":["a:b"],
          "notes":"x","jumpHost":"n","portForwards":[{"kind":"dynamic","bindHost":"","bindPort":1080,"destHost":"","destPort":0}]}]})");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->candidates.size(), 2u);
  EXPECT_EQ(r->candidates[0].port, 22);
  EXPECT_EQ(r->candidates[1].proxy_jump, "n");
  EXPECT_EQ(r->candidates[1].port_forwards.size(), 1u);
  // The shape is right here and only the format name differs, so read_source refuses it with a
  // message meant for display.
  auto other = read_source(ImportSource::Json, R"({"format":"other","version":1,"exportedAt":0,"connections":[]})",
                           std::nullopt, std::nullopt);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "Not a Brindlecrest export file");
}

TEST(SshConfigReader, HostileSizesStayBounded) {
  // A section for every alias with thousands of forwards, a pattern no host name can be, and more
  // wildcard sections than a configuration holds: the work per alias stays bounded and the
  // warnings stop at a fixed count.
  std::string text = "Host " + std::string(5000, 'x') + " *\n";
  // Each forward has its own port, so none can be dropped as a duplicate, and `/sock` makes each
  // one unsupported.
  for (int i = 0; i < 5000; ++i) text += "  LocalForward " + std::to_string(1000 + i) + " /sock\n";
  for (std::size_t i = 0; i < ssh_config::kMaxWildcardBlocks + 10; ++i) text += "Host w" + std::to_string(i) + "*\n";
  for (int i = 0; i < 300; ++i) text += "Host a" + std::to_string(i) + "\n";
  const Read r = read_config(text);
  // Only the a0 to a299 lines count: the overlong name is skipped and the w patterns are
  // wildcards, which name no host.
  EXPECT_EQ(r.candidates.size(), 300u);
  for (const auto& c : r.candidates) EXPECT_TRUE(c.port_forwards.empty());
  // Without a cap, 300 aliases with 5000 unsupported forwards each would give 1500000 warnings.
  EXPECT_LE(r.warnings.size(), 1003u);
  EXPECT_EQ(r.warnings.front(), "Host patterns longer than 1024 characters were skipped");
  EXPECT_EQ(r.warnings.back(), "Further warnings were left out");
  EXPECT_NE(std::find(r.warnings.begin(), r.warnings.end(), "Only the first 1000 wildcard sections were read"),
            r.warnings.end());
}
