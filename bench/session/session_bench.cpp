// A session establishment split into the work each side does, with the identity keys already
// loaded: the initiator makes its ephemeral keys and signs the request, later verifies the
// response and derives the session; the responder verifies the request, agrees on the secrets,
// makes its session and signs the response. Also the cipher on one full file chunk.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "crypto_test_support.hpp"
#include "library/p2p_node/crypto/key_exchange.hpp"
#include "pqcrypto/constant_time.hpp"

namespace dropnote {
namespace {

using testing::identity;

// Made during static initialization, before main, so their cost falls in no timed loop.
const ContactKeys initiator_identity = identity(1);
const ContactKeys responder_identity = identity(2);

// Holds more than the initiator would send: the ephemeral secrets stay in here for finish(), while
// answer() reads only the public keys.
struct Request {
  InitiatorEphemeralKeys ephemeral;
  KeyExchangeSignatures signatures;
};

Request make_request() {
  auto ephemeral = make_initiator_ephemeral_keys();
  auto signatures = sign_key_exchange_payload(initiator_signed_payload(ephemeral->public_keys), initiator_identity.private_keys);
  // The ephemeral keys are moved out only now, after the signature over their public half has been
  // made.
  return {std::move(*ephemeral), *signatures};
}

// Only what goes back to the initiator; the responder's own session is dropped at the end of
// answer().
struct Response {
  KeyExchangeResponseMessage message;
  KeyExchangeSignatures signatures;
};

// The responder's whole share, in protocol order: verify, agree on the secrets, make the session,
// sign. A failed check aborts, since timing a broken exchange would mean nothing.
Response answer(const Request& request) {
  if (!verify_key_exchange_signatures(initiator_signed_payload(request.ephemeral.public_keys), request.signatures,
                                      initiator_identity.public_keys)) {
    std::abort();
  }
  auto agreement = responder_key_agreement(request.ephemeral.public_keys);
  auto session = session_new(agreement->secrets, PeerIdWrapper("initiator"), AuthIKnowOther{"i"}, SessionRole::Responder);
  // The session is otherwise unused; reading from it keeps the compiler from leaving out the work
  // of making it.
  benchmark::DoNotOptimize(session.send_counter());
  auto signatures = sign_key_exchange_payload(response_signed_payload(agreement->response), responder_identity.private_keys);
  return {agreement->response, *signatures};
}

// Takes both sides' data as const, so one request and response pair can be finished again in each
// iteration.
SecureSession finish(const Request& request, const Response& response) {
  if (!verify_key_exchange_signatures(response_signed_payload(response.message), response.signatures,
                                      responder_identity.public_keys)) {
    std::abort();
  }
  return std::move(*finish_session_as_initiator(request.ephemeral.secrets, response.message, PeerIdWrapper("responder"),
                                                AuthWeKnowEachOther{"r"}));
}

void BM_InitiatorRequest(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(make_request());
}
BENCHMARK(BM_InitiatorRequest)->Unit(benchmark::kMicrosecond);

void BM_ResponderAnswer(benchmark::State& state) {
  const auto request = make_request();
  for (auto _ : state) benchmark::DoNotOptimize(answer(request));
}
BENCHMARK(BM_ResponderAnswer)->Unit(benchmark::kMicrosecond);

void BM_InitiatorFinish(benchmark::State& state) {
  // Request and answer are prepared outside the loop, so only the verification and the derivation
  // of the session are timed.
  const auto request = make_request();
  const auto response = answer(request);
  for (auto _ : state) benchmark::DoNotOptimize(finish(request, response).send_counter());
}
BENCHMARK(BM_InitiatorFinish)->Unit(benchmark::kMicrosecond);

void BM_FullEstablishment(benchmark::State& state) {
  // All three steps one after the other on one thread, with no network between them, so the figure
  // is the summed computation of both sides.
  for (auto _ : state) {
    const auto request = make_request();
    const auto response = answer(request);
    benchmark::DoNotOptimize(finish(request, response).send_counter());
  }
}
BENCHMARK(BM_FullEstablishment)->Unit(benchmark::kMicrosecond);

void BM_EncryptChunk(benchmark::State& state) {
  const auto request = make_request();
  // Uses a session from a complete exchange. It is kept across iterations, so the set-up is paid
  // once, outside the timing.
  auto session = finish(request, answer(request));
  const std::vector<std::uint8_t> chunk(524288, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(session_encrypt(session, chunk));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 524288);
}
BENCHMARK(BM_EncryptChunk)->Unit(benchmark::kMicrosecond);

void BM_EncryptDecryptChunk(benchmark::State& state) {
  SessionSharedSecrets secrets;
  // Two sessions from the same secrets but with opposite roles, so that what one encrypts the
  // other can decrypt, with no key exchange needed. Each is given the other side's name.
  auto sender = session_new(secrets, PeerIdWrapper("r"), AuthUnauthenticated{}, SessionRole::Initiator);
  auto receiver = session_new(secrets, PeerIdWrapper("i"), AuthUnauthenticated{}, SessionRole::Responder);
  const std::vector<std::uint8_t> chunk(524288, 0x5a);
  for (auto _ : state) {
    auto e = session_encrypt(sender, chunk);
    // The ciphertext is moved in, so no extra copy of 512 KiB is timed. Each message is decrypted
    // right after it is made, which keeps the two sessions in step.
    auto d = session_decrypt(receiver, std::move(e->message), e->nonce);
    if (!d) std::abort();
    benchmark::DoNotOptimize(d->data());
  }
  // A chunk counts once although it is both encrypted and decrypted: 1000 iterations are 524288000
  // bytes, so the rate is that of the round trip.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 524288);
}
BENCHMARK(BM_EncryptDecryptChunk)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dropnote

// Defines main and therefore comes after both namespaces are closed.
BENCHMARK_MAIN();
