#pragma once
// A transfer channel that keeps only the final message (done, cancelled or failed).
#include <future>
#include <span>

#include "commands/table.hpp"

namespace bc::test {

class FinalChannel : public commands::Channel {
public:
  void send_json(const nlohmann::ordered_json& m) override {
    if (m["type"] != "progress") done_.set_value(m);
  }
  void send_bytes(std::span<const std::uint8_t>) override {}
  nlohmann::ordered_json wait() { return done_.get_future().get(); }

private:
  std::promise<nlohmann::ordered_json> done_;
};

}  // namespace bc::test
