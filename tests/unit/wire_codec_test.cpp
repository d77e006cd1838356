// The SSH wire reader and writer that the key, certificate, private-key, agent, probe and SFTP
// code share. Every byte they read comes from a server or a file: a read never goes past its
// input, and once one read fails every later one fails too, so callers may check once.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sshkey/wire.hpp"

namespace {

using bc::ssh::wire::Bytes;
using bc::ssh::wire::Reader;
using bc::ssh::wire::Writer;

TEST(WireReader, RefusesTruncatedAndOverlongFieldsForGood) {
  struct Case {
    const char* what;
    Bytes input;
    std::function<bool(Reader&)> read;
  };
  const Case cases[] = {
      {"a byte of nothing", {}, [](Reader& r) { return r.u8().has_value(); }},
      {"a boolean of nothing", {}, [](Reader& r) { return r.boolean().has_value(); }},
      {"a u32 of three bytes", {0, 0, 1}, [](Reader& r) { return r.u32().has_value(); }},
      {"a u64 of seven bytes", {0, 0, 0, 0, 0, 0, 1}, [](Reader& r) { return r.u64().has_value(); }},
      {"a string with a cut length", {0, 0, 1}, [](Reader& r) { return r.string().has_value(); }},
      {"a string without its bytes", {0, 0, 0, 1}, [](Reader& r) { return r.string().has_value(); }},
      {"a string one byte short", {0, 0, 0, 3, 'a', 'b'}, [](Reader& r) { return r.string().has_value(); }},
      {"a string claiming 4 GiB",
       {0xff, 0xff, 0xff, 0xff, 'a', 'b', 'c', 'd'},
       [](Reader& r) { return r.string().has_value(); }},
      {"a text one byte short", {0, 0, 0, 3, 'a', 'b'}, [](Reader& r) { return r.text().has_value(); }},
      {"raw bytes past the end", {1, 2}, [](Reader& r) { return r.raw(3).has_value(); }},
      {"a second string past the end",
       {0, 0, 0, 1, 'a', 0, 0, 0, 2, 'b'},
       [](Reader& r) { return r.string().has_value() && r.string().has_value(); }},
  };
  for (const auto& c : cases) {
    Reader r(c.input);
    EXPECT_FALSE(c.read(r)) << c.what;
    EXPECT_TRUE(r.failed()) << c.what;
    EXPECT_EQ(r.remaining(), 0u) << c.what;
    EXPECT_TRUE(r.empty()) << c.what;
    // The bytes left would hold a byte or an empty read, but a failed reader gives nothing more.
    EXPECT_FALSE(r.u8()) << c.what;
    EXPECT_FALSE(r.raw(0)) << c.what;
  }
}

TEST(WireReader, ReadsFieldsThatFillTheInputExactly) {
  const Bytes input{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 'h',  'i', 0x01,
                    0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x00};
  Reader r(input);
  EXPECT_EQ(r.boolean(), true);
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_EQ(r.text(), "hi");
  EXPECT_EQ(r.offset(), 11u);
  EXPECT_EQ(r.u64(), 0x0102030405060708u);
  EXPECT_EQ(r.remaining(), 4u);
  auto empty = r.string();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.failed());
}

TEST(WireWriter, WritesBigEndianFieldsOfItsOwnOrIntoAGivenBuffer) {
  const Bytes fields{0x07, 0x01, 0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                     0x08, 0x00, 0x00, 0x00, 0x02, 'o',  'k',  0x00, 0x00, 0x00, 0x00, 'r'};
  auto write = [](Writer& w) {
    w.u8(7).boolean(true).u32(0xdeadbeef).u64(0x0102030405060708).string("ok").string(Bytes{}).raw("r");
  };
  Writer own;
  write(own);
  EXPECT_EQ(own.bytes(), fields);

  // A packet written straight into a connection's output keeps what was there before it.
  Bytes out{0xaa, 0xbb};
  Writer into(out);
  write(into);
  Bytes expected{0xaa, 0xbb};
  expected.insert(expected.end(), fields.begin(), fields.end());
  EXPECT_EQ(out, expected);
  EXPECT_EQ(&into.bytes(), &out);
}

}  // namespace
