#pragma once
// A transfer channel that keeps only the final message (done, cancelled or failed).
#include <chrono>
#include <future>
#include <optional>
#include <span>

#include "commands/table.hpp"

namespace bc::test {

class FinalChannel : public commands::Channel {
public:
  void send_json(const nlohmann::ordered_json& m) override {
    if (m["type"] != "progress") done_.set_value(m);
  }
  void send_bytes(std::span<const std::uint8_t>) override {}
  nlohmann::ordered_json wait() { return final_.get(); }
  // The final message, or none when it has not come within `timeout` (a transfer that stalls).
  std::optional<nlohmann::ordered_json> wait_for(std::chrono::milliseconds timeout) {
    if (final_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return final_.get();
  }

private:
  std::promise<nlohmann::ordered_json> done_;
  std::future<nlohmann::ordered_json> final_ = done_.get_future();
};

}  // namespace bc::test
