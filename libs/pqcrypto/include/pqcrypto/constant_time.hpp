// Comparisons and selections whose running time does not depend on the bytes involved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pqcrypto {

// True when a and b have the same length and contents. Time depends only on the lengths.
bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Copies src over dst when select is true, and touches dst either way. Sizes must match.
void constant_time_select(std::span<uint8_t> dst, std::span<const uint8_t> src, bool select);

// Overwrites memory with zeros in a way the optimiser keeps.
void secure_wipe(void* data, std::size_t size);

template <class T>
void secure_wipe_object(T& object) {
    secure_wipe(&object, sizeof object);
}

}  // namespace pqcrypto
