// The CBOR form of the `Encrypted` envelope that carries every file-push message:
// {"nonce": uint, "message": [byte values...], "_type": []}.
#pragma once

#include <cstdint>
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

}  // namespace dropnote
