// What inbound requests of request-response may hold in memory. Bytes of a request count from
// the moment they are read off the stream until its exchange ends (answered, failed or timed
// out), against its connection's budget and the node's; a request that would go beyond either is
// refused by resetting its stream. Inbound streams beyond a connection's concurrency wait unread
// in a short queue, where the muxer's window bounds what each holds; beyond the queue they are
// refused too.
#pragma once

#include <memory>

#include "libp2p/core/byte_budget.hpp"
#include "libp2p/core/codec.hpp"
#include "libp2p/core/error.hpp"
#include "libp2p/core/spawn.hpp"
#include "libp2p/muxer/muxed.hpp"
#include "libp2p/protocol/request_response_event.hpp"

namespace libp2p::request_response {

// Two requests of the 1 MiB limit per protocol, with room for the streams in between.
inline constexpr size_t kConnectionRequestBudget = 8u << 20;
inline constexpr size_t kNodeRequestBudget = 64u << 20;
inline constexpr size_t kMaxWaitingInboundStreams = 16;

// The node-wide budget that every behaviour keeping its default configuration shares.
std::shared_ptr<ByteBudget> shared_request_budget();

// Reads the request up to the stream's end, drawing each part from `reservation` before it is
// read; fails with Oversized beyond `limit` bytes and with TooManyStreams when the budget is spent.
Task<Result<Bytes>> read_request_within_budget(MuxedStream& stream, size_t limit, BudgetReservation& reservation);
// The same, handing each part to `assembler` as it is read instead of joining them.
Task<Result<void>> read_request_into(MuxedStream& stream, size_t limit, BudgetReservation& reservation,
                                     RequestAssembler& assembler);

}  // namespace libp2p::request_response
