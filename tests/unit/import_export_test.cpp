// Export rendering against golden files, byte for byte, and the rules that keep the OpenSSH form
// from being steered by stored values.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "import/export.hpp"
#include "import/import.hpp"

namespace fs = std::filesystem;
using namespace bc::import;
using bc::db::connections::Connection;
using bc::db::connections::ForwardKind;
using bc::db::connections::PortForward;
using bc::db::tags::Tag;

namespace {

// Golden files are read from this directory and, when BC_WRITE_GOLDEN is set, written back to it.
const fs::path kGolden = fs::path(BC_SOURCE_DIR) / "tests" / "golden" / "export";

// Binary mode keeps line endings as they are on disk, which a byte-for-byte comparison needs. A
// file that cannot be opened yields an empty string, so a missing golden file shows up as a text
// mismatch.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Connection conn(std::string id, std::string name, std::string host, std::int64_t port = 22) {
  Connection c;
  c.id = std::move(id);
  c.team_id = "team";
  c.name = std::move(name);
  c.host = std::move(host);
  c.port = port;
  return c;
}

// The stored records the golden files were written from, in list (name) order.
std::vector<Connection> sample_connections() {
  std::vector<Connection> out;
  auto bastion = conn("c1", "Bastion", "bastion.example");
  bastion.username = "ops";
  bastion.tag_ids = {"t1", "t2"};
  // This text is distinctive on purpose: JsonAndOpenSsh searches the rendered output for it to
  // prove that the credential id does not leak.
  bastion.credential_id = "cred-secret-id";
  out.push_back(bastion);
  auto db = conn("c2", "db (primary)", "db.internal", 2222);
  db.jump_host_id = "c1";
  db.notes = "line1\nline2";
  // The forwards cover an empty bind host, an IPv6 one and a "*" one. A dynamic forward has no
  // fixed destination, hence the empty host and port 0.
  db.port_forwards = {{ForwardKind::Local, "", 8080, "db", 5432},
                      {ForwardKind::Local, "::1", 8080, "localhost", 80},
                      {ForwardKind::Remote, "*", 9000, "10.0.0.1", 22},
                      {ForwardKind::Dynamic, "", 1080, "", 0}};
  out.push_back(db);
  auto web = conn("c3", "Web Server", "10.0.0.5");
  web.username = "deploy user";
  // No sample record has the id "gone", so this jump host cannot be resolved to an alias.
  web.jump_host_id = "gone";
  web.tag_ids = {"t3", "t2", "t1"};
  out.push_back(web);
  // The doubled blank matters: "Web Server" and "web  server" both reduce to the alias base
  // web-server, so the export has to tell them apart.
  auto web2 = conn("c4", "web  server", "web2.example");
  web2.username = "-oProxyCommand=touch /tmp/x";
  web2.tag_ids = {"unknown"};
  out.push_back(web2);
  // Written out raw, this host would end its own line and open a `Host *` section whose
  // ProxyCommand applies to every connection.
  auto evil = conn("c5", "Web-Server 2", "evil\nHost *\n  ProxyCommand sh");
  evil.username = "root";
  out.push_back(evil);
  auto tricky = conn("c6", "*tricky!? \x1b[31m", "host#frag");
  tricky.username = "a\"b";
  tricky.jump_host_id = "c5";
  out.push_back(tricky);
  return out;
}

std::vector<Tag> sample_tags() {
  return {Tag{"t1", "team", "env", "prod", std::nullopt}, Tag{"t2", "team", "", "Ops", std::nullopt},
          Tag{"t3", "team", "", "web", std::string("#ff0000")}};
}

// A fixed time keeps the JSON output identical on every run; EmptySelections shows this argument
// coming out as exportedAt.
constexpr std::int64_t kWhen = 1760000000000;

}  // namespace

TEST(ExportGolden, JsonAndOpenSsh) {
  const auto conns = sample_connections();
  const auto tags = sample_tags();
  for (auto [format, file] :
       {std::pair{ExportFormat::Json, "all.json"}, std::pair{ExportFormat::SshConfig, "all.ssh_config"}}) {
    const auto r = render(format, conns, tags, std::nullopt, kWhen);
    EXPECT_EQ(r.count, conns.size());
    // The temporary stream is closed at the end of this statement, so the new file is complete
    // before read_file opens it on the next line.
    if (std::getenv("BC_WRITE_GOLDEN")) std::ofstream(kGolden / file, std::ios::binary) << r.text;
    EXPECT_EQ(r.text, read_file(kGolden / file)) << file;
    // Nothing that identifies a record, a workspace or a credential is ever written.
    for (const char* never : {"cred-secret-id", "\"c1\"", "team", "credential"})
      EXPECT_EQ(r.text.find(never), std::string::npos) << file << " holds " << never;
  }
  // A selection keeps list order and still names jump hosts outside it.
  const auto some = render(ExportFormat::SshConfig, conns, tags, std::vector<std::string>{"c2", "nope"}, kWhen);
  // The id "nope" matches no record; it is passed over and not counted.
  EXPECT_EQ(some.count, 1u);
  EXPECT_EQ(some.text, read_file(kGolden / "selected.ssh_config"));
  if (std::getenv("BC_WRITE_GOLDEN")) std::ofstream(kGolden / "selected.ssh_config", std::ios::binary) << some.text;
}

TEST(ExportGolden, EmptySelections) {
  const auto conns = sample_connections();
  // Two ways to export nothing: no connections with no selection, and all connections with an
  // empty selection. nullopt selects everything while an empty list selects nothing, so the two
  // must not be confused.
  for (const auto& list : {std::vector<Connection>{}, conns}) {
    const std::optional<std::vector<std::string>> ids =
        list.empty() ? std::nullopt : std::optional<std::vector<std::string>>(std::vector<std::string>{});
    const auto json_form = render(ExportFormat::Json, list, {}, ids, 5);
    EXPECT_EQ(json_form.count, 0u);
    EXPECT_EQ(
        json_form.text,
        "{\n  \"format\": \"brindlecrest-export\",\n  \"version\": 1,\n  \"exportedAt\": 5,\n  \"connections\": []\n}");
    EXPECT_EQ(render(ExportFormat::SshConfig, list, {}, ids, 5).text,
              "# Exported from Brindlecrest. Credentials are not included.\n");
  }
}

TEST(ExportOpenSsh, ValuesNeverChangeTheFilesMeaning) {
  // nullopt in `written` means the value cannot be written at all. Quoting is enough for blanks,
  // `#`, a leading `-` or `=`, and the empty string, but control characters, a double quote,
  // U+2028 and invalid UTF-8 are refused.
  struct Case {
    const char* value;
    std::optional<std::string> written;
  } cases[] = {
      {"plain.example", "plain.example"},
      {"two words", "\"two words\""},
      {"-oProxyCommand=x", "\"-oProxyCommand=x\""},
      {"=x", "\"=x\""},
      {"a#b", "\"a#b\""},
      {"", "\"\""},
      {"tab\there", std::nullopt},
      {"new\nline", std::nullopt},
      {"quote\"d", std::nullopt},
      {"esc\x1b", std::nullopt},
      {"sep\u2028x", std::nullopt},
      {"bad\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(config_argument(c.value), c.written) << c.value;
}

TEST(ExportOpenSsh, AliasesAreSafe) {
  EXPECT_EQ(alias_base("Web Server"), "web-server");
  EXPECT_EQ(alias_base("  web \t server "), "web-server");
  EXPECT_EQ(alias_base("Web-Server 2"), "web-server-2");
  EXPECT_EQ(alias_base("Ärger Büro"), "ärger-büro");
  // When no usable character is left, the alias falls back to "host" so that it is never empty.
  EXPECT_EQ(alias_base("*!?\"#"), "host");
  // The leading dash goes too, so ssh cannot take the alias for an option on its command line.
  EXPECT_EQ(alias_base("-oProxyCommand=sh"), "oproxycommandsh");
  EXPECT_EQ(alias_base("a\x1b[31mb"), "a31mb");
}

TEST(ExportOpenSsh, AliasesNeverRepeat) {
  // Web Server and "web  server" share a base; the generated web-server-2 is then taken, so the
  // connection named Web-Server 2 moves on: a repeated Host alias would send ssh (and every
  // ProxyJump naming it) to the first of them.
  std::vector<Connection> list = {conn("a", "Web Server", "h1"), conn("b", "web  server", "h2"),
                                  conn("c", "Web-Server 2", "h3"), conn("d", "jumper", "h4")};
  // The jump host is stored as an id, so ProxyJump has to carry the alias that record ends up with
  // (web-server-2-2), not one worked out from its name alone.
  list[3].jump_host_id = "c";
  const auto text = render(ExportFormat::SshConfig, list, {}, std::nullopt, 0).text;
  EXPECT_NE(text.find("Host web-server\n    HostName h1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Host web-server-2\n    HostName h2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Host web-server-2-2\n    HostName h3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Host jumper\n    HostName h4\n    ProxyJump web-server-2-2\n"), std::string::npos) << text;
}

TEST(ExportFormatArg, Forms) {
  using json = nlohmann::ordered_json;
  // A format is accepted as a bare string or as an object with the format as its key and null as
  // its value. Any other payload, such as {"json":1}, gives nullopt, as does an unknown name.
  EXPECT_EQ(read_export_format(json("json")), ExportFormat::Json);
  EXPECT_EQ(read_export_format(json("ssh_config")), ExportFormat::SshConfig);
  EXPECT_EQ(read_export_format(json::parse(R"({"ssh_config":null})")), ExportFormat::SshConfig);
  EXPECT_EQ(read_export_format(json("yaml")), std::nullopt);
  EXPECT_EQ(read_export_format(json::parse(R"({"json":1})")), std::nullopt);
}
