/*
 * Turns DNS messages into packet bytes and back, and layers on them the peer discovery exchange: a
 * query for the service name, the responses that announce a peer's addresses, and the extraction
 * of announcements from a received message. Parsing runs through one bounds-checked cursor that
 * moves forward over the packet, while names may jump back to earlier bytes. Building appends to a
 * byte vector and writes names without compression. Both directions apply the same caps on
 * entries, name length and packet size, and report failures as results. The discovery functions
 * work on parsed messages, so a caller parses first and then asks what the message means.
 */
#include "libp2p/discovery/mdns_packet.hpp"

#include <sodium.h>

#include <algorithm>
#include <map>

namespace libp2p::mdns {

namespace {

// Folds only A to Z, whatever the locale; other bytes, including those above 0x7F, must match
// exactly.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Cursor over a packet it does not own, so the packet must outlive it and the views it hands out.
// pos_ never passes the end, which keeps the subtraction in left() from wrapping.
class Reader {
 public:
  explicit Reader(BytesView packet) : p_(packet) {}

  size_t pos() const { return pos_; }
  size_t left() const { return p_.size() - pos_; }

  Result<uint16_t> u16() {
    if (left() < 2) return fail(Errc::Truncated, "dns: field past the end");
    // Network byte order: bytes 0x01 0x02 give 258.
    uint16_t v = static_cast<uint16_t>(p_[pos_] << 8 | p_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<uint32_t> u32() {
    auto hi = u16();
    if (!hi) return fail(hi.error().code, hi.error().detail);
    auto lo = u16();
    if (!lo) return fail(lo.error().code, lo.error().detail);
    return static_cast<uint32_t>(*hi) << 16 | *lo;
  }
  Result<BytesView> take(size_t n) {
    if (left() < n) return fail(Errc::Truncated, "dns: data past the end");
    auto v = p_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

  // A name at the current position, following compression pointers (RFC 1035 4.1.4). Each
  // pointer must point before the label that holds it, so every jump goes strictly backwards
  // and a chain ends; kMaxPointers bounds the work per name besides.
  Result<Name> name() {
    Name out;
    // The walk uses its own position, because after a jump it reads earlier bytes while pos_ must
    // end just behind the name as stored here.
    size_t at = pos_;
    size_t wire = 1;  // the final zero byte
    size_t jumps = 0;
    bool jumped = false;
    for (;;) {
      if (at >= p_.size()) return fail(Errc::Truncated, "dns: name past the end");
      uint8_t len = p_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= p_.size()) return fail(Errc::Truncated, "dns: pointer past the end");
        // The low 14 bits are an offset from the start of the packet: bytes C0 0C point to offset
        // 12.
        size_t target = static_cast<size_t>(len & 0x3F) << 8 | p_[at + 1];
        if (target >= at) return fail(Errc::Malformed, "dns: compression pointer does not point backwards");
        // Reading on from a target can arrive at the same pointer again, so this count, along with
        // the length limit below, is what bounds the loop.
        if (++jumps > dns::kMaxPointers) return fail(Errc::Malformed, "dns: too many compression pointers");
        // Only the first pointer sets where reading resumes; later ones lie in bytes that were
        // already passed.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      if ((len & 0xC0) != 0) return fail(Errc::Malformed, "dns: reserved label type");
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return out;
      }
      if (at + 1 + len > p_.size()) return fail(Errc::Truncated, "dns: label past the end");
      // Counts the expanded length, not the bytes stored, so a short compressed name cannot grow
      // past the limit.
      wire += 1 + len;
      if (wire > dns::kMaxNameWire) return fail(Errc::Oversized, "dns: name longer than 255 bytes");
      out.labels.emplace_back(reinterpret_cast<const char*>(p_.data() + at + 1), len);
      at += 1 + len;
    }
  }

 private:
  BytesView p_;
  size_t pos_ = 0;
};

// Reads one record and leaves the reader behind its data, whatever the type. PTR and TXT data are
// decoded; other types keep their raw bytes in rdata.
Result<Record> read_record(Reader& r) {
  Record rec;
  auto name = r.name();
  if (!name) return fail(name.error().code, name.error().detail);
  rec.name = std::move(*name);
  // Type, class, TTL and data length take 2 + 2 + 4 + 2 = 10 bytes, so the unchecked dereferences
  // below cannot fail.
  if (r.left() < 10) return fail(Errc::Truncated, "dns: record header past the end");
  rec.type = *r.u16();
  uint16_t cls = *r.u16();
  // mDNS uses the top class bit as the cache-flush flag: 0x8001 is class 1 with the flag set.
  rec.rclass = cls & 0x7FFF;
  rec.cache_flush = (cls & 0x8000) != 0;
  rec.ttl = *r.u32();
  uint16_t rdlen = *r.u16();
  Reader at_data = r;  // a PTR target may point anywhere earlier in the packet: read it in place
  auto data = r.take(rdlen);
  if (!data) return fail(data.error().code, data.error().detail);
  if (rec.type == dns::kTypePtr) {
    size_t start = at_data.pos();
    auto target = at_data.name();
    if (!target) return fail(target.error().code, target.error().detail);
    // The position counts stored bytes, so a name that is just a two-byte pointer matches a data
    // length of 2.
    if (at_data.pos() != start + rdlen) return fail(Errc::Malformed, "dns: PTR name does not fill its record");
    rec.ptr = std::move(*target);
  } else if (rec.type == dns::kTypeTxt) {
    size_t i = 0;
    // Each string is preceded by a length byte. A zero length yields an empty string, and empty
    // data yields no strings.
    while (i < data->size()) {
      size_t len = (*data)[i];
      if (i + 1 + len > data->size()) return fail(Errc::Malformed, "dns: TXT string past its record");
      rec.txt.emplace_back(reinterpret_cast<const char*>(data->data() + i + 1), len);
      i += 1 + len;
    }
  } else {
    rec.rdata.assign(data->begin(), data->end());
  }
  return rec;
}

void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

// Appends the name as length-prefixed labels and a zero byte; a name without labels becomes the
// single zero byte of the root. On failure the labels already written stay in the buffer, so the
// caller must discard it.
Result<void> put_name(Bytes& out, const Name& n) {
  size_t wire = 1;
  for (const auto& l : n.labels) {
    if (l.empty()) return fail(Errc::InvalidArgument, "dns: empty label");
    if (l.size() > dns::kMaxLabel) return fail(Errc::Oversized, "dns: label longer than 63 bytes");
    wire += 1 + l.size();
    if (wire > dns::kMaxNameWire) return fail(Errc::Oversized, "dns: name longer than 255 bytes");
    out.push_back(static_cast<uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  return {};
}

}  // namespace

// Splits at every dot, with no escapes. A trailing dot adds no label, but "a..b" gives an empty
// middle label, which put_name refuses.
Name Name::from_dotted(std::string_view dotted) {
  Name n;
  while (!dotted.empty()) {
    auto dot = dotted.find('.');
    n.labels.emplace_back(dotted.substr(0, dot));
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return n;
}

// Dots inside a label are not escaped, so the text may not split back into the same labels.
std::string Name::to_string() const {
  std::string s;
  for (const auto& l : labels) {
    if (!s.empty()) s += '.';
    s += l;
  }
  return s;
}

bool Name::equals(const Name& other) const {
  if (labels.size() != other.labels.size()) return false;
  for (size_t i = 0; i < labels.size(); ++i)
    if (!iequals(labels[i], other.labels[i])) return false;
  return true;
}

Result<Message> parse(BytesView packet) {
  if (packet.size() > dns::kMaxPacket) return fail(Errc::Oversized, "dns: packet larger than 9000 bytes");
  Reader r(packet);
  Message m;
  uint16_t counts[4];
  auto id = r.u16();
  auto flags = r.u16();
  if (!id || !flags) return fail(Errc::Truncated, "dns: header shorter than 12 bytes");
  m.id = *id;
  m.flags = *flags;
  size_t total = 0;
  for (auto& c : counts) {
    auto v = r.u16();
    if (!v) return fail(Errc::Truncated, "dns: header shorter than 12 bytes");
    c = *v;
    total += c;
  }
  // Checked before any reserve, so the counts claimed in a header cannot trigger a large
  // allocation on their own.
  if (total > dns::kMaxEntries) return fail(Errc::Oversized, "dns: too many questions and records");

  m.questions.reserve(counts[0]);
  for (size_t i = 0; i < counts[0]; ++i) {
    Question q;
    auto name = r.name();
    if (!name) return fail(name.error().code, name.error().detail);
    q.name = std::move(*name);
    auto type = r.u16();
    // If the type could not be read, its error is carried into cls, so the single check below
    // covers both fields.
    auto cls = type ? r.u16() : type;
    if (!cls) return fail(Errc::Truncated, "dns: question past the end");
    q.type = *type;
    q.qclass = *cls & 0x7FFF;
    q.unicast_response = (*cls & 0x8000) != 0;
    m.questions.push_back(std::move(q));
  }

  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    // counts[0] belongs to the questions, hence the shift by one.
    sections[s]->reserve(counts[s + 1]);
    for (size_t i = 0; i < counts[s + 1]; ++i) {
      auto rec = read_record(r);
      if (!rec) return fail(rec.error().code, rec.error().detail);
      sections[s]->push_back(std::move(*rec));
    }
  }
  // Trailing bytes after the counted sections are ignored, as resolvers do.
  return m;
}

// Serializes the message in the section order that parse reads. Any entry that cannot be encoded
// fails the whole build, and the partial buffer is dropped.
Result<Bytes> build(const Message& m) {
  size_t total = m.questions.size() + m.answers.size() + m.authorities.size() + m.additionals.size();
  if (total > dns::kMaxEntries) return fail(Errc::Oversized, "dns: too many questions and records");
  Bytes out;
  put16(out, m.id);
  put16(out, m.flags);
  put16(out, static_cast<uint16_t>(m.questions.size()));
  put16(out, static_cast<uint16_t>(m.answers.size()));
  put16(out, static_cast<uint16_t>(m.authorities.size()));
  put16(out, static_cast<uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (auto ok = put_name(out, q.name); !ok) return fail(ok.error().code, ok.error().detail);
    put16(out, q.type);
    put16(out, static_cast<uint16_t>((q.qclass & 0x7FFF) | (q.unicast_response ? 0x8000 : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rec : *section) {
      if (auto ok = put_name(out, rec.name); !ok) return fail(ok.error().code, ok.error().detail);
      put16(out, rec.type);
      put16(out, static_cast<uint16_t>((rec.rclass & 0x7FFF) | (rec.cache_flush ? 0x8000 : 0)));
      put32(out, rec.ttl);
      size_t len_at = out.size();
      // Placeholder for the data length, which is known only once the data is written. With len_at
      // 40 and 10 bytes of data the buffer ends at 52, and 52 - 40 - 2 gives 10.
      put16(out, 0);
      if (rec.type == dns::kTypePtr) {
        if (auto ok = put_name(out, rec.ptr); !ok) return fail(ok.error().code, ok.error().detail);
      } else if (rec.type == dns::kTypeTxt) {
        for (const auto& s : rec.txt) {
          if (s.size() > dns::kMaxTxtString) return fail(Errc::Oversized, "dns: TXT string longer than 255 bytes");
          out.push_back(static_cast<uint8_t>(s.size()));
          out.insert(out.end(), s.begin(), s.end());
        }
      } else {
        out.insert(out.end(), rec.rdata.begin(), rec.rdata.end());
      }
      size_t len = out.size() - len_at - 2;
      if (len > 0xFFFF) return fail(Errc::Oversized, "dns: record data longer than 65535 bytes");
      out[len_at] = static_cast<uint8_t>(len >> 8);
      out[len_at + 1] = static_cast<uint8_t>(len);
      // Checked after each record so an oversized message stops early; the check after the loops
      // also covers messages with questions only.
      if (out.size() > dns::kMaxPacket) return fail(Errc::Oversized, "dns: packet larger than 9000 bytes");
    }
  }
  if (out.size() > dns::kMaxPacket) return fail(Errc::Oversized, "dns: packet larger than 9000 bytes");
  return out;
}

Message peer_query(bool unicast_response) {
  Message m;
  m.questions.push_back(Question{Name::from_dotted(kServiceName), dns::kTypePtr, dns::kClassIn, unicast_response});
  return m;
}

// One matching question is enough, even among unrelated ones. The ANY type and class count as a
// match, and names compare without regard to ASCII case.
bool asks_for_peers(const Message& m) {
  if (m.is_response()) return false;
  const Name service = Name::from_dotted(kServiceName);
  return std::any_of(m.questions.begin(), m.questions.end(), [&](const Question& q) {
    return (q.type == dns::kTypePtr || q.type == dns::kTypeAny) &&
           (q.qclass == dns::kClassIn || q.qclass == dns::kClassAny) && q.name.equals(service);
  });
}

// Packs the addresses into as few packets as filling them in order allows. Each packet repeats the
// PTR record, so it can be understood without the others.
std::vector<Bytes> peer_responses(std::string_view peer_name, const PeerId& peer,
                                  const std::vector<Multiaddr>& addresses, std::chrono::seconds ttl,
                                  size_t max_packet) {
  const Name service = Name::from_dotted(kServiceName);
  Name instance = service;
  // The peer name goes in as one label, so dots in it do not split it.
  instance.labels.insert(instance.labels.begin(), std::string(peer_name));
  // A negative TTL becomes 0 and a huge one is capped, so the cast cannot wrap.
  const uint32_t ttl_s = static_cast<uint32_t>(std::clamp<int64_t>(ttl.count(), 0, INT32_MAX));
  max_packet = std::min(max_packet, dns::kMaxPacket);

  auto fresh = [&] {
    Message m;
    m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    Record ptr;
    ptr.name = service;
    ptr.type = dns::kTypePtr;
    ptr.ttl = ttl_s;
    ptr.ptr = instance;
    m.answers.push_back(std::move(ptr));
    return m;
  };

  std::vector<Bytes> packets;
  Message current = fresh();
  auto flush = [&] {
    if (auto b = build(current)) packets.push_back(std::move(*b));
    current = fresh();
  };
  for (const auto& a : addresses) {
    auto id = a.peer_id();
    // An address naming another peer is not announced; one without a peer id gets ours appended
    // below.
    if (id && *id != peer) continue;
    std::string text = "dnsaddr=" + (id ? a : a.with_peer_id(peer)).to_string();
    if (text.size() > dns::kMaxTxtString) continue;
    Record txt;
    txt.name = instance;
    txt.type = dns::kTypeTxt;
    txt.ttl = ttl_s;
    txt.txt.push_back(std::move(text));
    // Added as a copy, because the record is needed again if it has to move to the next packet.
    current.additionals.push_back(txt);
    auto size = build(current);
    if (!size) {  // a name the builder refuses (a peer name over 63 bytes): nothing to send
      return {};
    }
    // When the newest record overflows the packet, it is taken out, the rest is sent off, and it
    // starts the next packet. A record that is alone stays even if it exceeds max_packet, since
    // splitting further would not help.
    if (size->size() > max_packet && current.additionals.size() > 1) {
      current.additionals.pop_back();
      flush();
      current.additionals.push_back(std::move(txt));
    }
  }
  // Emits the last packet. With no usable address this is still one packet holding just the PTR
  // record.
  flush();
  return packets;
}

// Merges the TXT records of a message into one announcement per peer, ordered by peer id. Unusable
// entries are skipped one by one, so a bad string does not discard its neighbours.
std::vector<Announcement> announcements(const Message& m) {
  const Name service = Name::from_dotted(kServiceName);
  std::map<PeerId, Announcement> by_peer;
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (const auto& rec : *section) {
      // An instance name is the service name with exactly one label in front.
      if (rec.type != dns::kTypeTxt || rec.name.labels.size() != service.labels.size() + 1) continue;
      if (!Name{{rec.name.labels.begin() + 1, rec.name.labels.end()}}.equals(service)) continue;
      for (const auto& s : rec.txt) {
        constexpr std::string_view kKey = "dnsaddr=";
        if (s.size() <= kKey.size() || !iequals(std::string_view(s).substr(0, kKey.size()), kKey)) continue;
        auto addr = Multiaddr::from_string(std::string_view(s).substr(kKey.size()));
        if (!addr) continue;
        auto id = addr->peer_id();
        // The id must be the last component, so an address that continues after its peer id is
        // ignored.
        if (!id || addr->components().back().code != proto::kP2p) continue;
        auto [it, inserted] = by_peer.try_emplace(*id, Announcement{*id, {}, std::chrono::seconds(rec.ttl)});
        auto& ann = it->second;
        // The shortest TTL wins: records of 120 and 60 seconds for one peer give 60.
        if (!inserted) ann.ttl = std::min(ann.ttl, std::chrono::seconds(rec.ttl));
        if (std::find(ann.addresses.begin(), ann.addresses.end(), *addr) == ann.addresses.end())
          ann.addresses.push_back(std::move(*addr));
      }
    }
  }
  std::vector<Announcement> out;
  out.reserve(by_peer.size());
  for (auto& [_, a] : by_peer) out.push_back(std::move(a));
  return out;
}

std::string random_peer_name() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(32, 'a');
  // The bound leaves out the terminating NUL of the literal, and randombytes_uniform excludes its
  // upper bound, so indexes run from 0 to 35. The 32 characters fit in one DNS label.
  for (auto& c : s) c = kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  return s;
}

}  // namespace libp2p::mdns
