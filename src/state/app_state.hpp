#pragma once
// The one managed state object handed to every command and background task.
#include <memory>

#include "db/pool.hpp"

namespace bc {

namespace vault {
class Vault;
}
namespace security {
class SecurityState;
}
namespace ssh {
class SessionRegistry;
class TransferRegistry;
}  // namespace ssh
namespace net {
class Network;
}
namespace updates {
struct Updates;
}
class Runtime;
class ChangeNotifier;

struct AppState {
  db::Pool db;
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<security::SecurityState> security;
  std::shared_ptr<ssh::SessionRegistry> sessions;    // "sessions lock"
  std::shared_ptr<ssh::TransferRegistry> transfers;  // "transfers lock"
  std::shared_ptr<net::Network> net;
  // Not part of the user-visible state: the executors and the event path to the window.
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<ChangeNotifier> notifier;
  // The updater's state, registered beside this one.
  std::shared_ptr<updates::Updates> updates;
};

}  // namespace bc
