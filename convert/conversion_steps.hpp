// The steps of a conversion, and their shares of one progress figure for the whole run.
#pragma once

#include <cstdint>

#include "files/progress.hpp"

namespace cuewright {

// In the order a run takes them.
enum class ConversionStep {
    READING,     // the file's bytes into memory
    FIRST_PASS,  // every event checked, the notes counted
    MERGE,       // the notes timed and put in time order
    ROWS,        // the cue sheet's rows
    WRITING,     // the rows formatted and written, the file flushed
};

// The whole run's progress goes from 0 to this.
inline constexpr std::uint64_t WHOLE_RUN = 1000000;

// A progress function for one step, which tells whole (of 0 to WHOLE_RUN) how far the run has
// come: the steps before, whole, and this one's share of its own done of total. The shares are
// those of a run on 12M notes (bench/README.md, "Where a whole run's time goes"). whole is kept by
// reference, so it must outlive the function made.
Progress step_progress(const Progress& whole, ConversionStep step);

}  // namespace cuewright
