// The SOCKS5 exchange of dynamic forwards, byte for byte.
#include <gtest/gtest.h>

#include "ssh/forward/socks5.hpp"

namespace bc::ssh::forward {
namespace {

using Bytes = std::vector<std::uint8_t>;
using State = Socks5Server::State;

// Joins the parts in order, so a case can spell out greeting, request header, name and port
// separately while the server gets one run of bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Version 5, one method offered, and that method is 0x00, no authentication.
const Bytes kHello{0x05, 0x01, 0x00};
const Bytes kChosen{0x05, 0x00};
// A SOCKS5 reply of ten bytes: version, result code, reserved byte, address type 0x01 for IPv4,
// then four address bytes and two port bytes that stay zero.
Bytes reply(std::uint8_t code) { return {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }

// host and port have defaults because they are compared for State::Connect alone; a case ending in
// another state may leave them out.
struct Case {
  std::string what;
  Bytes in;
  Bytes out;  // everything the server writes
  State state;
  std::string failure;  // display text, empty for none
  std::string host = {};
  std::uint16_t port = 0;
};

TEST(Socks5, RepliesByteForByte) {
  // Ports are big-endian: 0x1F, 0x90 gives 0x1F * 256 + 0x90 = 8080. The UDP ASSOCIATE case stops
  // after four request bytes, so its refusal has to come from the header, without waiting for an
  // address. A SOCKS4 client gets no bytes back, and a bad host name gets nothing beyond kChosen.
  const std::vector<Case> cases{
      {"SOCKS4 client",
       {0x04, 0x01, 0x00, 0x50, 127, 0, 0, 1, 0x00},
       {},
       State::Failed,
       "SOCKS client error: only SOCKS5 is supported"},
      {"user/password only",
       {0x05, 0x01, 0x02},
       {0x05, 0xFF},
       State::Failed,
       "SOCKS client error: authentication is not supported"},
      {"no methods at all",
       {0x05, 0x00},
       {0x05, 0xFF},
       State::Failed,
       "SOCKS client error: authentication is not supported"},
      {"BIND", cat({kHello, {0x05, 0x02, 0x00, 0x01, 1, 2, 3, 4, 0, 80}}), cat({kChosen, reply(0x07)}), State::Failed,
       "SOCKS client error: only CONNECT is supported"},
      {"UDP ASSOCIATE", cat({kHello, {0x05, 0x03, 0x00, 0x01}}), cat({kChosen, reply(0x07)}), State::Failed,
       "SOCKS client error: only CONNECT is supported"},
      {"unknown address type", cat({kHello, {0x05, 0x01, 0x00, 0x05}}), cat({kChosen, reply(0x08)}), State::Failed,
       "SOCKS client error: unsupported address type"},
      {"name that is not UTF-8", cat({kHello, {0x05, 0x01, 0x00, 0x03, 0x02, 0xFF, 0xFE, 0x00, 0x50}}), kChosen,
       State::Failed, "SOCKS client error: invalid host name"},
      {"IPv4", cat({kHello, {0x05, 0x01, 0x00, 0x01, 10, 0, 0, 7, 0x1F, 0x90}}), kChosen, State::Connect, "",
       "10.0.0.7", 8080},
      {"name, with gssapi offered too",
       cat({{0x05, 0x02, 0x01, 0x00},
            {0x05, 0x01, 0x00, 0x03, 11},
            {'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'},
            {0x01, 0xBB}}),
       kChosen, State::Connect, "", "example.com", 443},
      {"empty name is passed on", cat({kHello, {0x05, 0x01, 0x00, 0x03, 0x00, 0x00, 0x16}}), kChosen, State::Connect,
       "", "", 22},
      {"request version is not checked", cat({kHello, {0x04, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x00, 0x50}}), kChosen,
       State::Connect, "", "127.0.0.1", 80},
      {"IPv6",
       cat({kHello, {0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}}),
       kChosen, State::Connect, "", "2001:db8::1", 80},
      {"half a request", cat({kHello, {0x05, 0x01, 0x00, 0x01, 10}}), kChosen, State::Request, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All at once and one byte at a time give the same exchange.
    for (const bool bytewise : {false, true}) {
      Socks5Server s;
      Bytes written;
      // Copies the output before consume_output discards it. Collecting after each feed lets
      // answers made at different bytes add up to one stream to compare.
      auto drain = [&] {
        written.insert(written.end(), s.output().begin(), s.output().end());
        s.consume_output();
      };
      if (bytewise) {
        // Feeding goes on after a failure, so a server that answered again to the remaining bytes
        // would make written longer than c.out.
        for (auto b : c.in) {
          s.feed({&b, 1});
          drain();
        }
      } else {
        s.feed(c.in);
        drain();
      }
      EXPECT_EQ(written, c.out);
      EXPECT_EQ(s.state(), c.state);
      EXPECT_EQ(s.failure() ? s.failure()->display() : "", c.failure);
      if (c.state == State::Connect) {
        EXPECT_EQ(s.host(), c.host);
        EXPECT_EQ(s.port(), c.port);
      }
    }
  }
}

TEST(Socks5, ConnectOutcomeAndEarlyData) {
  Socks5Server ok;
  // The request ends with the port bytes 0x00, 0x50 (80). G and E are the client's own data, sent
  // before the server has answered.
  ok.feed(cat({kHello, {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x00, 0x50}, {'G', 'E'}}));
  ok.consume_output();
  // Bytes that arrive while the connect is pending join the same leftover, behind the earlier
  // ones.
  ok.feed(Bytes{'T'});
  EXPECT_EQ(Bytes(ok.leftover().begin(), ok.leftover().end()), (Bytes{'G', 'E', 'T'}));
  ok.connect_result(true);
  EXPECT_EQ(Bytes(ok.output().begin(), ok.output().end()), reply(0x00));  // never the real bound address
  EXPECT_EQ(ok.state(), State::Relay);

  Socks5Server refused;
  refused.feed(cat({kHello, {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x00, 0x50}}));
  refused.consume_output();
  // The client learns just code 0x05; the error passed in becomes failure() with its text
  // unchanged.
  refused.connect_result(false, AppError::ssh("The server could not connect to 127.0.0.1:80 (refused)"));
  EXPECT_EQ(Bytes(refused.output().begin(), refused.output().end()), reply(0x05));
  EXPECT_EQ(refused.state(), State::Failed);
  EXPECT_EQ(refused.failure()->display(), "The server could not connect to 127.0.0.1:80 (refused)");
}

TEST(Socks5, Ipv6TextForm) {
  // Writes each group high byte first, 0x2001 as 0x20, 0x01. Eight groups fill the 16 bytes
  // exactly; the index is unchecked, so a caller must not pass more.
  auto text = [](std::initializer_list<std::uint16_t> groups) {
    std::array<std::uint8_t, 16> a{};
    std::size_t i = 0;
    for (auto g : groups) {
      a[i++] = static_cast<std::uint8_t>(g >> 8);
      a[i++] = static_cast<std::uint8_t>(g);
    }
    return Socks5Server::ipv6_text(a);
  };
  EXPECT_EQ(text({0, 0, 0, 0, 0, 0, 0, 1}), "::1");
  EXPECT_EQ(text({0, 0, 0, 0, 0, 0, 0, 0}), "::");
  EXPECT_EQ(text({1, 0, 0, 0, 0, 0, 0, 0}), "1::");
  EXPECT_EQ(text({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1");  // one zero group stays
  EXPECT_EQ(text({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1");     // the first of equal runs
  EXPECT_EQ(text({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1");             // the longest run
  EXPECT_EQ(text({0xFE80, 0, 0, 0, 0xABCD, 0, 0, 0}), "fe80::abcd:0:0:0");
  // An IPv4-mapped address shows its last two groups in dotted form: 0x0102 gives 1.2 and 0x0304
  // gives 3.4.
  EXPECT_EQ(text({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}), "::ffff:1.2.3.4");
}

}  // namespace
}  // namespace bc::ssh::forward
