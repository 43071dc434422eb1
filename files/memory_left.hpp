// How much more memory the process may take before the kernel refuses it or ends the process.
#pragma once

#include <cstdint>
#include <limits>

namespace cuewright {

inline constexpr std::uint64_t NO_KNOWN_BOUND = std::numeric_limits<std::uint64_t>::max();

// The least of what the machine has available (MemAvailable and free swap, /proc/meminfo) and
// what each memory cgroup the process is in leaves it (v2 memory.max, v1
// memory.limit_in_bytes, up to the root of the hierarchy), counting the page cache those hold
// as free, since the kernel takes it back before it ends a process. A cgroup's limit is one on
// memory: swap it may use besides is not counted. NO_KNOWN_BOUND where nothing tells (macOS,
// no /proc). Under a cgroup's limit the kernel lends more than this and ends the process once
// the pages are touched, so a large block is checked against it before it is taken.
std::uint64_t memory_left();

}  // namespace cuewright
