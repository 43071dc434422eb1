// Large pages for the conversion's big blocks of memory, where the system offers them.
#pragma once

#include <cstddef>

namespace cuewright {

// Asks the system to back the block with large pages (on Linux, transparent huge pages), so
// filling hundreds of megabytes costs a few hundred page faults instead of many thousands.
// A hint only: does nothing where the system has no such thing.
void ask_for_large_pages(void* start, std::size_t size);

}  // namespace cuewright
