/*
 * Turns the text of a release document into a checked `Release`. `parse_release` bounds the size,
 * lets `Reader` collect the known top-level members during one streaming parse, then validates and
 * converts them in turn. The first problem ends the work, and `bad` wraps its reason into the
 * error. The date and address checks use no JSON state and stand alone.
 */
#include "updates/manifest.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <set>
#include <vector>

namespace bc::updates {
namespace {

using json = nlohmann::json;
// Counts open objects and arrays, the outermost included: the sixteenth is accepted and the
// seventeenth refused.
constexpr std::size_t kMaxDepth = 16;

// `m` must continue the sentence: "has no version" becomes "the release document has no version".
AppError bad(std::string m) { return AppError::json("the release document " + std::move(m)); }

// Walks the document once: top-level scalars of the members it knows are kept, everything else
// is only checked. Returning false stops the parse at once.
class Reader : public nlohmann::json_sax<json> {
public:
  // An empty value means the member was absent, held an object or array, or, for `notes` and
  // `pub_date`, was null.
  std::optional<std::string> version, notes, pub_date, url, signature;
  bool notes_null = false, pub_date_null = false;
  // Keeps the first reason only, worded to continue the sentence in `bad`.
  std::optional<std::string> error;

  bool null() override { return scalar(Kind::Null, {}); }
  bool boolean(bool) override { return scalar(Kind::Other, {}); }
  bool number_integer(number_integer_t) override { return scalar(Kind::Other, {}); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Kind::Other, {}); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other, {}); }
  bool string(string_t& s) override { return scalar(Kind::Text, s); }
  bool binary(binary_t&) override { return refuse("holds a binary value"); }

  bool start_object(std::size_t) override {
    if (!open()) return false;
    // Each object gets its own set of names, so `url` may appear both at the top and inside a
    // nested object, but not twice in one of them.
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) return refuse("names a member twice");
    // Only top-level names are remembered; nested ones must not change which member a scalar
    // belongs to.
    if (keys_.size() == 1) current_ = k;
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return refuse("is not a JSON object");
    if (!open()) return false;
    keys_.emplace_back();  // arrays have no keys; kept so that depth and keys stay in step
    return true;
  }
  bool end_array() override { return end_object(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    if (!error) error = "is not valid JSON (at byte " + std::to_string(position) + ")";
    return false;
  }

private:
  enum class Kind { Null, Text, Other };

  bool refuse(std::string why) {
    if (!error) error = std::move(why);
    return false;
  }
  bool open() {
    if (++depth_ > kMaxDepth) return refuse("nests too deeply");
    return true;
  }
  bool scalar(Kind kind, std::string_view text) {
    if (depth_ == 0) return refuse("is not a JSON object");
    // At depth 1 a scalar belongs to `current_`. Deeper ones are passed over, so a `version` that
    // holds an object is later reported as missing.
    if (depth_ != 1 || keys_.size() != 1) return true;  // inside a member that is skipped
    struct Slot {
      std::string_view name;
      std::optional<std::string>* value;
      bool* null;
    };
    // A slot without a null flag must be text: null is accepted for `notes` and `pub_date`, but
    // refused for `version`, `url` and `signature`. Unknown names match no slot and pass.
    const Slot slots[] = {{"version", &version, nullptr},
                          {"notes", &notes, &notes_null},
                          {"pub_date", &pub_date, &pub_date_null},
                          {"url", &url, nullptr},
                          {"signature", &signature, nullptr}};
    for (const auto& slot : slots) {
      if (slot.name != current_) continue;
      if (kind == Kind::Text) {
        *slot.value = std::string(text);
      } else if (kind == Kind::Null && slot.null) {
        *slot.null = true;
      } else {
        return refuse("has a member `" + std::string(slot.name) + "` that is not text");
      }
    }
    return true;
  }

  std::size_t depth_ = 0;
  std::vector<std::set<std::string>> keys_;
  std::string current_;
};

// Reads exactly `n` ASCII digits, with no sign or space. `out` is meaningful only when the result
// is true.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its end; January and February
  // belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too, so `yoe` stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 moves the origin to 1970. For 1970-01-01, `era` is 4,
  // `yoe` 369, `doy` 306 and `doe` 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) {
  int year, month, day, hour, minute, second;
  // Twenty characters is the shortest form, as in "1970-01-01T00:00:00Z". The size test comes
  // before the direct indexing, which relies on it.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Second 60 is allowed for leap seconds and counts as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap(year)) || hour > 23 ||
      minute > 59 || second > 60)
    return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (s[at] == '.') {
    std::size_t n = 0;
    // Digits after the ninth are consumed but dropped. Shorter fractions are scaled up below: ".5"
    // becomes 500'000'000 nanoseconds.
    for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, ++n)
      if (n < 9) nanos = nanos * 10 + (s[at] - '0');
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) nanos *= 10;
  }
  if (at >= s.size()) return std::nullopt;
  std::int64_t offset_s = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted later: 12:00+02:00 has
    // 7200 here and ends as 10:00 UTC.
    offset_s = (s[at] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                            hour * 3600 + minute * 60 + second - offset_s;
  // Nanoseconds for a year such as 9999 do not fit in 64 bits, hence the wider type.
  const __int128 total_ns = static_cast<__int128>(secs) * 1'000'000'000 + nanos;
  return static_cast<std::int64_t>(total_ns / 1'000'000);  // truncates toward zero
}

bool is_https_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size() || url.size() > kMaxUrl) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  // Only printable ASCII passes, so an international host name must already be in its ASCII form.
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}')
      return false;
  const auto host = url.substr(kScheme.size());
  return !host.empty() && host[0] != '/' && host[0] != '?' && host[0] != '#' && host[0] != ':' && host[0] != '@';
}

Result<Release> parse_release(std::string_view document) {
  if (document.size() > kMaxDocument) return fail(bad("is larger than " + std::to_string(kMaxDocument) + " bytes"));
  Reader r;
  // The final `true` makes the parser refuse anything but white space after the document.
  const bool ok = json::sax_parse(document.begin(), document.end(), &r, nlohmann::detail::input_format_t::json, true);
  if (!ok || r.error) return fail(bad(r.error.value_or("is not valid JSON")));
  if (!r.version) return fail(bad("has no version"));
  if (!r.url) return fail(bad("has no download address"));
  if (!r.signature) return fail(bad("has no signature"));

  Release out;
  // Parsed before the text is moved into `out`, which would leave nothing to read.
  auto parsed = parse_version(*r.version);
  if (!parsed) return fail(bad("has a version that is not a semantic version"));
  out.version = std::move(*r.version);
  out.parsed = std::move(*parsed);
  out.notes = std::move(r.notes);
  // A missing or null date is accepted and leaves `date_ms` empty; a malformed one fails the whole
  // release.
  if (r.pub_date) {
    out.date_ms = parse_rfc3339_ms(*r.pub_date);
    if (!out.date_ms) return fail(bad("has a pub_date that is not an RFC 3339 date"));
  }
  if (!is_https_url(*r.url)) return fail(bad("has a download address that is not an https address"));
  out.url = std::move(*r.url);

  // Tested on the encoded text, so an oversized signature is refused before a buffer is allocated.
  if (r.signature->size() > sodium_base64_ENCODED_LEN(minisign::kMaxSignatureText, sodium_base64_VARIANT_ORIGINAL))
    return fail(bad("has a signature that is too long"));
  // Decoding never yields more bytes than there are characters, so this size is enough; `len`
  // trims it afterwards.
  std::string text(r.signature->size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // This variant requires the padding. `end` must reach the end of the text, or trailing foreign
  // characters would go unnoticed.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), r.signature->data(),
                        r.signature->size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != r.signature->data() + r.signature->size())
    return fail(bad("has a signature that is not Base64"));
  text.resize(len);
  // Only the signature's form is examined here; neither a public key nor the package's bytes take
  // part.
  auto sig = minisign::parse_signature(text);
  if (!sig) return fail(bad("has an unreadable signature: " + sig.error().detail()));
  out.signature = std::move(*sig);
  return out;
}

}  // namespace bc::updates
