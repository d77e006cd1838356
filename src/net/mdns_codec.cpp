/*
 * Converts between multicast DNS packets and Message values, checking every length before bytes
 * are used. decode drives a Reader through header, questions and records, and the first error ends
 * it with no partial message. encode drives a Writer the other way and applies the same limits on
 * counts, names and packet size. Reading follows compressed names, while writing puts each name
 * out in full.
 */
#include "net/mdns_codec.hpp"

#include <algorithm>
#include <cstdio>

#include "util/big_endian.hpp"

namespace bc::net::mdns {
namespace {

constexpr std::size_t kHeaderSize = 12;

AppError fault(std::string text) { return AppError::net(std::move(text)); }

// Folds ASCII letters only and ignores the locale, as DNS names compare.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A cursor over the packet, which must outlive it. Reads check what is left and advance pos_ only
// on success; bytes() neither checks nor advances, so callers must have made sure of the length.
class Reader {
public:
  explicit Reader(std::span<const std::uint8_t> packet) : p_(packet) {}

  std::size_t pos() const { return pos_; }
  std::size_t left() const { return p_.size() - pos_; }

  Result<std::uint16_t> u16() {
    if (left() < 2) return fail(fault("packet ends inside a field"));
    const auto v = load_u16_be(p_.data() + pos_);
    pos_ += 2;
    return v;
  }
  Result<std::uint32_t> u32() {
    if (left() < 4) return fail(fault("packet ends inside a field"));
    const auto v = load_u32_be(p_.data() + pos_);
    pos_ += 4;
    return v;
  }
  Status skip(std::size_t n) {
    if (left() < n) return fail(fault("packet ends inside a record"));
    pos_ += n;
    return {};
  }
  std::span<const std::uint8_t> bytes(std::size_t n) const { return p_.subspan(pos_, n); }

  // A name at the current position, following compression pointers. Each pointer must point
  // before every byte of the name read so far, so reading always moves towards the packet's
  // start and ends; the number of pointers and the name's length are bounded too. The position moves past the name's bytes in place (up to and including the first
  // pointer, or the root label).
  Result<Name> name() {
    Name out;
    std::size_t at = pos_;
    std::size_t encoded = 1;  // the root label
    std::size_t pointers = 0;
    // Start of the earliest stretch read so far. A name at 40 may point to 12, and a pointer met
    // there must go below 12, so a loop cannot form.
    std::size_t lowest = pos_;
    std::optional<std::size_t> resume;
    for (;;) {
      if (at >= p_.size()) return fail(fault("packet ends inside a name"));
      const std::uint8_t len = p_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= p_.size()) return fail(fault("packet ends inside a name"));
        // A pointer is 14 bits wide: the bytes C0 0C give offset 12, the first byte after the
        // header.
        const std::size_t to = (static_cast<std::size_t>(len & 0x3F) << 8) | p_[at + 1];
        if (to >= lowest) return fail(fault("name pointer does not point backwards"));
        lowest = to;
        if (++pointers > kMaxPointers) return fail(fault("name has too many pointers"));
        // Only the first pointer fixes where the caller goes on; later ones lie in parts of the
        // packet read earlier.
        if (!resume) resume = at + 2;
        at = to;
        continue;
      }
      if ((len & 0xC0) != 0) return fail(fault("name has a label of an unknown kind"));
      if (len == 0) {
        pos_ = resume ? *resume : at + 1;
        return out;
      }
      // The top two bits are clear here, so len is at most 63.
      if (at + 1 + len > p_.size()) return fail(fault("packet ends inside a name"));
      // Counts the length byte with the label, as the name limit does: _udp.local comes to 1 + 5 +
      // 6 = 12. Bytes reached through pointers count too.
      encoded += 1 + len;
      if (encoded > kMaxNameLength) return fail(fault("name is too long"));
      out.emplace_back(reinterpret_cast<const char*>(p_.data() + at + 1), len);
      at += 1 + len;
    }
  }

private:
  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
};

// Reads one record and leaves the position right after its data. The fields filled depend on the
// type; data of other types is skipped and only the common fields are kept.
Result<Record> read_record(Reader& r) {
  Record rec;
  BC_TRY(rec.name, r.name());
  BC_TRY(rec.type, r.u16());
  BC_TRY(const auto klass, r.u16());
  // In a record the top class bit is the multicast DNS cache-flush flag, so it is split off and
  // the class compares as usual.
  rec.klass = klass & ~kClassTopBit;
  rec.cache_flush = (klass & kClassTopBit) != 0;
  BC_TRY(rec.ttl, r.u32());
  BC_TRY(const auto rdlength, r.u16());
  if (r.left() < rdlength) return fail(fault("record data runs past the packet"));
  const std::size_t start = r.pos();
  const std::size_t end = start + rdlength;
  switch (static_cast<Type>(rec.type)) {
    case Type::A: {
      if (rdlength != 4) return fail(fault("A record of the wrong length"));
      asio::ip::address_v4::bytes_type b;
      std::copy_n(r.bytes(4).begin(), 4, b.begin());
      rec.address = asio::ip::address_v4(b);
      BC_TRY_VOID(r.skip(4));
      break;
    }
    case Type::AAAA: {
      if (rdlength != 16) return fail(fault("AAAA record of the wrong length"));
      asio::ip::address_v6::bytes_type b;
      std::copy_n(r.bytes(16).begin(), 16, b.begin());
      rec.address = asio::ip::address_v6(b);
      BC_TRY_VOID(r.skip(16));
      break;
    }
    case Type::PTR: {
      BC_TRY(rec.target, r.name());
      break;
    }
    case Type::SRV: {
      // Priority, weight and port take 6 bytes, and the shortest name, the root, takes one.
      if (rdlength < 7) return fail(fault("SRV record too short"));
      BC_TRY(rec.priority, r.u16());
      BC_TRY(rec.weight, r.u16());
      BC_TRY(rec.port, r.u16());
      BC_TRY(rec.target, r.name());
      break;
    }
    case Type::TXT: {
      while (r.pos() < end) {
        if (rec.txt.size() >= kMaxTxtStrings) return fail(fault("TXT record has too many strings"));
        // This byte is inside the packet, since end was checked against it above. The text v=1 is
        // stored as 03 followed by its three characters, four bytes in all.
        const auto n = r.bytes(1)[0];
        if (r.pos() + 1 + n > end) return fail(fault("TXT string runs past its record"));
        const auto s = r.bytes(1 + n).subspan(1);
        rec.txt.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
        BC_TRY_VOID(r.skip(1 + n));
      }
      break;
    }
    default: BC_TRY_VOID(r.skip(rdlength)); break;
  }
  // Names are read against the packet's end, not the record's, so this catches one that runs over
  // its data or stops short of it.
  if (r.pos() != end) return fail(fault("record data does not fill its stated length"));
  return rec;
}

// Appends to one growing buffer. A failing call may leave part of its output behind, so after an
// error the buffer is to be dropped, as encode does.
class Writer {
public:
  void u16(std::uint16_t v) {
    const auto at = out.size();
    out.resize(at + 2);
    store_u16_be(out.data() + at, v);
  }
  void u32(std::uint32_t v) {
    const auto at = out.size();
    out.resize(at + 4);
    store_u32_be(out.data() + at, v);
  }
  Status name(const Name& n) {
    std::size_t encoded = 1;
    for (const auto& label : n) {
      // An empty label would be written as a zero byte and end the name early, and a length above
      // the limit would collide with the bits that mark a pointer.
      if (label.empty() || label.size() > kMaxLabelLength) return fail(fault("label of a bad length"));
      encoded += 1 + label.size();
      if (encoded > kMaxNameLength) return fail(fault("name is too long"));
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
    return {};
  }
  std::vector<std::uint8_t> out;
};

Status write_record(Writer& w, const Record& rec) {
  BC_TRY_VOID(w.name(rec.name));
  w.u16(rec.type);
  w.u16(static_cast<std::uint16_t>(rec.klass | (rec.cache_flush ? kClassTopBit : 0)));
  w.u32(rec.ttl);
  // Kept as an offset because the buffer may move as it grows. A zero holds the place until the
  // data's size is known.
  const std::size_t length_at = w.out.size();
  w.u16(0);
  switch (static_cast<Type>(rec.type)) {
    case Type::A: {
      if (!rec.address.is_v4()) return fail(fault("A record without an IPv4 address"));
      const auto b = rec.address.to_v4().to_bytes();
      w.out.insert(w.out.end(), b.begin(), b.end());
      break;
    }
    case Type::AAAA: {
      if (!rec.address.is_v6()) return fail(fault("AAAA record without an IPv6 address"));
      const auto b = rec.address.to_v6().to_bytes();
      w.out.insert(w.out.end(), b.begin(), b.end());
      break;
    }
    case Type::PTR: BC_TRY_VOID(w.name(rec.target)); break;
    case Type::SRV:
      w.u16(rec.priority);
      w.u16(rec.weight);
      w.u16(rec.port);
      BC_TRY_VOID(w.name(rec.target));
      break;
    case Type::TXT:
      if (rec.txt.size() > kMaxTxtStrings) return fail(fault("TXT record has too many strings"));
      for (const auto& s : rec.txt) {
        // The length goes into a single byte.
        if (s.size() > 255) return fail(fault("TXT string too long"));
        w.out.push_back(static_cast<std::uint8_t>(s.size()));
        w.out.insert(w.out.end(), s.begin(), s.end());
      }
      if (rec.txt.empty()) w.out.push_back(0);  // a TXT record holds at least one string
      break;
    default: return fail(fault("record of a type that is not written"));
  }
  // The 2 is the length field itself: an A record's data adds 4 bytes after it, so 4 is stored.
  const std::size_t rdlength = w.out.size() - length_at - 2;
  if (rdlength > 0xFFFF) return fail(fault("record data too long"));
  store_u16_be(w.out.data() + length_at, static_cast<std::uint16_t>(rdlength));
  return {};
}

}  // namespace

// Compares label by label, so a dot inside a label is not mistaken for a separator.
bool same_name(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (std::size_t j = 0; j < a[i].size(); ++j)
      if (lower(a[i][j]) != lower(b[i][j])) return false;
  }
  return true;
}

// Writes the name as text with a dot after each label, and the root as a single dot. Labels "a.b"
// and "local" give a\.b.local. with the inner dot escaped.
std::string name_text(const Name& name) {
  std::string out;
  for (const auto& label : name) {
    // Taken as unsigned so that bytes from 0x80 up are not negative; 0xC3 is then written as \195.
    for (unsigned char c : label) {
      if (c == '.' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c >= 0x7F) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(c));
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '.';
  }
  return out.empty() ? "." : out;
}

Result<Message> decode(std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxPacket) return fail(fault("packet too large"));
  if (packet.size() < kHeaderSize) return fail(fault("packet shorter than a header"));
  Reader r(packet);
  Message m;
  BC_TRY(m.id, r.u16());
  BC_TRY(m.flags, r.u16());
  BC_TRY(const auto qd, r.u16());
  BC_TRY(const auto an, r.u16());
  BC_TRY(const auto ns, r.u16());
  BC_TRY(const auto ar, r.u16());
  if (qd > kMaxQuestions) return fail(fault("too many questions"));
  // Answer, authority and additional records end up in one list in packet order, and their section
  // is not kept.
  const std::size_t records = std::size_t{an} + ns + ar;
  if (records > kMaxRecords) return fail(fault("too many records"));
  // Each question takes at least 5 bytes and each record 11: counts the packet cannot hold are
  // refused before anything is reserved for them.
  if (qd * 5 + records * 11 > r.left()) return fail(fault("counts exceed the packet"));
  m.questions.reserve(qd);
  m.records.reserve(records);
  for (std::size_t i = 0; i < qd; ++i) {
    Question q;
    BC_TRY(q.name, r.name());
    BC_TRY(q.type, r.u16());
    BC_TRY(const auto klass, r.u16());
    q.klass = klass & ~kClassTopBit;
    // In a question the same top bit asks for a unicast reply.
    q.unicast_response = (klass & kClassTopBit) != 0;
    m.questions.push_back(std::move(q));
  }
  for (std::size_t i = 0; i < records; ++i) {
    BC_TRY(auto rec, read_record(r));
    m.records.push_back(std::move(rec));
  }
  // Trailing bytes after the last record are ignored, as resolvers do.
  return m;
}

Result<std::vector<std::uint8_t>> encode(const Message& message) {
  if (message.questions.size() > kMaxQuestions) return fail(fault("too many questions"));
  if (message.records.size() > kMaxRecords) return fail(fault("too many records"));
  Writer w;
  w.u16(message.id);
  w.u16(message.flags);
  w.u16(static_cast<std::uint16_t>(message.questions.size()));
  // Every record is written as an answer; the authority and additional counts stay zero, so
  // decoding gives the list back in the same order.
  w.u16(static_cast<std::uint16_t>(message.records.size()));
  w.u16(0);
  w.u16(0);
  for (const auto& q : message.questions) {
    BC_TRY_VOID(w.name(q.name));
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>(q.klass | (q.unicast_response ? kClassTopBit : 0)));
  }
  for (const auto& rec : message.records) BC_TRY_VOID(write_record(w, rec));
  // The size is known only once everything is written. This is the limit decode applies, so a
  // packet that passes is not refused there for its size.
  if (w.out.size() > kMaxPacket) return fail(fault("packet too large"));
  return std::move(w.out);
}

}  // namespace bc::net::mdns
