// The cue sheet: numbered, named and coloured rows with frame timecodes, written as CSV.
#pragma once

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "convert/note_timeline.hpp"

namespace cuewright {

// Frames per second of the timecode; no drop-frame counting.
inline constexpr int FPS = 30;

// A short text kept inside the row itself, so a row costs no heap allocation. Reads as a
// std::string_view; made from anything that reads as one (too long a text throws
// std::length_error).
template <std::size_t CAPACITY>
struct InlineText {
    char chars[CAPACITY];
    unsigned char length = 0;

    InlineText() noexcept {}
    template <typename Text>
    requires std::is_convertible_v<const Text&, std::string_view> InlineText(const Text& text) {
        const std::string_view view = text;
        if (view.size() > CAPACITY) {
            throw std::length_error("text longer than " + std::to_string(CAPACITY) +
                                    " characters: " + std::string(view));
        }
        std::copy(view.begin(), view.end(), chars);
        length = static_cast<unsigned char>(view.size());
    }

    operator std::string_view() const noexcept { return std::string_view(chars, length); }
    friend bool operator==(const InlineText& text, std::string_view other) noexcept {
        return std::string_view(text) == other;
    }
};

template <std::size_t CAPACITY>
std::ostream& operator<<(std::ostream& out, const InlineText<CAPACITY>& text) {
    return out << std::string_view(text);
}

// Longest timecode: the hours of a time below 2^64 seconds (16 digits; no MIDI file reaches
// 2^62 seconds), ":MM:SS:" and up to three digits of frames.
inline constexpr std::size_t TIMECODE_CAPACITY = 26;

struct CueRow {
    int number;                              // from 1
    InlineText<8> label;                     // "Lighting" or "Hit N"
    InlineText<TIMECODE_CAPACITY> timecode;  // hours:minutes:seconds:frames
    InlineText<6> color;                     // six uppercase hexadecimal digits
};

inline constexpr std::string_view CUE_SHEET_HEADER = "#,Name,Start,Color";
inline constexpr std::string_view LIGHTING_LABEL = "Lighting";
inline constexpr std::string_view LIGHTING_COLOR = "40FF80";
inline constexpr std::string_view HIT_COLOR = "FFFF59";
inline constexpr std::string_view CUE_SHEET_SUFFIX = "_timecode.csv";

// One row per note, in timeline order. The timeline must not be empty.
std::vector<CueRow> build_cue_rows(const std::vector<NoteEvent>& note_events);

// Timecode text "HH:MM:SS:FF" of a time in seconds (finite, not negative and below 2^64;
// anything else throws std::invalid_argument) at fps frames per second (1 to 999).
std::string seconds_to_timecode(double seconds, int fps);

// The same, written into out (at least TIMECODE_CAPACITY bytes); returns the length.
std::size_t format_timecode(double seconds, int fps, char* out);

// The cue sheet's file name for a MIDI file path: its base name less the extension, then
// "_timecode.csv".
std::string cue_sheet_name(const std::string& file_path);

// output_folder, one "/" unless it already ends with one, and name.
std::string join_path(const std::string& output_folder, const std::string& name);

// Writes the cue sheet for file_path into output_folder and returns its path (the folder and
// the name, even when that name is a link). The file is replaced as replace_file does it:
// written in full and flushed beside its final place, then renamed over it, so a failure
// (which throws std::runtime_error), a crash or an interrupting signal leaves no partial file
// and an older cue sheet untouched.
std::string write_cue_sheet(const std::vector<CueRow>& csv_rows, const std::string& file_path,
                            const std::string& output_folder);

}  // namespace cuewright
