#include "library/p2p_node/wire/envelope.hpp"

#include "library/expected/try.hpp"

#include <string_view>

namespace dropnote {

namespace {
constexpr std::string_view kFields[] = {"nonce", "message", "_type"};

enum class HeadMatch { Partial, Other, Whole };

// Whether `in` begins as the encoder writes an envelope: a map of 3, "nonce", an unsigned
// integer, "message", then the head of a definite array. On Whole, `array_at` and `end` delimit
// that head and `count` is its element count. Partial: `in` may still become one.
HeadMatch match_head(std::span<const std::uint8_t> in, std::size_t& array_at, std::size_t& end, std::uint64_t& count) {
  CborReader r(in);
  auto missed = [](const WireDecodeError& e) {
    return e.kind() == WireDecodeError::Kind::UnexpectedEnd ? HeadMatch::Partial : HeadMatch::Other;
  };
  auto map = r.begin_map();
  if (!map) return missed(map.error());
  if (map->remaining != 3) return HeadMatch::Other;
  for (const auto field : {kFields[0], kFields[1]}) {
    auto key = r.read_key();
    if (!key) return missed(key.error());
    if (*key != field) return HeadMatch::Other;
    if (field == kFields[1]) break;
    auto nonce = r.read_uint();
    if (!nonce) return missed(nonce.error());
  }
  array_at = r.offset();
  auto message = r.read_array_head();
  if (!message) return missed(message.error());
  if (!message->remaining) return HeadMatch::Other;
  end = r.offset();
  count = *message->remaining;
  return HeadMatch::Whole;
}
}  // namespace

void encode_encrypted(const Encrypted& envelope, std::vector<std::uint8_t>& out) {
  out.reserve(out.size() + 32 + CborWriter::max_byte_array_size(envelope.message.size()));
  CborWriter w(out);
  w.map(3);
  w.text(kFields[0]);
  w.uint(envelope.nonce);
  w.text(kFields[1]);
  w.byte_array(envelope.message);
  w.text(kFields[2]);
  w.array(0);
}

std::vector<std::uint8_t> encode_encrypted(const Encrypted& envelope) {
  std::vector<std::uint8_t> out;
  encode_encrypted(envelope, out);
  return out;
}

WireResult<Encrypted> decode_encrypted(std::span<const std::uint8_t> in, MessageDirection direction) {
  if (in.size() > size_limit(direction))
    return std::unexpected(WireDecodeError(WireDecodeError::Kind::TooLarge, size_limit(direction),
                                           std::to_string(in.size()) + " bytes"));
  CborReader r(in);
  Encrypted out;
  auto record = read_record(r, kFields, [&](std::size_t field) -> WireResult<void> {
    switch (field) {
      case 0: {
        DROPNOTE_TRY_ASSIGN(auto v, r.read_uint());
        out.nonce = v;
        return {};
      }
      case 1: {
        DROPNOTE_TRY_ASSIGN(auto v, r.read_byte_array());
        out.message = std::move(v);
        return {};
      }
      default:
        return r.read_empty_array();
    }
  });
  if (!record) return std::unexpected(record.error());
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return out;
}

void EnvelopeDecoder::append(std::span<const std::uint8_t> part) {
  total_ += part.size();
  if (part.empty() || state_ == State::TooLarge) return;
  if (total_ > limit_) {
    // decode_encrypted refuses such an input before reading it; nothing more needs keeping.
    state_ = State::TooLarge;
    head_ = {};
    message_ = {};
    tail_ = {};
    return;
  }
  if (state_ == State::Failed) return;
  switch (state_) {
    case State::Head: {
      // The head usually comes whole with the first part, which is then read where it is.
      const bool first = head_.empty();
      if (!first) head_.insert(head_.end(), part.begin(), part.end());
      const std::span<const std::uint8_t> in = first ? part : std::span<const std::uint8_t>(head_);
      std::size_t array_at = 0, end = 0;
      const auto m = match_head(in, array_at, end, count_);
      if (m != HeadMatch::Whole) {
        if (first) head_.assign(part.begin(), part.end());
        if (m == HeadMatch::Other) state_ = State::Whole;
        return;
      }
      array_head_at_ = array_at;
      state_ = State::Message;
      if (first) {
        head_.assign(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(end));
        take_message_bytes(part.subspan(end));
        return;
      }
      const std::vector<std::uint8_t> rest(head_.begin() + static_cast<std::ptrdiff_t>(end), head_.end());
      head_.resize(end);
      take_message_bytes(rest);
      return;
    }
    case State::Message:
      take_message_bytes(part);
      return;
    case State::Tail:
      tail_.insert(tail_.end(), part.begin(), part.end());
      return;
    case State::Whole:
      head_.insert(head_.end(), part.begin(), part.end());
      return;
    case State::Failed:
    case State::TooLarge:
      return;
  }
}

void EnvelopeDecoder::take_message_bytes(std::span<const std::uint8_t> part) {
  const std::uint8_t* p = part.data();
  const std::uint8_t* const end = p + part.size();
  const std::size_t part_at = total_ - part.size();
  if (value_pending_ && p != end && decoded_ < count_) {
    if (message_.size() <= decoded_) message_.resize(decoded_ + 1);
    message_[decoded_] = *p++;
    ++decoded_;
    value_pending_ = false;
  }
  while (decoded_ < count_ && p != end) {
    // Every element takes at least a byte: room for as many as the part has bytes.
    const std::size_t room = std::min<std::uint64_t>(count_ - decoded_, static_cast<std::uint64_t>(end - p));
    // Grown, never shrunk before the end: each byte is zero-filled once, not once per part.
    if (message_.size() < decoded_ + room) message_.resize(decoded_ + room);
    const auto got = decode_available_byte_values(p, end, message_.data() + decoded_, room);
    decoded_ += got.count;
    if (got.invalid) {
      error_ = WireDecodeError(WireDecodeError::Kind::WrongType, part_at + static_cast<std::size_t>(got.stop - part.data()),
                               "byte value must be an unsigned integer of one or two octets");
      state_ = State::Failed;
      message_ = {};
      return;
    }
    if (decoded_ == count_ || p == end) break;
    // Only an element's 0x18 is left in this part; its value comes with the next.
    value_pending_ = true;
    ++p;
  }
  if (decoded_ == count_) {
    state_ = State::Tail;
    tail_.insert(tail_.end(), p, end);
  }
}

WireResult<Encrypted> EnvelopeDecoder::finish() {
  switch (state_) {
    case State::TooLarge:
      return std::unexpected(WireDecodeError(WireDecodeError::Kind::TooLarge, limit_, std::to_string(total_) + " bytes"));
    case State::Failed:
      // A count beyond the bytes after the message's head is what the whole input fails on first.
      if (count_ > total_ - head_.size())
        return std::unexpected(WireDecodeError(WireDecodeError::Kind::UnexpectedEnd, total_, "array runs past the end"));
      return std::unexpected(*error_);
    case State::Head:
    case State::Whole:
      return decode_encrypted(head_, direction_);
    case State::Message:
      return std::unexpected(WireDecodeError(WireDecodeError::Kind::UnexpectedEnd, total_, "array runs past the end"));
    case State::Tail:
      break;
  }
  // The envelope with an empty message in place of the decoded one: the same checks of every
  // other field, key and byte as on the whole input.
  std::vector<std::uint8_t> rest(head_.begin(), head_.begin() + static_cast<std::ptrdiff_t>(array_head_at_));
  rest.push_back(0x80);
  rest.insert(rest.end(), tail_.begin(), tail_.end());
  auto decoded = decode_encrypted(rest, direction_);
  if (!decoded) {
    const auto& e = decoded.error();
    const std::size_t moved = total_ - tail_.size() - (array_head_at_ + 1);  // the message in place of 0x80
    const std::size_t offset = e.offset() > array_head_at_ ? e.offset() + moved : e.offset();
    return std::unexpected(WireDecodeError(e.kind(), offset, e.detail()));
  }
  message_.resize(decoded_);
  decoded->message = std::move(message_);
  return decoded;
}

}  // namespace dropnote
