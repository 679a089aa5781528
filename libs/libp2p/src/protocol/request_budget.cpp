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
  // The parts are kept as the muxer hands them over (a Yamux frame's payload without a copy) and
  // joined once at the end: growing one buffer copied every byte about twice more.
  std::vector<Bytes> parts;
  size_t total = 0;
  for (;;) {
    // One byte beyond the limit is enough to tell an oversized request.
    const size_t part = std::min(kReadPart, limit + 1 - total);
    if (!reservation.grow(part)) co_return fail(Errc::TooManyStreams, "inbound request budget exhausted");
    auto got = co_await stream.read_part(part);
    reservation.shrink(part - (got ? got->size() : 0));
    if (!got) co_return libp2p::unexpected(got.error());
    if (got->empty()) break;
    total += got->size();
    if (total > limit)
      co_return fail(Errc::Oversized, "message exceeds the limit of " + std::to_string(limit) + " bytes");
    parts.push_back(std::move(*got));
  }
  if (parts.size() == 1) co_return std::move(parts.front());
  Bytes request;
  request.reserve(total);
  for (auto& p : parts) {
    request.insert(request.end(), p.begin(), p.end());
    Bytes().swap(p);
  }
  co_return request;
}

}  // namespace libp2p::request_response
