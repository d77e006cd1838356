#include <gtest/gtest.h>

#include "util/big_endian.hpp"
#include "util/error.hpp"
#include "util/hex.hpp"
#include "util/secret.hpp"
#include "util/time.hpp"
#include "util/ulid.hpp"

using namespace bc;

TEST(AppError, DisplayTexts) {
  struct Case {
    AppError e;
    const char* text;
  } cases[] = {
      {AppError::db("disk I/O error"), "database error: disk I/O error"},
      {AppError::migrate("checksum"), "migration error: checksum"},
      {AppError::io("No such file"), "io error: No such file"},
      {AppError::validation("Host is required"), "Host is required"},
      {AppError::crypto("the vault is locked"), "crypto error: the vault is locked"},
      {AppError::json("bad"), "serialization error: bad"},
      {AppError::not_found("update"), "update not found"},
      {AppError::ssh("Connection refused"), "Connection refused"},
      {AppError::net("peer offline"), "peer offline"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.text);
  EXPECT_EQ(AppError::validation("Host is required").debug(), "Validation(\"Host is required\")");
}

TEST(BigEndian, MostSignificantByteFirstInExactlyTheWidth) {
  const std::uint8_t bytes[8] = {0xfe, 0xdc, 0xba, 0x98, 0x01, 0x23, 0x45, 0x67};
  EXPECT_EQ(load_u16_be(bytes), 0xfedcu);
  EXPECT_EQ(load_u32_be(bytes), 0xfedcba98u);
  EXPECT_EQ(load_u32_be(bytes + 4), 0x01234567u);
  EXPECT_EQ(load_u64_be(bytes), 0xfedcba9801234567u);

  // Each store writes its own width between untouched neighbours, and loads back the same.
  auto stored = [](auto store, std::size_t width) {
    std::vector<std::uint8_t> out(width + 2, 0x55);
    store(out.data() + 1);
    EXPECT_EQ(out.front(), 0x55);
    EXPECT_EQ(out.back(), 0x55);
    return std::vector<std::uint8_t>(out.begin() + 1, out.end() - 1);
  };
  EXPECT_EQ(stored([](std::uint8_t* p) { store_u16_be(p, 0xfedc); }, 2), std::vector<std::uint8_t>(bytes, bytes + 2));
  EXPECT_EQ(stored([](std::uint8_t* p) { store_u32_be(p, 0xfedcba98); }, 4),
            std::vector<std::uint8_t>(bytes, bytes + 4));
  EXPECT_EQ(stored([](std::uint8_t* p) { store_u64_be(p, 0xfedcba9801234567); }, 8),
            std::vector<std::uint8_t>(bytes, bytes + 8));
}

TEST(Hex, EncodeDecodeTable) {
  const std::vector<std::uint8_t> bytes{0x00, 0xab, 0xff};
  EXPECT_EQ(hex_encode(bytes), "00abff");
  EXPECT_EQ(hex_decode("00ABff"), bytes);
  EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{5}), "05");
  struct Case {
    const char* text;
    std::optional<std::vector<std::uint8_t>> want;
  } cases[] = {
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"", std::vector<std::uint8_t>{}},
      {"+a", std::vector<std::uint8_t>{0x0a}},
      {"\xc3\xa9"
       "0",
       std::nullopt},              // odd length with a two-byte character
      {"\xc3\xa9", std::nullopt},  // even length, non-ASCII
      {"a+", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_decode(c.text), c.want) << c.text;
}

TEST(Ulid, FormatAndOrder) {
  std::string prev;
  for (int i = 0; i < 1000; ++i) {
    auto id = new_ulid();
    ASSERT_EQ(id.size(), 26u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
    EXPECT_LT(prev, id);
    prev = id;
  }
  const std::uint8_t zero[10] = {};
  EXPECT_EQ(ulid_from(0, zero), "00000000000000000000000000");
  EXPECT_GT(now_ms(), 1'700'000'000'000);
}

TEST(SecretBytes, MoveAndCompare) {
  auto a = SecretBytes::from(std::string_view("hunter2"));
  auto b = a.clone();
  EXPECT_TRUE(a.equals(b));
  SecretBytes c = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(c.view(), "hunter2");
  c.truncate(3);
  EXPECT_EQ(c.view(), "hun");
}
