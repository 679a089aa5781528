#include "libp2p/protocol/request_budget.hpp"

#include <algorithm>

namespace libp2p::request_response {

namespace {
constexpr size_t kReadPart = 64 * 1024;
// Smaller parts are copied together rather than kept one by one: a peer sending tiny frames
// must not make the parts' own overhead outgrow the bytes the budget counts.
constexpr size_t kKeptPart = 16 * 1024;
}

std::shared_ptr<ByteBudget> shared_request_budget() {
  static const auto budget = std::make_shared<ByteBudget>(kNodeRequestBudget);
  return budget;
}

Task<Result<Bytes>> read_request_within_budget(MuxedStream& stream, size_t limit, BudgetReservation& reservation) {
  // The parts are kept as the muxer hands them over (a Yamux frame's payload without a copy) and
  // joined once at the end: growing one buffer copied every byte about twice more.
  std::vector<Bytes> parts;
  Bytes small;  // small parts gathered, up to kReadPart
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
    if (got->size() >= kKeptPart) {
      if (!small.empty()) parts.push_back(std::move(small));
      small = Bytes();
      parts.push_back(std::move(*got));
      continue;
    }
    if (small.capacity() - small.size() < got->size()) {
      if (!small.empty()) parts.push_back(std::move(small));
      small = Bytes();
      small.reserve(kReadPart);
    }
    small.insert(small.end(), got->begin(), got->end());
  }
  if (!small.empty()) parts.push_back(std::move(small));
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
