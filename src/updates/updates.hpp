#pragma once
// The updater's managed state. The update check and installer are not part of this build yet:
// nothing starts an update loop, and the update commands say they are unavailable.
#include <mutex>
#include <optional>
#include <string>

#include "util/async.hpp"

namespace bc::updates {

struct UpdateInfo {
  std::string version;
  std::string notes;
  std::string date;
};

struct Updates {
  Notify wake;                        // wakes the update loop before its period ends
  std::mutex pending_mu;              // "updates lock"
  std::optional<UpdateInfo> pending;  // the release found by the last successful check
  AsyncMutex check_lock;              // one update check at a time
};

}  // namespace bc::updates
