#pragma once
// Tells the user interface that data or the network changed. Callable from any thread; with no
// window listening (headless runs, before the page loads) an event simply goes nowhere.
#include <nlohmann/json.hpp>

#include <functional>
#include <string_view>

namespace bc {

class ChangeNotifier {
public:
  // Broadcasts one event with its payload to every listener of the page.
  using Emit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

  explicit ChangeNotifier(Emit emit = {}) : emit_(std::move(emit)) {}

  // true: "data-changed" (remote operations applied, identity adopted); false: "network-changed".
  void operator()(bool data_changed) const { emit(data_changed ? "data-changed" : "network-changed", nullptr); }
  // Any broadcast event, such as "update-available".
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const {
    if (emit_) emit_(event, payload);
  }

private:
  Emit emit_;
};

}  // namespace bc
