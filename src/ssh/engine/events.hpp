#pragma once
// What travels on a session channel: terminal output as raw bytes, and these events as compact
// JSON objects whose first member "type" names the event. Every member is always written; an
// absent optional value is null. The texts that the terminal or a question card shows leave
// through `to_json` with their control characters made visible (text::visible): they may carry
// a server's words (a banner, keyboard-interactive texts, a disconnect message inside an error)
// or names that came from a peer.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/secret.hpp"

namespace bc::ssh {

using json = nlohmann::ordered_json;

struct StatusEvent {
  std::string message;
};
struct BannerEvent {
  std::string message;
};
struct HostKeyEvent {
  std::string host;
  std::uint16_t port = 0;
  std::string key_type;
  std::string fingerprint;
  std::vector<std::string> known_fingerprints;
  // A certificate authority is trusted for the host, and the server presented no certificate
  // from it: a plain key where a certificate was expected.
  bool certificate_missing = false;
};
struct PromptEvent {
  std::string message;
  bool echo = false;
  std::optional<std::string> save_label;
  // A question that the server wrote (keyboard-interactive): the exchange's name, empty when the
  // server gave none. None for the program's own questions.
  std::optional<std::string> server;
};
struct ConnectedEvent {};
struct ForwardsEvent {
  json forwards = json::array();  // ForwardStatus objects, in list order
};
struct OsDetectedEvent {
  std::optional<std::string> os_id;
};
struct ClosedEvent {
  std::optional<std::string> error;
  std::optional<std::uint32_t> exit_status;
};

using SessionEvent = std::variant<StatusEvent, BannerEvent, HostKeyEvent, PromptEvent, ConnectedEvent, ForwardsEvent,
                                  OsDetectedEvent, ClosedEvent>;

json to_json(const SessionEvent& e);

// The answer to a hostKey or prompt event; no value means the user cancelled (or the question was
// dropped without an answer).
struct PromptReply {
  std::optional<SecretString> value;
  bool save = false;
};

}  // namespace bc::ssh
