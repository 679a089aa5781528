// Which swarm the P2P node builds: "internet" (DHT, relays, hole punching) or "local-network".
#pragma once

namespace dropnote {

enum class NetworkMode { internet = 0, local_network = 1 };

}  // namespace dropnote
