/*
 * Trims a memory block to the whole pages inside it and passes only those to madvise.
 */
#include "app/large_pages.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace cuewright {

void ask_for_large_pages(void* start, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const long page_size = sysconf(_SC_PAGESIZE);
    if (page_size <= 0) {
        return;
    }
    const auto page = static_cast<std::uintptr_t>(page_size);
    const auto first = reinterpret_cast<std::uintptr_t>(start);
    // madvise needs a page-aligned start, so both ends round inward: with 4096-byte pages, 5000 to
    // 13000 becomes 8192 to 12288.
    const std::uintptr_t begin = (first + page - 1) / page * page;
    const std::uintptr_t end = (first + size) / page * page;
    if (end > begin) {
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // a hint: no check
    }
#else
    (void)start;
    (void)size;
#endif
}

}  // namespace cuewright
