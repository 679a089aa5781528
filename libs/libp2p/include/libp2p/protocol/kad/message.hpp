// Kademlia DHT messages ("/ipfs/kad/1.0.0"): the protobuf Message with its Record and Peer parts,
// each varint-length-prefixed on the stream. Decoding is bounded: a message over kMaxMessageBytes
// is refused, peers beyond kMaxPeersPerList and addresses beyond kMaxAddrsPerPeer are dropped, as
// are peers whose id or addresses do not parse (the rest of the message stands).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "libp2p/core/error.hpp"
#include "libp2p/core/multiaddr.hpp"

namespace libp2p::kad {

inline constexpr const char* kProtocol = "/ipfs/kad/1.0.0";
inline constexpr size_t kMaxMessageBytes = 256 * 1024;
inline constexpr size_t kMaxPeersPerList = 64;
inline constexpr size_t kMaxAddrsPerPeer = 32;

enum class MessageType { PutValue = 0, GetValue = 1, AddProvider = 2, GetProviders = 3, FindNode = 4, Ping = 5 };
enum class ConnectionType { NotConnected = 0, Connected = 1, CanConnect = 2, CannotConnect = 3 };
std::ostream& operator<<(std::ostream& os, MessageType t);
std::ostream& operator<<(std::ostream& os, ConnectionType t);

struct KadPeer {
  PeerId id;
  std::vector<Multiaddr> addrs;
  ConnectionType connection = ConnectionType::NotConnected;
  bool operator==(const KadPeer&) const = default;
};

struct Record {
  Bytes key;
  Bytes value;
  std::string time_received;
  bool operator==(const Record&) const = default;
};

struct Message {
  MessageType type = MessageType::Ping;
  Bytes key;
  std::optional<Record> record;
  std::vector<KadPeer> closer_peers;
  std::vector<KadPeer> provider_peers;
  bool operator==(const Message&) const = default;
};
std::ostream& operator<<(std::ostream& os, const KadPeer& p);
std::ostream& operator<<(std::ostream& os, const Record& r);
std::ostream& operator<<(std::ostream& os, const Message& m);

Bytes encode(const Message& m);
Result<Message> decode(BytesView in);

}  // namespace libp2p::kad
