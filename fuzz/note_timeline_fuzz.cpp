// Fuzz target: the MIDI reader (parse_note_events, which read_note_events runs on the file's
// bytes), then the cue rows and their timecodes for what it returns.
//
// A readable file must give a timeline that is sorted by time, with note numbers 0 to 127 and
// finite, non-negative times; an unreadable one must give a std::runtime_error with a one-line
// message. Anything else (another exception, a crash, a sanitizer report) is a finding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "convert/cue_sheet.hpp"
#include "convert/note_timeline.hpp"

namespace {

// Timelines up to this many notes also go through the cue rows, row by row.
constexpr std::size_t ROW_CHECK_LIMIT = 1024;
// A struck note takes at least three bytes of a track: a delta-time and two data bytes.
constexpr std::size_t MIN_NOTE_BYTES = 3;

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "cuewright fuzz finding: %s\n", what.c_str());
    std::abort();
}

void check_message(const std::string& message) {
    if (message.empty()) {
        finding("empty error message");
    }
    for (const char c : message) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            finding("error message with a control character: " + message);
        }
    }
}

void check_timeline(const std::vector<cuewright::NoteEvent>& events, std::size_t size) {
    if (events.size() > size / MIN_NOTE_BYTES) {
        finding(std::to_string(events.size()) + " notes from only " + std::to_string(size) +
                " bytes");
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
        const cuewright::NoteEvent& event = events[i];
        if (event.note < 0 || event.note > 127) {
            finding("note number " + std::to_string(event.note) + " at index " + std::to_string(i));
        }
        if (!std::isfinite(event.seconds) || event.seconds < 0.0) {
            finding("time " + std::to_string(event.seconds) + " at index " + std::to_string(i));
        }
        if (i > 0 && event.seconds < events[i - 1].seconds) {
            finding("timeline not sorted at index " + std::to_string(i));
        }
    }
}

// Reads "HH:MM:SS:FF" back (hours two digits or more, the rest exactly two) and checks that it
// stands for seconds to within half a frame.
void check_timecode(const std::string& text, double seconds) {
    const std::size_t size = text.size();
    bool well_formed = size >= 11 && text[size - 3] == ':' && text[size - 6] == ':' &&
                       text[size - 9] == ':' && text[0] != ':';
    for (std::size_t i = 0; well_formed && i < size; ++i) {
        const bool colon_place = i == size - 3 || i == size - 6 || i == size - 9;
        well_formed = colon_place || (text[i] >= '0' && text[i] <= '9');
    }
    if (!well_formed) {
        finding("timecode not in the form HH:MM:SS:FF: " + text);
    }
    const auto number = [&](std::size_t from, std::size_t count) {
        unsigned long long value = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
        }
        return value;
    };
    const unsigned long long hours = number(0, size - 9);
    const unsigned long long minutes = number(size - 8, 2);
    const unsigned long long secs = number(size - 5, 2);
    const unsigned long long frames = number(size - 2, 2);
    if (minutes >= 60 || secs >= 60 || frames >= static_cast<unsigned>(cuewright::FPS)) {
        finding("timecode field out of range: " + text);
    }
    const long double told = static_cast<long double>(hours) * 3600.0L +
                             static_cast<long double>(minutes * 60 + secs) +
                             static_cast<long double>(frames) / cuewright::FPS;
    const long double exact = seconds;
    const long double tolerance = 0.5L / cuewright::FPS + 1e-9L + exact * 1e-15L;
    if (std::fabs(told - exact) > tolerance) {
        finding("timecode " + text + " for " + std::to_string(seconds) + " seconds");
    }
}

void check_rows(const std::vector<cuewright::NoteEvent>& events) {
    const std::vector<cuewright::CueRow> rows = cuewright::build_cue_rows(events);
    if (rows.size() != events.size()) {
        finding(std::to_string(rows.size()) + " rows for " + std::to_string(events.size()) +
                " notes");
    }
    int lowest_note = 128;
    for (const cuewright::NoteEvent& event : events) {
        lowest_note = event.note < lowest_note ? event.note : lowest_note;
    }
    int lowest_hit_note = 128;
    for (const cuewright::NoteEvent& event : events) {
        if (event.note > lowest_note && event.note < lowest_hit_note) {
            lowest_hit_note = event.note;
        }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const cuewright::CueRow& row = rows[i];
        const int note = events[i].note;
        if (row.number != static_cast<int>(i + 1)) {
            finding("row " + std::to_string(i) + " numbered " + std::to_string(row.number));
        }
        const std::string label =
            note == lowest_note ? "Lighting" : "Hit " + std::to_string(note - lowest_hit_note + 1);
        const std::string_view color = note == lowest_note ? "40FF80" : "FFFF59";
        if (cuewright::cue_label(row) != label || cuewright::cue_color(row) != color) {
            finding("row " + std::to_string(i + 1) + " for note " + std::to_string(note) +
                    " reads " + cuewright::cue_label(row) + "," +
                    std::string(cuewright::cue_color(row)));
        }
        check_timecode(cuewright::cue_timecode(row), events[i].seconds);
        check_timecode(cuewright::seconds_to_timecode(events[i].seconds, cuewright::FPS),
                       events[i].seconds);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<cuewright::NoteEvent> events;
    try {
        events = cuewright::parse_note_events(data, size);
    } catch (const std::runtime_error& error) {
        check_message(error.what());
        return 0;
    }
    check_timeline(events, size);
    if (!events.empty() && events.size() <= ROW_CHECK_LIMIT) {
        check_rows(events);
    }
    return 0;
}
