// The cue sheet: numbered, named and coloured rows with frame timecodes, written as CSV.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "convert/note_timeline.hpp"
#include "files/progress.hpp"

namespace cuewright {

// Frames per second of the timecode; no drop-frame counting.
inline constexpr int FPS = 30;

inline constexpr std::string_view CUE_SHEET_HEADER = "#,Name,Start,Color";
inline constexpr std::string_view LIGHTING_LABEL = "Lighting";
inline constexpr std::string_view LIGHTING_COLOR = "40FF80";
inline constexpr std::string_view HIT_COLOR = "FFFF59";
inline constexpr std::string_view CUE_SHEET_SUFFIX = "_timecode.csv";

// One row of the cue sheet: the facts its texts are made from, in 16 bytes.
struct CueRow {
    std::uint64_t seconds;   // whole seconds of the start, a carry from the frames included
    int number;              // from 1
    std::uint16_t frames;    // frames past the whole seconds
    std::uint8_t hit_index;  // 0 for the lowest note (Lighting), else the hit index
};

// The Name column: "Lighting" for hit index 0, else "Hit" and the hit index.
std::string cue_label(const CueRow& row);

// The Color column: LIGHTING_COLOR, or HIT_COLOR for a hit.
std::string_view cue_color(const CueRow& row);

// The Start column: "HH:MM:SS:FF", hours and frames with more digits when they need them.
std::string cue_timecode(const CueRow& row);

// One row per note, in timeline order. A key number outside 0 to 127 throws
// std::invalid_argument. progress, if given, is told the whole run's progress
// (convert/conversion_steps.hpp) through the rows; when it says to stop, std::runtime_error.
std::vector<CueRow> build_cue_rows(const std::vector<NoteEvent>& note_events,
                                   const Progress& progress = {});

// Timecode text "HH:MM:SS:FF" of a time in seconds (finite, not negative and below 2^64;
// anything else throws std::invalid_argument) at fps frames per second (1 to 999).
std::string seconds_to_timecode(double seconds, int fps);

// The cue sheet's file name for a MIDI file path: its base name less the extension, then
// "_timecode.csv".
std::string cue_sheet_name(const std::string& file_path);

// Writes the cue sheet for file_path into output_folder and returns its path (the folder and
// the name, even when that name is a link). The file is replaced as replace_file does it:
// written in full and flushed beside its final place, then renamed over it, so a failure
// (which throws std::runtime_error), a crash or an interrupting signal leaves no partial file
// and an older cue sheet untouched. progress, if given, is told the whole run's progress
// through the writing, the last time at the whole, after the last write and before the flush;
// when it says to stop, the replace fails as above, with std::runtime_error. (It is not asked
// during the flush, nor during the copy into a file of several hard links, which is not to be
// cut short.)
std::string write_cue_sheet(const std::vector<CueRow>& csv_rows, const std::string& file_path,
                            const std::string& output_folder, const Progress& progress = {});

}  // namespace cuewright
