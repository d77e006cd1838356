// The system ssh hand-off and the known-host commands through the command table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "db/connections.hpp"
#include "db/credentials.hpp"
#include "ssh/session/external.hpp"
#include "support/app_fixture.hpp"
#include "support/sshd_fixture.hpp"

using namespace bc;
using namespace bc::test;
using namespace std::chrono_literals;

namespace {

// Checks how saved connections become ssh argument lists, and how certificate authorities and host
// keys are stored, listed and deleted. Rows are made through `create_connection`, through commands
// or by direct SQL, then read back through `call`, `build_args` or a count query. The fixture
// unlocks the app before each test, and its two helpers turn a connection into an id and an id
// into command text. The terminal test also changes process-wide environment variables, so its
// order of setting and restoring them matters.
class External : public AppTest {
protected:
  void SetUp() override { unlock(); }

  // Returns the new row's id. A failed insert is reported without stopping the test and yields an
  // empty id, so later checks in the same test may fail as a consequence.
  std::string conn(const std::string& name, const std::string& host, std::int64_t port, std::optional<std::string> user,
                   std::optional<std::string> jump = std::nullopt,
                   std::vector<db::connections::PortForward> forwards = {}) {
    db::connections::ConnectionInput in;
    in.name = name;
    in.host = host;
    in.port = static_cast<std::uint64_t>(port);
    in.username = std::move(user);
    in.jump_host_id = std::move(jump);
    // An empty list leaves `port_forwards` unset instead of storing an empty list.
    if (!forwards.empty()) in.port_forwards = std::move(forwards);
    auto c = db::connections::create_connection(db.pool, in);
    EXPECT_TRUE(c) << c.error().display();
    return c ? c->id : "";
  }
  // Gives the error text in place of the command when the call fails, so one string comparison can
  // check either a command line or a refusal.
  std::string command(const std::string& id) {
    auto r = call("system_ssh_command", {{"connectionId", id}});
    return r ? r->get<std::string>() : r.error().display();
  }
};

using db::connections::ForwardKind;
using db::connections::PortForward;

TEST_F(External, CommandLinesOfTargetsJumpsAndForwards) {
  // Port 22 adds no `-p` for the target; 2222 in the next check does.
  EXPECT_EQ(command(conn("s", "server", 22, "alice")), "ssh -l alice server");
  EXPECT_EQ(command(conn("s2", "server", 2222, "alice")), "ssh -p 2222 -l alice server");

  auto outer = conn("outer", "outer", 22, "jumpuser");
  auto inner = conn("inner", "inner", 2200, std::nullopt, outer);
  // The target points at inner, which points at outer, yet `-J` lists the hop nearest the user
  // first: outer, then inner. Hops carry their port even when it is 22, and a hop without a
  // username gets no `@` part.
  EXPECT_EQ(command(conn("t", "target", 22, std::nullopt, inner)), "ssh -J jumpuser@outer:22,inner:2200 target");

  // An empty bind address leaves just the port, as in `8080:db:5432`, while `*` is kept as a
  // prefix. The dynamic forward has no destination, so its empty host and port 0 don't appear in
  // the output.
  std::vector<PortForward> fw = {{ForwardKind::Local, "", 8080, "db", 5432},
                                 {ForwardKind::Local, "*", 8081, "db", 5432},
                                 {ForwardKind::Dynamic, "", 1080, "", 0},
                                 {ForwardKind::Remote, "", 9000, "localhost", 3000}};
  // "*" would be expanded by a shell: the copied text quotes it.
  EXPECT_EQ(command(conn("f", "h", 22, std::nullopt, std::nullopt, fw)),
            "ssh -L 8080:db:5432 -L '*:8081:db:5432' -D 1080 -R 9000:localhost:3000 h");

  // Characters a shell would read are quoted in the copied text, and only there.
  auto dollar = conn("d", "h", 22, "dom\\user$1");
  EXPECT_EQ(command(dollar), "ssh -l 'dom\\user$1' h");
  auto args = ssh::external::build_args(db.pool, dollar);
  ASSERT_TRUE(args);
  // The list doesn't include the program name, and port 22 adds nothing, so index 0 is `-l` and
  // index 1 the username, without shell quotes.
  EXPECT_EQ(args->at(1), "dom\\user$1");
}

TEST_F(External, Ipv6HostsAreBareAsTargetAndBracketedInsideOptions) {
  auto jump = conn("j", "fe80::1%eth0", 22, std::nullopt);
  // The stored host is replaced by one that already has brackets. The hop must still come out with
  // a single pair, as `[2001:db8::5]:22`.
  exec("UPDATE connections SET host = '[2001:db8::5]' WHERE id = ?", jump);
  auto target = conn("t", "2001:db8::7", 22, std::nullopt, jump);
  auto args = ssh::external::build_args(db.pool, target);
  ASSERT_TRUE(args) << args.error().display();
  EXPECT_EQ(*args, (std::vector<std::string>{"-J", "[2001:db8::5]:22", "2001:db8::7"}));
  PortForward f{ForwardKind::Local, "::1", 8080, "2001:db8::9", 80};
  // Each half brackets its own address: the bind gives `[::1]:8080` and the destination
  // `[2001:db8::9]:80`.
  EXPECT_EQ(ssh::external::format_bind(f) + ":" + ssh::external::format_destination(f), "[::1]:8080:[2001:db8::9]:80");
}

TEST_F(External, ValuesOutsideTheSafeSetAreRefused) {
  struct Case {
    const char* value;
    const char* label;
    const char* extra;
    bool ok;
  };
  // The third field lists extra characters allowed for that kind of value. `a@b\c$d` passes as a
  // username because `@`, `\` and `$` are all in its list, while `a/b` fails on the slash. Dots,
  // inner hyphens and underscores pass without being listed, and an empty value is refused.
  const Case cases[] = {{"my host", "host", ":%", false},   {"-oProxyCommand=x", "host", ":%", false},
                        {"a/b", "username", "@\\$", false}, {"a@b\\c$d", "username", "@\\$", true},
                        {"", "username", "@\\$", false},    {"h.example-1_x", "host", ":%", true}};
  for (const auto& c : cases) {
    auto r = ssh::external::check_arg(c.value, c.label, c.extra);
    EXPECT_EQ(r.has_value(), c.ok) << c.value;
    if (!c.ok) {
      EXPECT_EQ(r.error().display(),
                std::string("The ") + c.label + " \"" + c.value + "\" can't be passed to the system ssh client");
    }
  }
  auto bad = conn("b", "h", 22, std::nullopt);
  // Writing the host by SQL puts the value in the row without going through `create_connection`,
  // so the refusal seen here comes from building the command.
  exec("UPDATE connections SET host = 'h;rm -rf ~' WHERE id = ?", bad);
  EXPECT_EQ(command(bad), "The host \"h;rm -rf ~\" can't be passed to the system ssh client");
}

TEST_F(External, TerminalGetsTheArgumentsDirectlyAndTheUseIsRecorded) {
  // A stand-in terminal that writes its arguments, one per line, to a file.
  TempDir dir;
  const auto script = dir.file("fake-term");
  const auto out = dir.file("args");
  {
    std::ofstream s(script);
    // The script appends one line per argument, so a reader can see the file half written. Its
    // interpreter has an absolute path, so it starts even while PATH holds just the temporary
    // directory.
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << out << "'; done\n";
  }
  ::chmod(script.c_str(), 0755);
  auto id = conn("t", "server", 2222, "a$b");

  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("TERMINAL", (dir.file("missing-term")).c_str(), 1);
  ::setenv("PATH", dir.path().c_str(), 1);  // none of the fixed list exists here
  // TERMINAL names a file that doesn't exist and PATH offers no known emulator, so both ways of
  // finding a terminal fail.
  auto none = call("open_in_system_terminal", {{"connectionId", id}});
  EXPECT_EQ(error_text(none), "Could not open a terminal: no supported terminal emulator found (set $TERMINAL)");

  ::setenv("TERMINAL", script.c_str(), 1);
  auto r = call("open_in_system_terminal", {{"connectionId", id}});
  ::setenv("PATH", saved_path.c_str(), 1);
  // PATH is restored before this assertion because a failed ASSERT leaves the test at once and
  // would skip anything after it.
  ASSERT_TRUE(r) << r.error().display();
  std::string lines;
  // The script may still be running when the call returns, so the file is polled for up to 200 ×
  // 10 ms, about two seconds. The host is the last argument, so its line marks complete output.
  for (int i = 0; i < 200 && lines.find("server\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    lines = ss.str();
  }
  // `a$b` arrives unquoted as one argument, since no shell parses it on the way; the copied text
  // checked below does quote it.
  EXPECT_EQ(lines, "-e\nssh\n-p\n2222\n-l\na$b\nserver\n");
  // Two launches were tried, but the count is 1: the failed one isn't recorded. The check after
  // `command` shows that copying the text doesn't count as a use either.
  EXPECT_EQ(count("SELECT connect_count FROM connection_local_state WHERE connection_id = ?", id), 1);
  EXPECT_EQ(command(id), "ssh -p 2222 -l 'a$b' server");
  EXPECT_EQ(count("SELECT connect_count FROM connection_local_state WHERE connection_id = ?", id), 1);
  ::unsetenv("TERMINAL");
}

TEST_F(External, CertificateAuthoritiesAreCleanedDeduplicatedListedAndDeleted) {
  TempDir dir;
  auto ca = make_key(dir.path().string(), "ca");
  const std::string line = ca.public_line();
  // Cuts at the last space to drop the trailing comment, leaving the key type and key data.
  const std::string bare = line.substr(0, line.rfind(' '));

  auto first =
      call("add_cert_authority", {{"patterns", " *.example.com ,, !legacy.example.com "}, {"publicKey", line}});
  ASSERT_TRUE(first) << first.error().display();
  // Patterns are trimmed and empty entries between commas dropped, but their order is kept. The
  // omitted `teamId` falls back to the personal team, as the null one in the next call does.
  EXPECT_EQ((*first)["host"], "*.example.com,!legacy.example.com");
  EXPECT_EQ((*first)["port"], 0);
  EXPECT_EQ((*first)["isCertAuthority"], true);
  EXPECT_EQ((*first)["teamId"], personal);
  // The same key without its comment and the same patterns: the same row.
  auto again = call("add_cert_authority",
                    {{"teamId", nullptr}, {"patterns", "*.example.com,!legacy.example.com"}, {"publicKey", bare}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["id"], (*first)["id"]);
  // Patterns in another order make a second row.
  auto other = call("add_cert_authority", {{"patterns", "!legacy.example.com,*.example.com"}, {"publicKey", bare}});
  ASSERT_TRUE(other);
  EXPECT_NE((*other)["id"], (*first)["id"]);

  // A pasted known-hosts line gives the patterns when the field is empty, the key always.
  auto pasted = call("add_cert_authority", {{"patterns", ""}, {"publicKey", "@cert-authority *.corp " + line}});
  ASSERT_TRUE(pasted) << pasted.error().display();
  EXPECT_EQ((*pasted)["host"], "*.corp");
  auto field_wins =
      call("add_cert_authority", {{"patterns", "*.lab"}, {"publicKey", "@cert-authority *.corp " + bare}});
  ASSERT_TRUE(field_wins);
  EXPECT_EQ((*field_wins)["host"], "*.lab");

  const std::string refusal = "Enter the hosts this authority signs, e.g. *.example.com (comma-separated, no spaces)";
  EXPECT_EQ(error_text(call("add_cert_authority", {{"patterns", "a.com b.com"}, {"publicKey", line}})), refusal);
  // Nothing remains once the blank entries are dropped, so this gets the same refusal as a pattern
  // with a space inside.
  EXPECT_EQ(error_text(call("add_cert_authority", {{"patterns", " , ,"}, {"publicKey", line}})), refusal);
  EXPECT_TRUE(error_text(call("add_cert_authority", {{"patterns", "h"}, {"publicKey", "ssh-ed25519 AAAA"}}))
                  .starts_with("Not a valid SSH public key: "));
  // A missing `patterns` key fails as a malformed call, unlike the empty string above, which is
  // accepted when the pasted line supplies patterns.
  EXPECT_EQ(error_text(call("add_cert_authority", {{"publicKey", line}})),
            "command add_cert_authority missing required key patterns");

  exec("INSERT INTO known_hosts (id, team_id, host, port, key_type, public_key, fingerprint, created_at, updated_at) "
       "VALUES ('k1', ?, 'Zeta', 22, 'ssh-ed25519', 'x', 'SHA256:z', 1, 1), "
       "('k2', ?, 'alpha', 2222, 'ssh-ed25519', 'y', 'SHA256:a2', 1, 1), "
       "('k3', ?, 'alpha', 22, 'ssh-ed25519', 'z', 'SHA256:a1', 1, 1)",
       personal, personal, personal);
  auto list = call("list_known_hosts", {{"teamId", nullptr}});
  ASSERT_TRUE(list);
  std::vector<std::string> order;
  for (const auto& k : *list) order.push_back(k["isCertAuthority"].get<bool>() ? "ca" : k["id"].get<std::string>());
  // Five successful adds left four authorities, because the repeated one reused its row. They come
  // before the host keys, which sort by host without regard to case, then by port: alpha 22, alpha
  // 2222, Zeta.
  EXPECT_EQ(order, (std::vector<std::string>{"ca", "ca", "ca", "ca", "k3", "k2", "k1"}));
  // Comparing the dumped text fixes the field names and their order as well as the values, and
  // shows that the public key isn't part of a listed entry.
  EXPECT_EQ(
      (*list)[4].dump(),
      R"({"id":"k3","teamId":")" + personal +
          R"(","host":"alpha","port":22,"keyType":"ssh-ed25519","fingerprint":"SHA256:a1","isCertAuthority":false,"createdAt":1})");

  ASSERT_TRUE(call("delete_known_host", {{"id", "k3"}}));
  ASSERT_TRUE(call("delete_known_host", {{"id", "k3"}}));  // already deleted: still fine
  EXPECT_EQ(error_text(call("delete_known_host", {{"id", "nope"}})), "known host not found");
  // Deleting only marks the row, which is why a second delete still finds it and succeeds while an
  // unknown id is an error.
  EXPECT_EQ(count("SELECT is_deleted FROM known_hosts WHERE id = 'k3'"), 1);
}

TEST_F(External, ReadersCanNeitherAddNorDeleteInTheirTeam) {
  auto team = add_team("READER");
  give_key(team);
  // The row is inserted by SQL because a Reader can't add one through the command.
  exec("INSERT INTO known_hosts (id, team_id, host, port, key_type, public_key, fingerprint, created_at, updated_at) "
       "VALUES ('t1', ?, 'h', 22, 'ssh-ed25519', 'x', 'SHA256:x', 1, 1)",
       team);
  const std::string reader = "You're a Reader in this team, so you can't change it";
  // The call passes only the row id, so the role that decides the refusal has to come from the
  // team the row belongs to.
  EXPECT_EQ(error_text(call("delete_known_host", {{"id", "t1"}})), reader);
  TempDir dir;
  auto ca = make_key(dir.path().string(), "ca");
  EXPECT_EQ(
      error_text(call("add_cert_authority", {{"teamId", team}, {"patterns", "h"}, {"publicKey", ca.public_line()}})),
      reader);
  // One live row means the refused delete left `t1` in place and the refused add stored nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM known_hosts WHERE team_id = ? AND is_deleted = 0", team), 1);
}

}  // namespace
