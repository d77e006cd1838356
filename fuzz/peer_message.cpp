// The peer protocol's message reader on arbitrary bytes, as a request (what the request server
// reads from any node that connects) and as a response (what the client reads from the node it
// dialled). A message that reads must write back to text that reads as the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bc::net::protocol;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto request = decode_request(bytes)) {
    auto again = decode_request(encode(*request));
    if (!again || !(*again == *request)) std::abort();
  }
  if (auto response = decode_response(bytes)) {
    auto again = decode_response(encode(*response));
    if (!again || !(*again == *response)) std::abort();
  }
  return 0;
}
