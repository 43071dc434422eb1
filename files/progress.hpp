// How far a long piece of work has come, and the way to stop it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>

namespace cuewright {

// Told how far the work has come, done of total in the work's own units (never above total),
// and asked whether to go on: false stops the work, which then throws std::runtime_error and
// leaves nothing behind, as any failure of it does. Work calls it rarely, every megabyte or
// every 65536 notes or rows, so that it may be slow (a window kept up to date); an empty
// function is never called.
using Progress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

inline constexpr const char* STOPPED_MESSAGE = "stopped before the end";

// How many notes or rows work does between two reports (a power of two): rarely enough to cost
// nothing measurable, often enough for a window that shows it to answer within a few
// milliseconds.
inline constexpr std::size_t ITEMS_PER_REPORT = std::size_t{1} << 16;

// Tells progress how far the work has come, and throws when it says to stop.
inline void report_progress(const Progress& progress, std::uint64_t done, std::uint64_t total) {
    if (progress && !progress(done, total)) {
        throw std::runtime_error(STOPPED_MESSAGE);
    }
}

}  // namespace cuewright
