#include "libp2p/protocol/request_budget.hpp"

#include <algorithm>

namespace libp2p::request_response {

namespace {
constexpr size_t kReadPart = 64 * 1024;
}

std::shared_ptr<ByteBudget> shared_request_budget() {
  static const auto budget = std::make_shared<ByteBudget>(kNodeRequestBudget);
  return budget;
}

Task<Result<Bytes>> read_request_within_budget(MuxedStream& stream, size_t limit, BudgetReservation& reservation) {
  Bytes request;
  for (;;) {
    // One byte beyond the limit is enough to tell an oversized request.
    const size_t part = std::min(kReadPart, limit + 1 - request.size());
    if (!reservation.grow(part)) co_return fail(Errc::TooManyStreams, "inbound request budget exhausted");
    const size_t at = request.size();
    request.resize(at + part);
    auto n = co_await stream.read_some(std::span<uint8_t>(request.data() + at, part));
    const size_t got = n ? *n : 0;
    request.resize(at + got);
    reservation.shrink(part - got);
    if (!n) co_return libp2p::unexpected(n.error());
    if (got == 0) co_return request;
    if (request.size() > limit)
      co_return fail(Errc::Oversized, "message exceeds the limit of " + std::to_string(limit) + " bytes");
  }
}

}  // namespace libp2p::request_response
