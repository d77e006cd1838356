#pragma once
// A per-call message channel created by the page: the command table hands it to the module that
// streams answers (terminal output, transfer progress), so it sits below both.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <span>

namespace bc {

// Messages are delivered to the page in the order sent, from any thread; sending after the page
// went away is silently dropped.
class Channel {
public:
  virtual ~Channel() = default;
  virtual void send_json(const nlohmann::ordered_json& message) = 0;
  virtual void send_bytes(std::span<const std::uint8_t> bytes) = 0;
};
using ChannelPtr = std::shared_ptr<Channel>;

}  // namespace bc
