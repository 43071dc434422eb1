// Large pages for the conversion's big blocks of memory, where the system offers them.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace cuewright {

// Asks Linux to back a fresh block with transparent huge pages, so that filling hundreds of
// megabytes takes a few hundred page faults, not many thousands: 37 % of a 12M run
// (bench/README). A hint only, for blocks of 4 MiB or more; elsewhere it does nothing.
inline void ask_for_large_pages([[maybe_unused]] void* start, [[maybe_unused]] std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
    if (size < 2 * HUGE_PAGE) {
        return;
    }
    const auto first = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t begin = (first + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t end = (first + size) & ~(HUGE_PAGE - 1);
    if (end > begin) {
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // a hint: no check
    }
#endif
}

}  // namespace cuewright
