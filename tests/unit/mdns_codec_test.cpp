// The multicast-DNS reader meets whatever anyone on the local network sends: hostile packets
// (lying counts, pointer loops, overlong names, short rdata) are refused whole, and only
// well-formed announcements of our service with a valid node id become discovery events.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "net/mdns.hpp"
#include "net/mdns_codec.hpp"
#include "util/hex.hpp"

namespace bc::net::mdns {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// Raw packet pieces, for the packets the writer would never produce.
struct Raw {
  // The size of this buffer is also the offset of the next byte written, so a test can read it to
  // aim a name pointer.
  Bytes b;
  Raw& u8(unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  // High byte first, as DNS wants it. u8 keeps just the low eight bits, so 0x8400 goes out as
  // 0x84, 0x00.
  Raw& u16(unsigned v) { return u8(v >> 8).u8(v & 0xFF); }
  Raw& u32(unsigned v) { return u16(v >> 16).u16(v & 0xFFFF); }
  // Writes the length byte and the text but no end of name: the caller adds u8(0) or a pointer.
  // The length is not checked, and above 63 the byte would no longer read as a plain label.
  Raw& label(const std::string& s) {
    u8(static_cast<unsigned>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Twelve bytes: id, flags and four counts, the last two zero. The first name therefore starts at
  // offset 12, which the pointer cases below rely on. The counts are written as given and need not
  // match what follows.
  Raw& header(unsigned qd, unsigned an, unsigned flags = 0x8400) {
    return u16(0).u16(flags).u16(qd).u16(an).u16(0).u16(0);
  }
  // A record's fixed part after its name.
  Raw& rr(unsigned type, unsigned rdlength, unsigned ttl = 120) { return u16(type).u16(1).u32(ttl).u16(rdlength); }
};

// The key pair is made on the first call and kept, so every later call returns the same id and
// tests can compare against it. sodium_init returns 1 when it has already run, hence the check for
// at least 0.
std::string node_id() {
  static const std::string id = [] {
    EXPECT_GE(sodium_init(), 0);
    unsigned char pk[32], sk[64];
    crypto_sign_keypair(pk, sk);
    return hex_encode(std::span<const std::uint8_t>(pk, 32));
  }();
  return id;
}

Record record(Name name, Type type, std::uint32_t ttl = 120) {
  Record r;
  r.name = std::move(name);
  r.type = static_cast<std::uint16_t>(type);
  r.ttl = ttl;
  return r;
}

// An announcement as our responder writes it.
Message announcement(const std::string& id, std::uint16_t port, std::vector<std::string> addresses,
                     std::uint32_t ttl = 120, const std::string& service = "_brindlecrest") {
  // The same label names the instance and the host, so PTR leads to SRV, and SRV leads to the
  // address records.
  const std::string label = instance_label(id);
  const Name svc{service, "_udp", "local"};
  const Name instance{label, service, "_udp", "local"};
  const Name host{label, "local"};
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  // The order of the records matters to the tests, which change them by index: 0 is PTR, 1 is SRV,
  // 2 is TXT, and addresses start at 3.
  auto ptr = record(svc, Type::PTR, ttl);
  ptr.target = instance;
  m.records.push_back(ptr);
  auto srv = record(instance, Type::SRV, ttl);
  srv.port = port;
  srv.target = host;
  m.records.push_back(srv);
  auto txt = record(instance, Type::TXT, ttl);
  txt.txt = {"v=1"};
  m.records.push_back(txt);
  for (const auto& a : addresses) {
    auto r = record(host, make_address(a).is_v4() ? Type::A : Type::AAAA, ttl);
    r.address = make_address(a);
    m.records.push_back(r);
  }
  return m;
}

std::vector<Heard> heard(const Message& m, const udp::endpoint& from = udp::endpoint(make_address("192.0.2.9"), 5353)) {
  auto bytes = encode(m);
  EXPECT_TRUE(bytes) << bytes.error().display();
  return read_announcements(*bytes, from, kServiceName);
}

TEST(MdnsCodec, WritesAndReadsBackEveryRecordKind) {
  auto m = announcement(node_id(), 47474, {"192.0.2.7", "2001:db8::7"});
  Question q;
  q.name = {"_brindlecrest", "_udp", "local"};
  q.type = static_cast<std::uint16_t>(Type::PTR);
  q.unicast_response = true;
  m.questions.push_back(q);
  // On the wire this flag shares the 16-bit class field with the class itself, as unicast_response
  // does in a question, so both must be split off again when read.
  m.records[1].cache_flush = true;
  auto bytes = encode(m);
  ASSERT_TRUE(bytes);
  auto back = decode(*bytes);
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_TRUE(same_name(back->questions[0].name, q.name));
  EXPECT_TRUE(back->questions[0].unicast_response);
  // PTR, SRV and TXT plus one record for each of the two addresses.
  ASSERT_EQ(back->records.size(), 5u);
  EXPECT_TRUE(same_name(back->records[0].target, m.records[0].target));
  EXPECT_EQ(back->records[1].port, 47474);
  EXPECT_TRUE(back->records[1].cache_flush);
  EXPECT_EQ(back->records[2].txt, std::vector<std::string>{"v=1"});
  EXPECT_EQ(back->records[3].address, make_address("192.0.2.7"));
  EXPECT_EQ(back->records[4].address, make_address("2001:db8::7"));
  EXPECT_TRUE(same_name({"A", "b"}, {"a", "B"}));
  // A dot inside a label is escaped so that it cannot pass for a separator, and a control byte
  // becomes three decimal digits. The final dot stands for the root.
  EXPECT_EQ(name_text({"a.b", "c\x01"}), "a\\.b.c\\001.");
}

TEST(MdnsCodec, FollowsBackwardPointersAndStepsOverUnknownTypes) {
  // Question "_x._udp.local", then a record named by a pointer to it with a label in front,
  // then an unknown type, then a PTR whose target points into the first name's middle.
  Raw r;
  r.header(1, 3);
  // This is 12, the size of the header. A pointer is two bytes with the top two bits set, so 0xC0
  // followed by 12 points to "_x".
  const unsigned first = static_cast<unsigned>(r.b.size());
  r.label("_x").label("_udp").label("local").u8(0).u16(12).u16(1);
  r.label("host").u8(0xC0).u8(first).rr(1, 4).u8(10).u8(0).u8(0).u8(1);
  // Type 99 has no parser here, so the reader has to skip its three bytes by rdlength. A wrong
  // step would misread the PTR record that follows.
  r.u8(0xC0).u8(first).rr(99, 3).u8(1).u8(2).u8(3);
  // "_x" takes three bytes with its length, so first + 3 is where "_udp" begins. The rdlength of 2
  // counts the pointer, not the longer name it expands to.
  r.u8(0xC0).u8(first).rr(12, 2).u8(0xC0).u8(first + 3);
  auto m = decode(r.b);
  ASSERT_TRUE(m) << m.error().display();
  ASSERT_EQ(m->records.size(), 3u);
  EXPECT_EQ(m->records[0].name, (Name{"host", "_x", "_udp", "local"}));
  EXPECT_EQ(m->records[0].address, make_address("10.0.0.1"));
  EXPECT_EQ(m->records[1].type, 99);
  EXPECT_EQ(m->records[2].target, (Name{"_udp", "local"}));
}

TEST(MdnsCodec, RefusesHostilePackets) {
  struct Case {
    const char* what;
    Bytes packet;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"short header", Raw().u16(0).u16(0).b, "packet shorter than a header"});
  // One hundred records are promised and no bytes follow the header.
  cases.push_back({"counts past the packet", Raw().header(0, 100).b, "counts exceed the packet"});
  // This count does not fit the packet either, yet the error names the limit, so the limit is
  // checked before the count is compared with the packet's size.
  cases.push_back({"too many records", Raw().header(0, 0xFFFF).b, "too many records"});
  cases.push_back({"too many questions", Raw().header(0xFFFF, 0).b, "too many questions"});
  // The pointer sits at offset 12 and names offset 12.
  cases.push_back({"pointer to itself", Raw().header(1, 0).u8(0xC0).u8(12).u16(12).u16(1).b,
                   "name pointer does not point backwards"});
  cases.push_back({"forward pointer", Raw().header(1, 0).u8(0xC0).u8(14).u16(12).u16(1).u8(0).b,
                   "name pointer does not point backwards"});
  {
    // A label followed by a pointer back to that label: each pointer points before itself, but
    // following them would loop for ever.
    Raw r;
    // The label fills offsets 12 to 15 and the pointer at 16 names 12. Comparing the target with
    // the pointer's own offset would let this through, so the reader needs a stricter bound.
    r.header(1, 0).label("abc").u8(0xC0).u8(12).u16(12).u16(1);
    cases.push_back({"pointer loop through a label", r.b, "name pointer does not point backwards"});
  }
  {
    Raw r;
    r.header(1, 0);
    // Each label has the longest legal length, but five of them take 5 * 64 + 1 = 321 bytes, so
    // the total is what gets refused.
    for (int i = 0; i < 5; ++i) r.label(std::string(63, 'a'));
    r.u8(0).u16(12).u16(1);
    cases.push_back({"name over 255 bytes", r.b, "name is too long"});
  }
  // The top bits of 0x41 are 01, which is neither a length (00) nor a pointer (11).
  cases.push_back({"extended label kind", Raw().header(1, 0).u8(0x41).u8(0).u16(12).u16(1).b,
                   "name has a label of an unknown kind"});
  // The label claims ten bytes and four follow.
  cases.push_back({"label past the end", Raw().header(1, 0).u8(10).u32(0x61616161).b, "packet ends inside a name"});
  cases.push_back({"name without its end", Raw().header(1, 0).label("abcd").b, "packet ends inside a name"});
  cases.push_back(
      {"question cut short", Raw().header(1, 0).label("a").u8(0).u16(12).u8(0).b, "packet ends inside a field"});
  // All five stated bytes are present, so the refusal comes from the length an A record must have
  // and not from a short packet.
  cases.push_back({"A of 5 bytes", Raw().header(0, 1).u8(0).rr(1, 5).u32(0).u8(0).b, "A record of the wrong length"});
  cases.push_back({"AAAA of 4 bytes", Raw().header(0, 1).u8(0).rr(28, 4).u32(0).b, "AAAA record of the wrong length"});
  cases.push_back(
      {"rdata past the packet", Raw().header(0, 1).u8(0).rr(99, 40).u32(0).b, "record data runs past the packet"});
  // The string claims five bytes, and five do follow in the packet, but only one lies inside the
  // record. The bound must be the record's end, not the packet's.
  cases.push_back({"TXT string past its record", Raw().header(0, 1).u8(0).rr(16, 2).u8(5).u8('a').u32(0).b,
                   "TXT string runs past its record"});
  cases.push_back(
      {"SRV too short", Raw().header(0, 1).u8(0).rr(33, 6).u16(0).u16(0).u16(1).u32(0).b, "SRV record too short"});
  // The name takes four bytes where the record states one. Reading it whole and carrying on would
  // lose the start of the next record.
  cases.push_back({"PTR name overrunning its rdata", Raw().header(0, 1).u8(0).rr(12, 1).label("ab").u8(0).u32(0).b,
                   "record data does not fill its stated length"});
  // Eight bytes are stated: six fixed ones, one for the root name, and one left over.
  cases.push_back({"SRV with bytes after its target",
                   Raw().header(0, 1).u8(0).rr(33, 8).u16(0).u16(0).u16(1).u8(0).u8(7).u32(0).b,
                   "record data does not fill its stated length"});
  {
    Raw r;
    // Each zero is the length byte of an empty string, so 33 strings fill the record exactly and
    // their number is the only thing to refuse.
    r.header(0, 1).u8(0).rr(16, 33);
    for (int i = 0; i < 33; ++i) r.u8(0);
    r.u32(0);
    cases.push_back({"TXT of 33 strings", r.b, "TXT record has too many strings"});
  }
  cases.push_back({"over 9000 bytes", Bytes(kMaxPacket + 1, 0), "packet too large"});
  for (const auto& c : cases) {
    // decode gives the precise reason, while read_announcements turns the same bytes into an empty
    // list, so its caller never gets a partial result.
    auto m = decode(c.packet);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error().detail(), c.error) << c.what;
    EXPECT_TRUE(read_announcements(c.packet, udp::endpoint(), kServiceName).empty()) << c.what;
  }
}

TEST(MdnsCodec, WriterRefusesWhatItCannotWrite) {
  // The message is built anew for each refusal so that one fault is tested at a time. A label
  // holds at most 63 bytes, an empty one would read as the end of the name, and a TXT string has a
  // single length byte, so 256 cannot be written.
  auto m = announcement(node_id(), 1, {});
  m.records[0].target = {std::string(64, 'a')};
  EXPECT_FALSE(encode(m));
  m = announcement(node_id(), 1, {});
  m.records[0].target = {""};
  EXPECT_FALSE(encode(m));
  m = announcement(node_id(), 1, {});
  m.records[2].txt = {std::string(256, 'a')};
  EXPECT_FALSE(encode(m));
  m = announcement(node_id(), 1, {});
  m.records[0].type = 99;
  EXPECT_FALSE(encode(m));
}

TEST(MdnsAnnouncements, ReadsOurServiceOnly) {
  const auto id = node_id();
  // The 32-byte key is 256 bits. At five bits a character that takes 52 characters, which fits the
  // 63-byte limit of a label.
  EXPECT_EQ(instance_label(id).size(), 52u);

  auto got = heard(announcement(id, 47474, {"192.0.2.7", "192.0.2.9", "2001:db8::7", "fe80::1", "224.0.0.1"}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event.kind, Event::Kind::Discovered);
  EXPECT_EQ(got[0].event.node_id, id);
  EXPECT_EQ(got[0].ttl, std::chrono::seconds(120));
  // The packet's source first, then the host's addresses (IPv4 first); a link-local address
  // without its interface and a multicast address are not dialable.
  const std::vector<udp::endpoint> want{
      {make_address("192.0.2.9"), 47474}, {make_address("192.0.2.7"), 47474}, {make_address("2001:db8::7"), 47474}};
  EXPECT_EQ(got[0].event.addresses, want);

  // A withdrawn announcement.
  got = heard(announcement(id, 47474, {"192.0.2.7"}, 0));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event.kind, Event::Kind::Expired);

  // Addresses are bounded.
  std::vector<std::string> many;
  // Forty host addresses and the packet's source are offered, and sixteen are kept.
  for (int i = 1; i <= 40; ++i) many.push_back("10.0.0." + std::to_string(i));
  got = heard(announcement(id, 1, many));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event.addresses.size(), 16u);

  // Skipped: another service, an instance label that is not a node id (or not a valid key), no
  // SRV record, port 0, and a query.
  EXPECT_TRUE(heard(announcement(id, 1, {}, 120, "_other")).empty());
  auto bad = announcement(id, 1, {});
  bad.records[0].target[0] = "notanodeid";
  EXPECT_TRUE(heard(bad).empty());
  bad = announcement(id, 1, {});
  bad.records[0].target[0] = std::string(52, 'a');  // 32 zero bytes: not a valid public key
  // The SRV record is renamed to match the new target. Otherwise the missing SRV would explain the
  // refusal and the key check would go untested.
  bad.records[1].name = bad.records[0].target;
  EXPECT_TRUE(heard(bad).empty());
  bad = announcement(id, 1, {});
  // Index 1 is the SRV record, without which there is no port to dial.
  bad.records.erase(bad.records.begin() + 1);
  EXPECT_TRUE(heard(bad).empty());
  EXPECT_TRUE(heard(announcement(id, 0, {})).empty());
  auto query = announcement(id, 1, {});
  query.flags = 0;
  EXPECT_TRUE(heard(query).empty());

  // The same device named twice in one packet counts once; the label is read in either case.
  auto twice = announcement(id, 1, {});
  twice.records.push_back(twice.records[0]);
  // Only the copied PTR is changed to upper case. Both spellings decode to the same node id, which
  // is what makes them one device.
  for (auto& c : twice.records.back().target[0]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(heard(twice).size(), 1u);
}

}  // namespace
}  // namespace bc::net::mdns
