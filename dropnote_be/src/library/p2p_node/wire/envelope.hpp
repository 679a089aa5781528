// The CBOR form of the `Encrypted` envelope that carries every file-push message:
// {"nonce": uint, "message": [byte values...], "_type": []}.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "library/p2p_node/crypto/session.hpp"
#include "library/p2p_node/wire/cbor.hpp"

namespace dropnote {

// Appends the envelope to out.
void encode_encrypted(const Encrypted& envelope, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> encode_encrypted(const Encrypted& envelope);

// One envelope that fills the whole input, which may be at most the direction's size limit.
WireResult<Encrypted> decode_encrypted(std::span<const std::uint8_t> in, MessageDirection direction);

// Decodes an envelope from its bytes as they arrive, so that little is left to do after the last
// one: finish() gives what decode_encrypted gives for all the parts joined. The message's byte
// values are decoded part by part when the envelope begins as the encoder writes it (a map of 3,
// "nonce" and then a definite "message"); whatever follows the message is decoded at the end.
// Any other layout is kept whole and decoded at the end. Memory grows with the bytes that have
// arrived, never with a length the envelope announces.
class EnvelopeDecoder {
 public:
  explicit EnvelopeDecoder(MessageDirection direction) : limit_(size_limit(direction)), direction_(direction) {}

  void append(std::span<const std::uint8_t> part);
  // Once, after the last part.
  WireResult<Encrypted> finish();
  // The bytes appended so far.
  std::size_t size() const { return total_; }
  // Whether the message is decoded part by part (the layout is the encoder's), not kept whole.
  bool decodes_as_it_arrives() const { return state_ == State::Message || state_ == State::Tail; }

 private:
  enum class State { Head, Message, Tail, Whole, Failed, TooLarge };
  void take_message_bytes(std::span<const std::uint8_t> part);

  std::size_t limit_;
  MessageDirection direction_;
  State state_ = State::Head;
  std::size_t total_ = 0;
  std::vector<std::uint8_t> head_;   // up to the message's head; all the bytes in Whole
  std::size_t array_head_at_ = 0;    // where the message's head begins in head_
  std::uint64_t count_ = 0;          // byte values the message announces
  std::vector<std::uint8_t> message_;
  std::size_t decoded_ = 0;
  bool value_pending_ = false;       // the last part ended on the 0x18 of an element
  std::vector<std::uint8_t> tail_;   // what follows the message
  std::optional<WireDecodeError> error_;
};

}  // namespace dropnote
