#include <gtest/gtest.h>

#include "util/big_endian.hpp"
#include "util/error.hpp"
#include "util/hex.hpp"
#include "util/secret.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/ulid.hpp"
#include "util/utf8.hpp"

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
      {"+a", std::nullopt},  // a pair is two digits, never a signed number
      {" a", std::nullopt},
      {"0x", std::nullopt},
      {"aB", std::vector<std::uint8_t>{0xab}},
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

// Text from a server or a peer, as a terminal, a card or the log shows it.
TEST(VisibleText, ControlsBidiAndBrokenBytesAreShownNeverObeyed) {
  using text::Layout;
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::string lines;  // Layout::Lines
    std::string line;   // Layout::Line (LogLine differs only in backslashes)
  };
  const Case cases[] = {
      // Printable UTF-8 is untouched, joiners of emoji sequences included.
      {"Welcome to \u00c4rger 日本 🙂 👩\u200d💻 \\o/", "Welcome to \u00c4rger 日本 🙂 👩\u200d💻 \\o/",
       "Welcome to \u00c4rger 日本 🙂 👩\u200d💻 \\o/"},
      // Colours, screen clearing, a window title, a bell: every escape sequence shows.
      {"\x1b[31mred\x1b[0m\x1b[2J\x1b]0;owned\x07", "\\x1b[31mred\\x1b[0m\\x1b[2J\\x1b]0;owned\\x07",
       "\\x1b[31mred\\x1b[0m\\x1b[2J\\x1b]0;owned\\x07"},
      {"a\0b\x7f"s, "a\\x00b\\x7f", "a\\x00b\\x7f"},
      // Bidirectional overrides, embeddings, isolates and marks; the line separators.
      {"invoice\u202Efdp.exe", "invoice\\u{202e}fdp.exe", "invoice\\u{202e}fdp.exe"},
      {"\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069\u200E\u200F\u061C",
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{2066}\\u{2067}\\u{2068}\\u{2069}\\u{200e}\\u{200f}\\u{61c}",
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{2066}\\u{2067}\\u{2068}\\u{2069}\\u{200e}\\u{200f}\\u{61c}"},
      {"a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c", "a\\u{2028}b\\u{2029}c"},
      // C1 controls as characters (CSI, NEL), and as lone bytes, which are not UTF-8.
      {"\u009b31m\u0085", "\\u{9b}31m\\u{85}", "\\u{9b}31m\\u{85}"},
      {"\x9b"
       "31m",
       "\\x9b31m", "\\x9b31m"},
      // Overlong, surrogate, past U+10FFFF, cut short: every byte shows.
      {"\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|\xe2\x82", "\\xc0\\xaf|\\xed\\xa0\\x80|\\xf4\\x90\\x80\\x80|\\xe2\\x82",
       "\\xc0\\xaf|\\xed\\xa0\\x80|\\xf4\\x90\\x80\\x80|\\xe2\\x82"},
      // Lines keep LF, TAB and CR LF; a lone CR would write over its line.
      {"one\ntwo\r\nthree\tx\rover\r", "one\ntwo\r\nthree\tx\\rover\\r", "one\\ntwo\\r\\nthree\\tx\\rover\\r"},
  };
  for (const auto& c : cases) {
    const auto lines = text::visible(c.in, Layout::Lines);
    const auto line = text::visible(c.in, Layout::Line);
    EXPECT_EQ(lines, c.lines) << c.in;
    EXPECT_EQ(line, c.line) << c.in;
    EXPECT_TRUE(valid_utf8(lines) && valid_utf8(line)) << c.in;
    // Made visible once is made visible for good.
    EXPECT_EQ(text::visible(lines, Layout::Lines), lines) << c.in;
    EXPECT_EQ(text::visible(line, Layout::Line), line) << c.in;
  }
  // A log line reads back unambiguously: a backslash of the text is doubled, an escape is not.
  EXPECT_EQ(text::visible("C:\\x1b\x1b", Layout::LogLine), "C:\\\\x1b\\x1b");
}

TEST(WholeTextStretch, EndsBeforeTheFirstByteThatIsNotWholeText) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::size_t stretch;
  } cases[] = {
      {"", 0},
      {"plain ascii, longer than one word of eight\r\n", 44},
      {"\x1b[31mred\x1b[0m", 12},
      // Whole characters of every length, at every offset from the word boundary.
      {"a\u00e9b\u20acc\U0001F600d", 13},
      {"1234567\u20ac", 10},
      // A character cut short by the end waits for its rest; one never finished is not text.
      {"12345678\xe2\x82", 8},
      {"1234\xf0\x9f\x98", 4},
      {"\xe2\x82x", 0},
      // NUL cannot travel as text, wherever it is in a word.
      {"abc\0def"s, 3},
      {"abcdefgh\0"s, 8},
      // Not strict UTF-8: lone continuation, overlong, surrogate, past U+10FFFF, Latin-1.
      {"ok\x80", 2},
      {"ok\xc0\xaf", 2},
      {"ok\xed\xa0\x80", 2},
      {"ok\xf4\x90\x80\x80", 2},
      {"caf\xe9 au lait", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole_text_stretch(c.in), c.stretch) << text::visible(c.in, text::Layout::Line);
    // What it takes is text by the stricter rule too.
    EXPECT_TRUE(valid_utf8(c.in.substr(0, whole_text_stretch(c.in))));
  }
  // Long text: the word-at-a-time path and the byte path agree on where it ends.
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += "line " + std::to_string(i) + " \u00e4\u00f6\u00fc\r\n";
  EXPECT_EQ(whole_text_stretch(long_text), long_text.size());
  for (std::size_t cut : {long_text.size() - 1, std::size_t{4097}, std::size_t{8191}}) {  // ASCII bytes
    std::string broken = long_text;
    broken[cut] = '\xff';
    EXPECT_EQ(whole_text_stretch(broken), cut);
  }
}
