/*
 * Turns a key status into its log name and its JSON form, where the failure text appears only for
 * the Error state.
 */
#include "security/state.hpp"

namespace bc::security {

const char* KeyStatus::name() const {
  switch (state) {
    case State::Unlocked: return "Unlocked";
    case State::Locked: return "Locked";
    case State::NeedsSetup: return "NeedsSetup";
    case State::Error: return "Error";
  }
  // Reached only if state holds a value outside the enumerators; it then reads as an error.
  return "Error";
}

nlohmann::ordered_json KeyStatus::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  switch (state) {
    case State::Unlocked: j["state"] = "unlocked"; break;
    case State::Locked: j["state"] = "locked"; break;
    case State::NeedsSetup: j["state"] = "needsSetup"; break;
    case State::Error:
      j["state"] = "error";
      j["message"] = message;
      break;
  }
  return j;
}

}  // namespace bc::security
