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

namespace {
// Reads parts up to the stream's end within the limit and the budget, giving each to take().
template <class Take>
Task<Result<void>> read_parts(MuxedStream& stream, size_t limit, BudgetReservation& reservation, Take take) {
  size_t total = 0;
  for (;;) {
    // One byte beyond the limit is enough to tell an oversized request.
    const size_t part = std::min(kReadPart, limit + 1 - total);
    if (!reservation.grow(part)) co_return fail(Errc::TooManyStreams, "inbound request budget exhausted");
    auto got = co_await stream.read_part(part);
    reservation.shrink(part - (got ? got->size() : 0));
    if (!got) co_return libp2p::unexpected(got.error());
    if (got->empty()) co_return Result<void>{};
    total += got->size();
    if (total > limit)
      co_return fail(Errc::Oversized, "message exceeds the limit of " + std::to_string(limit) + " bytes");
    take(std::move(*got));
  }
}
}  // namespace

Task<Result<Bytes>> read_request_within_budget(MuxedStream& stream, size_t limit, BudgetReservation& reservation) {
  // The parts are kept as the muxer hands them over (a Yamux frame's payload without a copy) and
  // joined once at the end: growing one buffer copied every byte about twice more.
  std::vector<Bytes> parts;
  Bytes small;  // small parts gathered, up to kReadPart
  size_t total = 0;
  auto read = co_await read_parts(stream, limit, reservation, [&](Bytes got) {
    total += got.size();
    if (got.size() >= kKeptPart) {
      if (!small.empty()) parts.push_back(std::move(small));
      small = Bytes();
      parts.push_back(std::move(got));
      return;
    }
    if (small.capacity() - small.size() < got.size()) {
      if (!small.empty()) parts.push_back(std::move(small));
      small = Bytes();
      small.reserve(kReadPart);
    }
    small.insert(small.end(), got.begin(), got.end());
  });
  if (!read) co_return libp2p::unexpected(read.error());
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

Task<Result<void>> read_request_into(MuxedStream& stream, size_t limit, BudgetReservation& reservation,
                                     RequestAssembler& assembler) {
  co_return co_await read_parts(stream, limit, reservation, [&](Bytes got) { assembler.append(std::move(got)); });
}

}  // namespace libp2p::request_response
