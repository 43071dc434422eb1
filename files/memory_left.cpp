#include "files/memory_left.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "files/posix_file.hpp"

namespace cuewright {

namespace {

#if defined(__linux__)

// The files read here are a few kilobytes. Kept below the reader's first piece, so that reading
// them never asks how much memory is left.
constexpr std::size_t MAX_TEXT = std::size_t{16} << 10;
constexpr std::uint64_t KIB = 1024;

// The whole text of a small file; empty when it cannot be read.
std::string read_text(const std::string& path) {
    try {
        const std::vector<unsigned char> bytes = read_regular_file(path, MAX_TEXT);
        return std::string(bytes.begin(), bytes.end());
    } catch (const std::exception&) {
        return std::string();
    }
}

// The number at the start of text ("max", or none: NO_KNOWN_BOUND).
std::uint64_t leading_number(const std::string& text) {
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return NO_KNOWN_BOUND;
    }
    return std::strtoull(text.c_str(), nullptr, 10);
}

// The number after the field's name (at the start of a line, followed by a separator) in text,
// or 0 when it has none.
std::uint64_t field(const std::string& text, std::string_view name) {
    for (std::size_t at = 0; (at = text.find(name, at)) != std::string::npos; at += name.size()) {
        const std::size_t after = at + name.size();
        if ((at == 0 || text[at - 1] == '\n') && after < text.size() &&
            (text[after] == ' ' || text[after] == ':')) {
            return std::strtoull(text.c_str() + after + 1, nullptr, 10);
        }
    }
    return 0;
}

// One cgroup hierarchy's files for a limit, the memory in use and the page cache in use.
struct Hierarchy {
    const char* limit;
    const char* usage;
    std::string_view active_file;
    std::string_view inactive_file;
};

constexpr Hierarchy V2 = {"memory.max", "memory.current", "active_file", "inactive_file"};
constexpr Hierarchy V1 = {"memory.limit_in_bytes", "memory.usage_in_bytes", "total_active_file",
                          "total_inactive_file"};
constexpr const char* V1_MOUNT = "/sys/fs/cgroup/memory";

// The least any cgroup from folder up to root (both included) leaves, each its limit less what
// it holds other than page cache.
std::uint64_t left_in_cgroups(const Hierarchy& hierarchy, const std::string& root,
                              std::string folder) {
    std::uint64_t least = NO_KNOWN_BOUND;
    for (;;) {
        const std::uint64_t limit = leading_number(read_text(folder + "/" + hierarchy.limit));
        if (limit != NO_KNOWN_BOUND) {
            const std::string stat = read_text(folder + "/memory.stat");
            const std::uint64_t cache =
                field(stat, hierarchy.active_file) + field(stat, hierarchy.inactive_file);
            const std::uint64_t usage = leading_number(read_text(folder + "/" + hierarchy.usage));
            const std::uint64_t held = usage == NO_KNOWN_BOUND ? 0 : usage - std::min(usage, cache);
            least = std::min(least, limit - std::min(limit, held));
        }
        if (folder.size() <= root.size()) {
            return least;
        }
        folder.resize(std::max(folder.rfind('/'), root.size()));
    }
}

#endif

}  // namespace

std::uint64_t memory_left() {
#if defined(__linux__)
    const std::string meminfo = read_text("/proc/meminfo");
    std::uint64_t least = meminfo.find("\nMemAvailable:") == std::string::npos
                              ? NO_KNOWN_BOUND
                              : (field(meminfo, "MemAvailable") + field(meminfo, "SwapFree")) * KIB;
    // Lines "<id>:<controllers>:<path>": "0::<path>" is the v2 hierarchy's, mounted at
    // /sys/fs/cgroup or, beside v1 hierarchies, at /sys/fs/cgroup/unified.
    const std::string cgroups = read_text("/proc/self/cgroup");
    for (std::size_t start = 0; start < cgroups.size();) {
        std::size_t end = cgroups.find('\n', start);
        end = end == std::string::npos ? cgroups.size() : end;
        const std::string line = cgroups.substr(start, end - start);
        start = end + 1;
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (path == "/") {
            path.clear();
        }
        if (controllers.empty()) {
            for (const std::string root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
                least = std::min(least, left_in_cgroups(V2, root, root + path));
            }
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            least = std::min(least, left_in_cgroups(V1, V1_MOUNT, V1_MOUNT + path));
        }
    }
    return least;
#else
    return NO_KNOWN_BOUND;
#endif
}

}  // namespace cuewright
