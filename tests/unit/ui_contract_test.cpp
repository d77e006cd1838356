// The native side of the contract with the web UI, written once into a checked-in fixture that
// the UI's own tests read (webui/src/test/contract.json): every command name of the table, and
// samples of every message shape that travels on a session or transfer channel, sent through the
// real channel writers, of the payloads of the "data-changed" event, sent through the notifier,
// and of the answers of the team, member and invite commands, written by their own JSON writers.
// Each variant appears with its optional values present and, where it has any, once more with
// them absent, so that the UI's side sees every value kind a member can take.
//
// The test fails when the fixture is stale; BC_UPDATE_FIXTURES=1 rewrites it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <variant>

#include "commands/table.hpp"
#include "db/teams.hpp"
#include "membership/exposure.hpp"
#include "membership/invites.hpp"
#include "membership/members.hpp"
#include "ssh/session/registry.hpp"
#include "ssh/transfer/transfer.hpp"
#include "util/notifier.hpp"

namespace bc {
namespace {

using json = nlohmann::ordered_json;

const char* const kFixture = BC_SOURCE_DIR "/webui/src/test/contract.json";

// Collects what the channel writers send, in order. The list starts as an empty array, not null,
// so it can go into the fixture as it is. A binary send fails the test, because the samples are
// all JSON messages.
class RecordingChannel : public commands::Channel {
public:
  void send_json(const json& message) override { messages.push_back(message); }
  void send_bytes(std::span<const std::uint8_t>) override { ADD_FAILURE() << "no bytes expected"; }
  json messages = json::array();
};

ssh::forward::PortForward port_forward(ssh::forward::ForwardKind kind, std::string dest_host, std::uint16_t dest_port) {
  ssh::forward::PortForward f;
  f.kind = kind;
  f.bind_host = "127.0.0.1";
  f.bind_port = 8080;
  f.dest_host = std::move(dest_host);
  f.dest_port = dest_port;
  return f;
}

// One sample list for the session channel. The fixture keeps this order, so moving an entry makes
// it stale. The variant check in contract() counts alternatives only: a new optional member on an
// existing event needs its present and absent samples added here by hand.
std::vector<ssh::SessionEvent> session_event_samples() {
  using namespace ssh;
  // The dynamic forward has no fixed destination, hence the empty host and port 0. The pair also
  // covers both values of the flag and an error that is absent and present.
  std::vector<forward::ForwardStatus> forwards{
      {"01HZY3K6J9N2V7Q4X8R5T1M0AB", port_forward(forward::ForwardKind::Local, "db.internal", 5432), true,
       forward::ForwardState::Active, std::nullopt},
      {"01HZY3K6J9N2V7Q4X8R5T1M0AC", port_forward(forward::ForwardKind::Dynamic, "", 0), false,
       forward::ForwardState::Failed, "Address already in use"},
  };
  // The two prompts complement each other: the first has a save label and leaves the server name
  // null, the second the reverse. The closed events do the same for error and exit status, and
  // there a status of 0 is a value, distinct from null.
  return {
      StatusEvent{"Connecting to web-1:22…"},
      BannerEvent{"Authorised use only\n"},
      HostKeyEvent{"web-1", 22, "ssh-ed25519", "SHA256:AAAAC3NzaC1lZDI1NTE5AAAAIOmBq8", {"SHA256:old"}, false},
      HostKeyEvent{"web-1", 2222, "ssh-ed25519", "SHA256:AAAAC3NzaC1lZDI1NTE5AAAAIOmBq8", {}, true},
      PromptEvent{"Password:", false, "Save password to the vault"},
      PromptEvent{"Verification code:", true, std::nullopt, "Two-factor login"},
      ConnectedEvent{},
      ForwardsEvent{forward::to_json(forwards)},
      ForwardsEvent{},
      OsDetectedEvent{"debian"},
      OsDetectedEvent{std::nullopt},
      ClosedEvent{std::nullopt, 0},
      ClosedEvent{"Connection refused", std::nullopt},
  };
}

// These events have no optional values here, so one sample for each alternative is enough.
std::vector<ssh::sftp::TransferEvent> transfer_event_samples() {
  using namespace ssh::sftp;
  return {TransferProgress{262144, 1048576}, TransferDone{1048576}, TransferCancelled{},
          TransferFailed{"No such file"}};
}

// The answers of the team, member and invite commands, each with its optional values present and
// absent.
json team_answer_samples() {
  using db::teams::Role;
  // Ids and times are constants, not taken from a clock or generator; otherwise the fixture would
  // differ on every run.
  json out;
  db::teams::TeamSummary personal{"01HZPERSONAL00000000000000", "Personal", "", true, Role::Admin, 1};
  db::teams::TeamSummary left{"01HZTEAM000000000000000000.ab12", "Ops", "The ops team", false, std::nullopt, 3};
  // nlohmann turns a braced list into an array, unless every element is itself a two-item array
  // that starts with a string, which would make an object.
  out["teamSummary"] = {personal.to_json(), left.to_json()};

  membership::TeamMember ann{"01HZUSERANN000000000000000", "Ann", Role::Editor, {}, false, "Bob", 1718000000000};
  membership::TeamMember me{"01HZUSERME0000000000000000", "Me", Role::Admin, {}, true, std::nullopt, 1717000000000};
  const std::string fingerprint = "SHA256:0a1b 2c3d 4e5f 6a7b 8c9d 0e1f 2a3b 4c5d";
  out["teamMember"] = {ann.to_json(fingerprint), me.to_json(fingerprint)};

  membership::Invite open{"01HZINVITE0000000000000000",
                          "01HZTEAM000000000000000000.ab12",
                          Role::Reader,
                          1718000000000,
                          1718086400000,
                          false,
                          std::nullopt,
                          std::nullopt};
  // The copy keeps the id, team and times and changes only what using and revoking touch. used_at
  // lies 3,600,000 after the first of the two times in open and before the second, which is
  // 86,400,000 after it.
  membership::Invite used = open;
  used.role = Role::Admin;
  used.revoked = true;
  used.used_by_name = "Ann";
  used.used_at = 1718003600000;
  out["invite"] = {open.to_json(), used.to_json()};
  out["createdInvite"] = {membership::CreatedInvite{open, "brindlecrest://invite?v=1&team=T"}.to_json(),
                          membership::CreatedInvite{used, "brindlecrest://invite?v=1&team=T"}.to_json()};

  membership::ExposureReport report;
  report.removed = {"Ann", "Bob"};
  report.since = 1718003600000;
  report.credentials = {{"01HZCRED00000000000000000A", "db password", "PASSWORD", false},
                        {"01HZCRED00000000000000000B", "deploy key", "KEY", true},
                        {"01HZCRED00000000000000000C", "agent", "AGENT", false}};
  // Only dismissed is set; the other members keep their defaults, which gives the UI the report
  // without removed people or credentials.
  membership::ExposureReport quiet;
  quiet.dismissed = true;
  out["exposureReport"] = {report.to_json(), quiet.to_json()};
  return out;
}

// Every alternative of the variant has at least one sample.
template <class Variant>
void expect_every_variant(const std::vector<Variant>& samples, const char* what) {
  // Samples of the same alternative share an index and collapse in the set, so its size reaches
  // the variant's size only when each alternative occurs. Two prompts, for example, count once.
  std::set<std::size_t> seen;
  for (const auto& s : samples) seen.insert(s.index());
  EXPECT_EQ(seen.size(), std::variant_size_v<Variant>) << "a " << what << " variant has no sample";
}

// Builds the whole fixture in memory by running the real writers. Members are written in the order
// they are inserted here, so reordering these steps changes the file's text.
json contract() {
  json out;
  auto names = commands::CommandTable::instance().names();
  out["commands"] = names;

  auto session = std::make_shared<RecordingChannel>();
  // emit() takes a ChannelPtr, so this second pointer shares the recorder, while session keeps the
  // concrete type through which the messages are read back.
  commands::ChannelPtr session_channel = session;
  auto session_samples = session_event_samples();
  expect_every_variant(session_samples, "session event");
  for (const auto& e : session_samples) ssh::emit(session_channel, e);
  out["sessionEvents"] = session->messages;

  RecordingChannel transfer;
  auto transfer_samples = transfer_event_samples();
  expect_every_variant(transfer_samples, "transfer event");
  for (const auto& e : transfer_samples) ssh::sftp::send_transfer_event(transfer, e);
  out["transferEvents"] = transfer.messages;

  // Declared before the notifier because its callback holds a reference to it. The list is read
  // right after the calls below, so the callback has to have run by then.
  json data_changed = json::array();
  ChangeNotifier notifier([&](std::string_view event, const json& payload) {
    if (event == "data-changed") data_changed.push_back(payload);
  });
  notifier(true);
  notifier.data_changed(
      {DataList::Teams, DataList::Connections, DataList::Tags, DataList::SmartViews, DataList::Credentials});
  notifier.data_changed({DataList::Connections});
  out["dataChangedEvents"] = data_changed;
  out["teamAnswers"] = team_answer_samples();
  return out;
}

// A file that can't be opened gives an empty string, which the caller treats as missing. Binary
// mode keeps line endings as stored, as the final text comparison needs.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A one-way difference in the order of a: with [x, y] against [y, z] it gives [x]. The test calls
// it both ways to find added and removed commands. A missing "commands" member counts as an empty
// list.
std::vector<std::string> names_only_in(const json& a, const json& b) {
  std::set<std::string> others;
  for (const auto& n : b.value("commands", json::array())) others.insert(n.get<std::string>());
  std::vector<std::string> out;
  for (const auto& n : a.value("commands", json::array()))
    if (!others.contains(n.get<std::string>())) out.push_back(n.get<std::string>());
  return out;
}

TEST(UiContract, FixtureMatchesTheNativeSide) {
  const json now = contract();
  const std::string text = now.dump(2) + "\n";
  // Only the exact value 1 rewrites the file. The temporary stream closes at the end of its
  // statement, so the text is written out before the test ends as skipped.
  if (const char* update = std::getenv("BC_UPDATE_FIXTURES"); update && std::string(update) == "1") {
    std::ofstream(kFixture, std::ios::binary | std::ios::trunc) << text;
    GTEST_SKIP() << "rewrote " << kFixture;
  }
  const std::string stored = read_file(kFixture);
  ASSERT_FALSE(stored.empty()) << kFixture << " is missing; run with BC_UPDATE_FIXTURES=1 to write it";
  // With exceptions off, bad JSON comes back as a discarded value, which the next line reports
  // with the file's name.
  const json checked_in = json::parse(stored, nullptr, false);
  ASSERT_FALSE(checked_in.is_discarded()) << kFixture << " is not valid JSON";
  const char* const rewrite = "\nrun this test with BC_UPDATE_FIXTURES=1 to rewrite it, then fix the UI's side";
  EXPECT_EQ(names_only_in(now, checked_in), std::vector<std::string>{})
      << "commands of the table missing from " << kFixture << rewrite;
  EXPECT_EQ(names_only_in(checked_in, now), std::vector<std::string>{})
      << "commands in " << kFixture << " that the table no longer has" << rewrite;
  // Command names were compared above with their own messages, so they are taken out of these
  // copies to keep the patch to message shapes. The originals stay whole for the last check.
  json messages_now = now, messages_checked_in = checked_in;
  messages_now.erase("commands");
  messages_checked_in.erase("commands");
  EXPECT_TRUE(messages_checked_in == messages_now)
      << kFixture << " holds other messages than the native side sends; JSON patch, fixture -> native:\n"
      << json::diff(messages_checked_in, messages_now).dump(2) << rewrite;
  // Equal content can still differ in indentation or the final newline, so the text is compared
  // too, but only once the content matches.
  if (checked_in == now) {
    EXPECT_TRUE(stored == text) << kFixture << " is not in its written form; rewrite it with BC_UPDATE_FIXTURES=1";
  }
}

}  // namespace
}  // namespace bc
