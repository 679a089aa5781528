// Marks values derived from secrets that the algorithm may reveal (rejection decisions, the
// challenge seed, signature parts). A no-op except in the constant-time check build, where
// Valgrind tracks secrets as undefined memory and reports any branch or index that uses them.
#pragma once

#include <cstddef>

#ifdef PQCRYPTO_CT_CHECK
#include <valgrind/memcheck.h>
#endif

namespace pqcrypto::detail {

inline void declassify([[maybe_unused]] const void* data, [[maybe_unused]] std::size_t size) {
#ifdef PQCRYPTO_CT_CHECK
    VALGRIND_MAKE_MEM_DEFINED(data, size);
#endif
}

}  // namespace pqcrypto::detail
