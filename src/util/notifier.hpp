#pragma once
// Tells the user interface that data or the network changed. Callable from any thread; with no
// window listening (headless runs, before the page loads) an event simply goes nowhere.
#include <nlohmann/json.hpp>

#include <functional>
#include <initializer_list>
#include <string_view>

namespace bc {

// The lists of data the page loads, as a "data-changed" event names them.
enum class DataList { Teams, Connections, Tags, SmartViews, Credentials };

constexpr std::string_view data_list_name(DataList l) {
  switch (l) {
    case DataList::Teams: return "teams";
    case DataList::Connections: return "connections";
    case DataList::Tags: return "tags";
    case DataList::SmartViews: return "smartViews";
    case DataList::Credentials: return "credentials";
  }
  return "teams";
}

class ChangeNotifier {
public:
  // Broadcasts one event with its payload to every listener of the page.
  using Emit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

  explicit ChangeNotifier(Emit emit = {}) : emit_(std::move(emit)) {}

  // true: "data-changed" (remote operations applied, identity adopted); false: "network-changed".
  // Both with the payload null: the page reads every list again.
  void operator()(bool data_changed) const { emit(data_changed ? "data-changed" : "network-changed", nullptr); }
  // "data-changed" naming the lists a change touched, {"lists": [...]}: the page reads only those.
  void data_changed(std::initializer_list<DataList> lists) const {
    auto names = nlohmann::ordered_json::array();
    for (auto l : lists) names.push_back(data_list_name(l));
    emit("data-changed", {{"lists", std::move(names)}});
  }
  // Any broadcast event, such as "update-available".
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const {
    if (emit_) emit_(event, payload);
  }

private:
  Emit emit_;
};

}  // namespace bc
