// One full file chunk (524288 data bytes) through the wire: the CBOR envelope alone (encode,
// decode, both), and the whole of each side's work: the sender's chunk encoding, encryption and
// envelope; the receiver's envelope decoding, decryption and chunk decoding.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "library/p2p_node/wire/envelope.hpp"
#include "library/p2p_node/wire/file_push_envelope.hpp"
#include "library/p2p_node/wire/file_push_messages.hpp"

namespace dropnote {
namespace {

// A 64-bit linear congruential generator that wraps modulo 2^64. The same seed gives the same
// bytes, so each run of a benchmark works on identical input.
std::vector<std::uint8_t> uniform_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint64_t x = seed;
  for (auto& b : out) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top byte is taken because the low bits of such a generator repeat quickly: the lowest
    // byte has a period of at most 256.
    b = static_cast<std::uint8_t>(x >> 56);
  }
  return out;
}

FileChunk full_chunk() {
  return FileChunk{"4f1c2b9e-0d4e-4a47-9a43-1b8a4e2f6c10", "report.pdf", "0b7e6a2c-1f3d-4e5a-8b9c-0d1e2f3a4b5c", false,
                   uniform_bytes(kFileChunkSize, 7), 200u << 20, "c-sender"};
}

// A ciphertext is uniform: the envelope of a full chunk's ciphertext.
Encrypted full_envelope() { return Encrypted{42, uniform_bytes(kFileChunkSize + 150 + 16, 3)}; }

// Fixed bytes 0 to 63. BM_ReceiverOpensChunk calls this once for each side, and both must hold the
// same secrets for the receiver to open what the sender sealed.
SessionSharedSecrets secrets() {
  SessionSharedSecrets s;
  for (std::size_t i = 0; i < 64; ++i) s.mutable_bytes()[i] = static_cast<std::uint8_t>(i);
  return s;
}

void BM_EncodeEnvelope(benchmark::State& state) {
  const Encrypted e = full_envelope();
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    // Clearing keeps the capacity, so later iterations can write into memory that is already
    // allocated.
    out.clear();
    encode_encrypted(e, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts the message alone, 524288 + 150 + 16 = 524454 bytes an iteration; the
  // envelope's own overhead shows only as wire_bytes minus that.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * e.message.size()));
  state.counters["wire_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeEnvelope);

void BM_DecodeEnvelope(benchmark::State& state) {
  const Encrypted e = full_envelope();
  // Encoded once ahead of the loop, so that only decoding is timed.
  const auto wire = encode_encrypted(e);
  for (auto _ : state) {
    auto decoded = decode_encrypted(wire, MessageDirection::Request);
    benchmark::DoNotOptimize(decoded->message.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * e.message.size()));
}
BENCHMARK(BM_DecodeEnvelope);

void BM_EncodeDecodeEnvelope(benchmark::State& state) {
  const Encrypted e = full_envelope();
  for (auto _ : state) {
    // Unlike BM_EncodeEnvelope, each iteration produces a new wire buffer, so its allocation is
    // part of the measured time.
    auto decoded = decode_encrypted(encode_encrypted(e), MessageDirection::Request);
    benchmark::DoNotOptimize(decoded->message.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * e.message.size()));
}
BENCHMARK(BM_EncodeDecodeEnvelope);

void BM_SenderSealsChunk(benchmark::State& state) {
  // One session seals every iteration's chunk; setting it up stays outside the timing.
  SecureSession session = session_new(secrets(), PeerIdWrapper("peer"), AuthUnauthenticated{}, SessionRole::Initiator);
  const FileChunk chunk = full_chunk();
  for (auto _ : state) {
    auto sealed = encrypt_file_chunk(session, chunk);
    auto wire = encode_encrypted(*sealed);
    benchmark::DoNotOptimize(wire.data());
  }
  // Counts the chunk's 524288 data bytes, not the longer ciphertext, which makes the figure
  // comparable with the receiver's.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileChunkSize));
}
BENCHMARK(BM_SenderSealsChunk);

void BM_ReceiverOpensChunk(benchmark::State& state) {
  SecureSession sender = session_new(secrets(), PeerIdWrapper("receiver"), AuthUnauthenticated{}, SessionRole::Initiator);
  SecureSession receiver = session_new(secrets(), PeerIdWrapper("sender"), AuthUnauthenticated{}, SessionRole::Responder);
  const FileChunk chunk = full_chunk();
  // Envelopes made ahead, outside the timing; each nonce opens once.
  constexpr std::size_t kBatch = 64;
  std::vector<std::vector<std::uint8_t>> wires;
  for (auto _ : state) {
    state.PauseTiming();
    // Refills on iterations 1, 65, 129 and so on, which keeps at most 64 sealed chunks in memory
    // however many iterations run.
    if (wires.empty()) {
      for (std::size_t i = 0; i < kBatch; ++i) wires.push_back(encode_encrypted(*encrypt_file_chunk(sender, chunk)));
      // The vector is consumed from its back. Reversing puts the envelope sealed first there, so
      // the receiver opens them in the order they were sealed: 0, 1, up to 63.
      std::reverse(wires.begin(), wires.end());
    }
    auto wire = std::move(wires.back());
    wires.pop_back();
    state.ResumeTiming();
    auto envelope = decode_encrypted(wire, MessageDirection::Request);
    auto opened = open_file_chunk(&receiver, std::move(*envelope), system_wall_clock().now());
    if (!opened) state.SkipWithError("chunk did not open");
    benchmark::DoNotOptimize(opened->message.data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileChunkSize));
}
BENCHMARK(BM_ReceiverOpensChunk);

}  // namespace
}  // namespace dropnote

BENCHMARK_MAIN();
