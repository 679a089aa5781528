// Test helper: a payload through real QR images and the scanner's collector.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "models/qr_chunk.hpp"
#include "models/share_data.hpp"
#include "utils/qr_chunk_collector.hpp"
#include "utils/qr_code.hpp"

namespace fe {

struct Travelled {
  std::size_t chunks = 0;
  std::vector<int> versions;
  std::optional<ShareData> payload;
};

// Scans the codes last to first, each one twice (a duplicate in between).
inline Travelled throughQrImages(const ShareData& payload) {
  Travelled travelled;
  const auto chunks = splitToChunks(payload);
  travelled.chunks = chunks.size();
  auto now = std::chrono::steady_clock::time_point{};
  QrChunkCollector collector([&] { return now; });
  for (auto chunk = chunks.rbegin(); chunk != chunks.rend(); ++chunk) {
    const auto symbol = encodeQrSymbol(chunkContent(*chunk));
    if (symbol.isFailure()) return travelled;
    travelled.versions.push_back(symbol.value().version);
    const auto content = decodeQrImage(renderQrSymbol(symbol.value(), 2));
    if (!content) return travelled;
    for (int times = 0; times < 2; ++times) {
      auto outcome = collector.processBytes(*content);
      now += QrChunkCollector::kPauseDuration;
      if (auto* done = std::get_if<QrChunkCollector::Completed>(&outcome)) travelled.payload = done->payload;
    }
  }
  return travelled;
}

}  // namespace fe
