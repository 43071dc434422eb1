// The note timeline: every struck note of a Standard MIDI File with its time in seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "files/progress.hpp"

namespace cuewright {

// One struck note: a Note On event with a velocity above 0.
struct NoteEvent {
    int note;        // key number, 0 to 127
    double seconds;  // time from the start of its track, never negative
};

inline constexpr int DEFAULT_TEMPO = 500000;  // before any Set Tempo, µs per quarter note

// Reads the file at file_path and returns its struck notes sorted by time (stable: equal
// times keep track order, then event order), none when it holds no struck note. Throws
// std::runtime_error with a one-line message when it cannot be read as a Standard MIDI File,
// and std::bad_alloc when the file does not fit in the memory left (it is read whole).
// progress, if given, is told the whole run's progress (convert/conversion_steps.hpp) through
// the reading, the first pass and the merge; when it says to stop, the read ends with
// std::runtime_error.
std::vector<NoteEvent> read_note_events(const std::string& file_path,
                                        const Progress& progress = {});

// The same for the bytes of a file in memory (read_note_events reads the file, then this), its
// progress from the first pass on.
std::vector<NoteEvent> parse_note_events(const unsigned char* data, std::size_t size,
                                         const Progress& progress = {});

// The time of a tick position: absolute_ticks * tempo / (ticks_per_beat * 1000000), computed
// exactly and rounded once to the nearest double.
double ticks_to_seconds(std::uint64_t absolute_ticks, std::uint32_t tempo,
                        std::uint32_t ticks_per_beat);

}  // namespace cuewright
