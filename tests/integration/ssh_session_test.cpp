// Terminal sessions through the command table: saved connections and credentials, the session
// channel, host trust in the store, typed secrets saved and signed, OS detection, and the system
// ssh hand-off.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "db/connections.hpp"
#include "db/credentials.hpp"
#include "ssh/engine/engine.hpp"
#include "ssh/session/registry.hpp"
#include "ssh/session/session.hpp"
#include "support/session_fixture.hpp"

using namespace bc;
using namespace bc::test;
using namespace std::chrono_literals;

namespace {

// The question has to be answered before the wait for "connected", because the session raises it
// first and goes no further until a reply arrives. The same connection is then opened a second
// time to show that the stored answer is reused.
TEST_F(SessionTest, FirstSessionTrustsTheHostRunsTheShellAndDetectsTheOs) {
  auto conn = connection("web", *server, key_credential(key));
  auto ch = std::make_shared<RecordingChannel>();
  auto id = open(conn, ch);
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(id->get<std::string>().size(), 26u);

  auto question = ch->wait_event("hostKey");
  ASSERT_FALSE(question.is_null());
  EXPECT_EQ(question["host"], "127.0.0.1");
  EXPECT_EQ(question["port"], server->port());
  EXPECT_EQ(question["keyType"], "ssh-ed25519");
  EXPECT_EQ(question["fingerprint"], server->host_fingerprint());
  // An empty list marks a first contact: no key is on file for this host. After a key change the
  // old fingerprint appears here instead.
  EXPECT_EQ(question["knownFingerprints"], json::array());
  EXPECT_EQ(question["certificateMissing"], false);
  ASSERT_TRUE(reply(*id, "yes"));

  ASSERT_FALSE(ch->wait_event("connected").is_null()) << testing::PrintToString(ch->statuses());
  // Waiting for an event that was already recorded returns it again. Comparing the dumped text
  // pins the whole message, so an extra field or another field order fails too.
  EXPECT_EQ(ch->wait_event("connected").dump(), R"({"type":"connected"})");
  auto os = ch->wait_event("osDetected");
  EXPECT_EQ(os.dump(), R"({"type":"osDetected","osId":"debian"})");
  EXPECT_EQ(text("SELECT os_id FROM connection_local_state WHERE connection_id = ?", conn), "debian");

  // The shell does the sum, so "hi-42" can come only from the command's output: the echo of the
  // typed line would show "hi-$((40+2))". The "exit 3" is what the exitStatus of 3 below comes
  // from.
  ASSERT_TRUE(write(*id, "echo hi-$((40+2)); exit 3\n"));
  ASSERT_TRUE(ch->wait_output("hi-42"));
  auto closed = ch->wait_event("closed");
  EXPECT_EQ(closed.dump(), R"({"type":"closed","error":null,"exitStatus":3})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM known_hosts WHERE is_deleted = 0 AND fingerprint = ? AND team_id = ?",
                  server->host_fingerprint(), personal),
            1);
  EXPECT_EQ(count("SELECT connect_count FROM connection_local_state WHERE connection_id = ?", conn), 1);
  // The trusted key was signed into the change log.
  EXPECT_GE(count("SELECT COUNT(*) FROM operations_log WHERE target_table = 'known_hosts'"), 1);
  // A second "closed" would arrive after the first, so counting at once could miss it. The pause
  // also gives the ended session time to leave the registry.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ch->count("closed"), 1);
  EXPECT_EQ(state->sessions->size(), 0u);

  // The next session finds the key trusted and asks nothing.
  auto ch2 = std::make_shared<RecordingChannel>();
  auto id2 = open(conn, ch2);
  ASSERT_TRUE(id2);
  ASSERT_FALSE(ch2->wait_event("connected").is_null());
  EXPECT_EQ(ch2->count("hostKey"), 0);
  // This session is ended by the command and not by its shell, so no exit status exists and the
  // message carries null rather than 0.
  ASSERT_TRUE(call("ssh_close", {{"sessionId", *id2}}));
  EXPECT_EQ(ch2->wait_event("closed").dump(), R"({"type":"closed","error":null,"exitStatus":null})");
  // A closed id is unknown to a reply, which is an error, while closing it once more succeeds.
  // Callers may therefore repeat a close without checking whether the session already ended.
  EXPECT_EQ(reply(*id2, "x").error().display(), "session not found");
  EXPECT_TRUE(call("ssh_close", {{"sessionId", *id2}}));
}

// Three sessions run against one stored key: the first trusts it, the second refuses its
// successor, and the third accepts the successor by fingerprint. Each step relies on the rows the
// one before it left.
TEST_F(SessionTest, RotatedKeyShowsTheOldFingerprintsAndARefusalStoresNothing) {
  auto conn = connection("web", *server, key_credential(key));
  {
    auto ch = std::make_shared<RecordingChannel>();
    auto id = open(conn, ch);
    ASSERT_TRUE(id);
    ASSERT_FALSE(ch->wait_event("hostKey").is_null());
    ASSERT_TRUE(reply(*id, "yes"));
    ASSERT_FALSE(ch->wait_event("connected").is_null());
    ASSERT_TRUE(call("ssh_close", {{"sessionId", *id}}));
    ASSERT_FALSE(ch->wait_event("closed").is_null());
  }
  // Must be read before the rotation, since host_fingerprint() reports the server's current key
  // and would give the new one afterwards.
  const auto old_fp = server->host_fingerprint();
  ASSERT_TRUE(server->rotate_host_key("ecdsa"));
  {
    auto ch = std::make_shared<RecordingChannel>();
    auto id = open(conn, ch);
    ASSERT_TRUE(id);
    auto q = ch->wait_event("hostKey");
    ASSERT_FALSE(q.is_null());
    EXPECT_EQ(q["keyType"], "ecdsa-sha2-nistp256");
    EXPECT_EQ(q["fingerprint"], server->host_fingerprint());
    EXPECT_EQ(q["knownFingerprints"], json::array({old_fp}));
    // A null answer is the refusal. It ends the session with an error of its own, different from
    // the one for an answer that fails to confirm the key.
    ASSERT_TRUE(reply(*id, nullptr));
    EXPECT_EQ(ch->wait_event("closed")["error"], "Host key not trusted; connection cancelled");
    // Deleted rows are counted too, so the single row proves that the refusal neither added the
    // new key nor left a deleted trace of it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM known_hosts"), 1);
  }
  {
    auto ch = std::make_shared<RecordingChannel>();
    auto id = open(conn, ch);
    ASSERT_TRUE(id);
    ASSERT_FALSE(ch->wait_event("hostKey").is_null());
    // A changed key is replaced by an answer that names it.
    ASSERT_TRUE(reply(*id, server->host_fingerprint()));
    ASSERT_FALSE(ch->wait_event("connected").is_null());
    // The old key was replaced in the workspace, not kept beside the new one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM known_hosts WHERE is_deleted = 0"), 1);
    // Replacing a key marks the old row deleted instead of removing it, so the table now holds two
    // rows: one live and one deleted. Queries for trusted keys have to filter on is_deleted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM known_hosts WHERE is_deleted = 1 AND fingerprint = ?", old_fp), 1);
  }
}

TEST_F(SessionTest, ClosingWhileTheHostKeyQuestionWaitsSendsNothingAndStoresNothing) {
  auto conn = connection("web", *server, key_credential(key));
  auto ch = std::make_shared<RecordingChannel>();
  auto id = open(conn, ch);
  ASSERT_TRUE(id);
  ASSERT_FALSE(ch->wait_event("hostKey").is_null());
  // The close arrives while the session is still waiting for its answer. The late "yes" must then
  // find no session, otherwise it could store a key for a connection the user gave up.
  ASSERT_TRUE(call("ssh_close", {{"sessionId", *id}}));
  EXPECT_EQ(reply(*id, "yes").error().display(), "session not found");
  // The zero counts below would pass trivially if read too early. The wait and the extra pause
  // give a late event or a late write to the store time to show up.
  ssh::SessionEngine::wait_all(10s);
  std::this_thread::sleep_for(200ms);
  // Unlike a close after "connected", which is followed by a "closed" message, a close during the
  // question stays silent.
  EXPECT_EQ(ch->count("closed"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM known_hosts"), 0);
}

TEST_F(SessionTest, JumpChainsAreCheckedBeforeAnyConnection) {
  auto a = connection("a", *server, std::nullopt);
  auto b = connection("b", *server, std::nullopt, a);
  // b was created with a as its jump host, so this closes the ring a, b, a. It takes direct SQL
  // because b's id does not exist yet when a is created.
  exec("UPDATE connections SET jump_host_id = ? WHERE id = ?", b, a);
  auto ch = std::make_shared<RecordingChannel>();
  EXPECT_EQ(open(a, ch).error().display(), "Jump hosts form a loop");
  auto self = connection("self", *server, std::nullopt);
  // The shortest loop: a connection that names itself as its jump host.
  exec("UPDATE connections SET jump_host_id = ? WHERE id = ?", self, self);
  EXPECT_EQ(open(self, ch).error().display(), "Jump hosts form a loop");

  // The target and 7 jump hosts is the most a chain may hold.
  std::string previous = connection("j0", *server, std::nullopt);
  // Each round puts the previous connection in front of the new one. After the loop `previous` is
  // j7, reached through j6 down to j0: 8 connections, 7 of them jump hosts, exactly the limit. j8
  // below adds an eighth jump host and is refused.
  for (int i = 1; i < 8; ++i) previous = connection("j" + std::to_string(i), *server, std::nullopt, previous);
  auto eighth = connection("j8", *server, std::nullopt, previous);
  EXPECT_EQ(open(eighth, ch).error().display(), "Too many jump hosts (the limit is 7)");
  EXPECT_EQ(open("01HNOSUCHCONNECTION0000000", ch).error().display(), "connection not found");
  // `previous` is still j7, whose chain is within the limit, so length is no reason to refuse it.
  // The port 70000 is, as it lies above 65535, the highest TCP port.
  exec("UPDATE connections SET port = 70000 WHERE id = ?", previous);
  EXPECT_EQ(open(previous, ch).error().display(), "Invalid port");
  // All the refusals above came back as the result of open() itself, so no session was registered
  // and the shared channel never received a status.
  EXPECT_EQ(state->sessions->size(), 0u);
  EXPECT_TRUE(ch->statuses().empty());
}

TEST_F(SessionTest, OsDetectionSettingOffLeavesTheOsUnset) {
  set_setting("settings.os_detection", "false");
  auto conn = connection("web", *server, key_credential(key));
  auto ch = std::make_shared<RecordingChannel>();
  auto id = open(conn, ch);
  ASSERT_TRUE(id);
  ASSERT_FALSE(ch->wait_event("hostKey").is_null());
  ASSERT_TRUE(reply(*id, "yes"));
  ASSERT_FALSE(ch->wait_event("connected").is_null());
  ASSERT_TRUE(write(*id, "echo ready\n"));
  ASSERT_TRUE(ch->wait_output("ready"));
  // The shell has already answered, so the session works; the pause leaves time for a late
  // "osDetected" before its absence is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ch->count("osDetected"), 0);
  // Only os_id is tested, not the absence of the row, because the same row also holds other values
  // such as connect_count.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connection_local_state WHERE connection_id = ? AND os_id IS NOT NULL", conn),
            0);
}

TEST_F(SessionTest, TrustedAuthorityAcceptsTheHostCertificateWithoutAsking) {
  SshdConfig cfg;
  cfg.host_cert = HostCertOptions{};
  auto d = Sshd::start(cfg);
  ASSERT_TRUE(d) << Sshd::last_error();
  // The test starts this server itself next to the fixture's one, so the login key has to be
  // authorized on it separately.
  d->authorize(key);
  auto ca = call("add_cert_authority",
                 {{"teamId", nullptr}, {"patterns", " local* , ,"}, {"publicKey", d->ca().public_line()}});
  ASSERT_TRUE(ca) << ca.error().display();
  // The pattern list is cleaned before it is stored: " local* , ," loses its spaces and its empty
  // entries and leaves just "local*".
  EXPECT_EQ((*ca)["host"], "local*");
  EXPECT_EQ((*ca)["isCertAuthority"], true);
  EXPECT_EQ((*ca)["fingerprint"], d->ca().fingerprint());

  auto conn = connection("certified", *d, key_credential(key), std::nullopt, "localhost");
  auto ch = std::make_shared<RecordingChannel>();
  auto id = open(conn, ch);
  ASSERT_TRUE(id);
  ASSERT_FALSE(ch->wait_event("connected").is_null()) << testing::PrintToString(ch->statuses());
  EXPECT_EQ(ch->count("hostKey"), 0);
  // Accepting a host through its certificate stores no key of the host; a later session depends on
  // the authority alone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM known_hosts WHERE is_cert_authority = 0"), 0);
}

TEST_F(SessionTest, AKeyTypeAddedToATrustedServerLeavesItsTrustedKeyInUse) {
  auto credential = key_credential(key);
  // `trusted` is the type the server starts with, `added` the one it gains later, and `key_type`
  // the name under which the question reports the trusted key.
  struct Case {
    const char* trusted;
    const char* added;
    const char* key_type;
  };
  // The added types are ones the client prefers by default to the trusted one.
  for (const auto& c : {Case{"rsa", "ed25519", "ssh-rsa"}, Case{"ecdsa", "ed25519", "ecdsa-sha2-nistp256"},
                        Case{"rsa", "ecdsa", "ssh-rsa"}}) {
    SCOPED_TRACE(std::string(c.trusted) + " then " + c.added);
    auto d = Sshd::start(SshdConfig{.host_key_type = c.trusted});
    ASSERT_TRUE(d) << Sshd::last_error();
    d->authorize(key);
    auto conn = connection(std::string("multi-") + c.trusted + "-" + c.added, *d, credential);
    {
      auto ch = std::make_shared<RecordingChannel>();
      auto id = open(conn, ch);
      ASSERT_TRUE(id);
      auto q = ch->wait_event("hostKey");
      ASSERT_FALSE(q.is_null());
      EXPECT_EQ(q["keyType"], c.key_type);
      ASSERT_TRUE(reply(*id, "yes"));
      ASSERT_FALSE(ch->wait_event("connected").is_null());
      ASSERT_TRUE(call("ssh_close", {{"sessionId", *id}}));
      ASSERT_FALSE(ch->wait_event("closed").is_null());
    }
    // The key is added, not rotated, so the server offers both. With "rsa" trusted and "ed25519"
    // added, a client that followed its default preference would be shown an unknown ed25519 key
    // and ask again; it has to pick the type it already trusts.
    ASSERT_TRUE(d->add_host_key(c.added));
    auto ch = std::make_shared<RecordingChannel>();
    auto id = open(conn, ch);
    ASSERT_TRUE(id);
    EXPECT_FALSE(ch->wait_event("connected").is_null()) << testing::PrintToString(ch->statuses());
    EXPECT_EQ(ch->count("hostKey"), 0);
    ASSERT_TRUE(call("ssh_close", {{"sessionId", *id}}));
    ASSERT_FALSE(ch->wait_event("closed").is_null());
  }
}

TEST_F(SessionTest, AHostUnderATrustedAuthorityWithoutItsCertificateAsksAboutTheMissingCertificate) {
  // The fixture's server has an authority but presents no certificate of it.
  auto ca = call("add_cert_authority",
                 {{"teamId", nullptr}, {"patterns", "local*"}, {"publicKey", server->ca().public_line()}});
  ASSERT_TRUE(ca) << ca.error().display();
  auto conn = connection("stripped", *server, key_credential(key), std::nullopt, "localhost");
  // Rows flagged as authorities are left out, so the count starts at 0 although an authority has
  // just been added.
  const auto plain_rows = [&] { return count("SELECT COUNT(*) FROM known_hosts WHERE is_cert_authority = 0"); };
  {
    auto ch = std::make_shared<RecordingChannel>();
    auto id = open(conn, ch);
    ASSERT_TRUE(id);
    auto q = ch->wait_event("hostKey");
    ASSERT_FALSE(q.is_null()) << testing::PrintToString(ch->statuses());
    // With no known fingerprints this would look like a plain first contact. The flag tells the
    // two apart, and it matters because a bare "yes" is not enough here.
    EXPECT_EQ(q["certificateMissing"], true);
    EXPECT_EQ(q["knownFingerprints"], json::array());
    EXPECT_EQ(q["fingerprint"], server->host_fingerprint());
    // The one-step answer of a first connection does not trust it.
    ASSERT_TRUE(reply(*id, "yes"));
    EXPECT_EQ(ch->wait_event("closed")["error"], "The host key was not confirmed; connection cancelled");
    EXPECT_EQ(plain_rows(), 0);
  }
  {
    auto ch = std::make_shared<RecordingChannel>();
    auto id = open(conn, ch);
    ASSERT_TRUE(id);
    ASSERT_FALSE(ch->wait_event("hostKey").is_null());
    // Repeating the fingerprint is the confirmation that a missing certificate calls for. The key
    // is then stored as an ordinary row beside the authority.
    ASSERT_TRUE(reply(*id, server->host_fingerprint()));
    ASSERT_FALSE(ch->wait_event("connected").is_null()) << testing::PrintToString(ch->statuses());
    EXPECT_EQ(plain_rows(), 1);
    ASSERT_TRUE(call("ssh_close", {{"sessionId", *id}}));
    ASSERT_FALSE(ch->wait_event("closed").is_null());
  }
  // Trusted as a plain key, it connects without asking again.
  auto ch = std::make_shared<RecordingChannel>();
  auto id = open(conn, ch);
  ASSERT_TRUE(id);
  ASSERT_FALSE(ch->wait_event("connected").is_null());
  EXPECT_EQ(ch->count("hostKey"), 0);
}

// TCP connections that spoke SSH to the server, from its log: every "Connection from" line but
// those of connections closed before the version exchange (the fixture's own readiness check).
int ssh_connections(const Sshd& d) {
  const std::string log = d.log();
  auto count = [&](const std::string& what) {
    int n = 0;
    // The search resumes one character after the last match; starting at the match itself would
    // find it again forever.
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  // A connection dropped before the version exchange logs both texts, so the subtraction cancels
  // it out. One readiness check and one session give 2 - 1 = 1.
  return count("Connection from ") - count("kex_exchange_identification: ");
}

// The certificate probe is a connection of its own, made only for a host that a trusted authority
// covers: any other host gets exactly one connection, also while authorities for other hosts are
// trusted.
TEST_F(SessionTest, OnlyAHostATrustedAuthorityCoversGetsTheCertificateProbe) {
  SshdConfig cfg;
  cfg.host_cert = HostCertOptions{};
  auto certified = Sshd::start(cfg);
  ASSERT_TRUE(certified) << Sshd::last_error();
  certified->authorize(key);
  // Both authorities are trusted for the same patterns before either connection is made. What
  // separates the two cases below is therefore the address used, not whether the server's
  // authority is known.
  for (const auto* d : {server.get(), certified.get()}) {
    auto ca =
        call("add_cert_authority",
             {{"teamId", nullptr}, {"patterns", "localhost,*.example.org"}, {"publicKey", d->ca().public_line()}});
    ASSERT_TRUE(ca) << ca.error().display();
  }
  const auto credential = key_credential(key);

  auto plain_channel = std::make_shared<RecordingChannel>();
  auto plain = connection("plain", *server, credential);  // 127.0.0.1: no authority covers it
  ASSERT_FALSE(connect(plain, plain_channel).empty());
  EXPECT_EQ(ssh_connections(*server), 1) << server->log();

  auto covered_channel = std::make_shared<RecordingChannel>();
  auto covered = connection("covered", *certified, credential, std::nullopt, "localhost");
  ASSERT_TRUE(open(covered, covered_channel));
  ASSERT_FALSE(covered_channel->wait_event("connected").is_null())
      << testing::PrintToString(covered_channel->statuses());
  EXPECT_EQ(covered_channel->count("hostKey"), 0);
  // Two connections: the certificate probe and the session itself.
  EXPECT_EQ(ssh_connections(*certified), 2) << certified->log();
}

class PasswordSessionTest : public SessionTest {
protected:
  // The check comes before the base SetUp, and GTEST_SKIP returns from this function, so without
  // root the base fixture is not set up and the test body does not run.
  void SetUp() override {
    if (!Sshd::can_password()) GTEST_SKIP() << "password logins need root to create the fixture user";
    SessionTest::SetUp();
  }
  SshdConfig config() override { return {.password = true}; }
};

TEST_F(PasswordSessionTest, TypedPasswordIsSavedToANewCredentialSignedAndUsedNextTime) {
  // Without a credential the session has no password to offer, which is what brings up the prompt.
  auto conn = connection("db", *server, std::nullopt);
  auto ch = std::make_shared<RecordingChannel>();
  auto id = open(conn, ch);
  ASSERT_TRUE(id);
  ASSERT_FALSE(ch->wait_event("hostKey").is_null());
  ASSERT_TRUE(reply(*id, "yes"));
  auto prompt = ch->wait_event("prompt");
  ASSERT_FALSE(prompt.is_null());
  EXPECT_EQ(prompt.dump(), json({{"type", "prompt"},
                                 {"message", server->user() + "@127.0.0.1's password:"},
                                 {"echo", false},
                                 {"saveLabel", "Save password to the vault"},
                                 {"server", nullptr}})
                               .dump());
  // The last argument accepts the offer made by saveLabel, so the typed password is stored as well
  // as used.
  ASSERT_TRUE(reply(*id, Sshd::kPassword, true));
  ASSERT_FALSE(ch->wait_event("connected").is_null());
  const std::string name = server->user() + "@127.0.0.1";
  auto statuses = ch->statuses();
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Saved the password to the vault as \"" + name + "\"."),
            statuses.end())
      << testing::PrintToString(statuses);
  // The connection row had no credential before; saving links it to the new one. The second
  // session finds the password through this link and so has nothing to prompt for.
  auto linked = text("SELECT credential_id FROM connections WHERE id = ?", conn);
  EXPECT_EQ(text("SELECT name FROM credentials WHERE id = ?", linked), name);
  EXPECT_GE(count("SELECT COUNT(*) FROM operations_log WHERE target_table = 'credentials'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog_outbox"), 0);
  ASSERT_TRUE(call("ssh_close", {{"sessionId", *id}}));
  ASSERT_FALSE(ch->wait_event("closed").is_null());

  auto ch2 = std::make_shared<RecordingChannel>();
  auto id2 = open(conn, ch2);
  ASSERT_TRUE(id2);
  ASSERT_FALSE(ch2->wait_event("connected").is_null()) << testing::PrintToString(ch2->statuses());
  EXPECT_EQ(ch2->count("prompt"), 0);
}

TEST_F(PasswordSessionTest, AChangedKeyWaitsForItsFingerprintBeforeTheSavedPasswordGoesOut) {
  db::credentials::CredentialInput in;
  in.name = "db password";
  in.cred_type = db::credentials::CredType::Password;
  in.username = server->user();
  in.password = SecretString::from(Sshd::kPassword);
  auto credential = db::credentials::create_credential(db.pool, *state->vault, in);
  ASSERT_TRUE(credential) << credential.error().display();
  auto conn = connection("db", *server, credential->id);
  {
    // This first session puts the original key on file. Without it the rotated key would count as
    // a first contact, and a plain "yes" would be enough.
    auto ch = std::make_shared<RecordingChannel>();
    auto id = connect(conn, ch);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(call("ssh_close", {{"sessionId", id}}));
    ASSERT_FALSE(ch->wait_event("closed").is_null());
  }
  const auto old_fp = server->host_fingerprint();

  // Another server on the same port, with a key of its own.
  ASSERT_TRUE(server->rotate_host_key());
  // The first session's login is already in the log, so the checks below look only at text written
  // after this point.
  const auto log_start = server->log().size();
  // Returns the new part of the log if it mentions a password and an empty string if not.
  // Comparing with "" thus prints the offending log when a check fails.
  const auto passwords_seen = [&] {
    auto log = server->log().substr(log_start);
    return log.find("password") != std::string::npos ? log : std::string();
  };
  // The is_deleted filter is needed because a replaced key keeps its row; an unfiltered count for
  // the old fingerprint would stay at 1 after the replacement.
  const auto live = [&](const std::string& fp) {
    return count("SELECT COUNT(*) FROM known_hosts WHERE is_deleted = 0 AND fingerprint = ?", fp);
  };
  {
    auto ch = std::make_shared<RecordingChannel>();
    auto id = open(conn, ch);
    ASSERT_TRUE(id);
    auto q = ch->wait_event("hostKey");
    ASSERT_FALSE(q.is_null());
    EXPECT_EQ(q["knownFingerprints"], json::array({old_fp}));
    EXPECT_EQ(q["certificateMissing"], false);
    // The question is still open here. The pause gives a password sent too early time to reach the
    // server's log, so the empty result means something.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(passwords_seen(), "");
    // A bare "yes", the answer of a first connection, replaces nothing and sends nothing.
    ASSERT_TRUE(reply(*id, "yes"));
    EXPECT_EQ(ch->wait_event("closed")["error"], "The host key was not confirmed; connection cancelled");
    EXPECT_EQ(passwords_seen(), "");
    EXPECT_EQ(live(old_fp), 1);
    EXPECT_EQ(live(server->host_fingerprint()), 0);
  }
  auto ch = std::make_shared<RecordingChannel>();
  auto id = open(conn, ch);
  ASSERT_TRUE(id);
  ASSERT_FALSE(ch->wait_event("hostKey").is_null());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(passwords_seen(), "");
  // Only this answer names the new key. The login that follows must be in the log, which also
  // shows that the earlier empty results were not due to a server that logs no passwords.
  ASSERT_TRUE(reply(*id, server->host_fingerprint()));
  ASSERT_FALSE(ch->wait_event("connected").is_null()) << testing::PrintToString(ch->statuses());
  EXPECT_NE(passwords_seen().find("Accepted password for " + server->user()), std::string::npos) << server->log();
  // The swap is complete: the old fingerprint has no live row left and the new one has exactly
  // one.
  EXPECT_EQ(live(old_fp), 0);
  EXPECT_EQ(live(server->host_fingerprint()), 1);
}

}  // namespace
