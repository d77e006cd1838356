#pragma once
// The DNS message form that multicast DNS uses (RFC 1035 with the mDNS bits of RFC 6762), as far
// as LAN discovery needs it: questions, and PTR, SRV, TXT, A and AAAA records. Every byte comes
// from whoever shares the network, so reading is strict: the packet size, the record counts, the
// name and label lengths and the compression pointers are bounded (a pointer must point before
// all of its name read so far, so pointers cannot loop), and rdata must fill its stated length exactly. Records of
// other types are stepped over. Writing never compresses names.
#include <asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace bc::net::mdns {

// The largest packet read or written (an mDNS packet over Ethernet jumbo frames, RFC 6762 17).
inline constexpr std::size_t kMaxPacket = 9000;
// Questions and records (all three record sections together) one packet may hold.
inline constexpr std::size_t kMaxQuestions = 32;
inline constexpr std::size_t kMaxRecords = 128;
// A name's encoded length (RFC 1035 2.3.4), one label's, and how many pointers one name follows.
inline constexpr std::size_t kMaxNameLength = 255;
inline constexpr std::size_t kMaxLabelLength = 63;
inline constexpr std::size_t kMaxPointers = 16;
// Strings one TXT record may hold.
inline constexpr std::size_t kMaxTxtStrings = 32;

enum class Type : std::uint16_t { A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33, ANY = 255 };
inline constexpr std::uint16_t kClassIn = 1;
// The top bit of a record's class: cache flush (records), unicast answer wanted (questions).
inline constexpr std::uint16_t kClassTopBit = 0x8000;
inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;

// A domain name as its labels, without the root. Labels may hold any bytes; names compare
// without regard to ASCII case.
using Name = std::vector<std::string>;
bool same_name(const Name& a, const Name& b);
// Dotted text for logs, with dots, backslashes and control characters escaped.
std::string name_text(const Name& name);

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // without the top bit
  bool unicast_response = false;
};

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // without the top bit
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  // By type: PTR and SRV `target`; SRV `priority`, `weight`, `port`; TXT `txt`; A and AAAA
  // `address`.
  Name target;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::vector<std::string> txt;
  asio::ip::address address;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  // Answer, authority and additional records, in that order (discovery reads them alike).
  std::vector<Record> records;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
};

// Reads one packet. Fails with a lower-case description of the first fault.
Result<Message> decode(std::span<const std::uint8_t> packet);

// Writes `message` with all its records in the answer section. Fails when a name or label is too
// long, a label is empty, a TXT string exceeds 255 bytes, a record's type is not one above, the
// counts exceed the bounds or the packet exceeds kMaxPacket.
Result<std::vector<std::uint8_t>> encode(const Message& message);

}  // namespace bc::net::mdns
