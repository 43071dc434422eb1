#include "convert/cue_sheet.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "convert/conversion_steps.hpp"
#include "files/large_pages.hpp"
#include "files/posix_file.hpp"
#include "files/replace_file.hpp"

namespace cuewright {

namespace {

constexpr double TWO_POW_64 = 18446744073709551616.0;
constexpr int MAX_FPS = 999;
constexpr std::size_t NOTE_COUNT = 128;
// Writes of 1 MiB, not 64 KiB: 7 % of a 12M run (bench/README).
constexpr std::size_t WRITE_BUFFER_SIZE = std::size_t{1} << 20;
// The disk writes the sheet out in steps of this many bytes while the rest is formatted, so the
// final fsync waits for little: 9 % of a 12M run (bench/README).
constexpr std::uint64_t WRITEBACK_STEP = std::uint64_t{8} << 20;
// Room for the longest number std::to_chars writes here: 20 digits of a 64-bit value. Each
// number is given that much room wherever it starts, so every buffer written into holds
// MAX_DIGITS bytes more than its longest text.
constexpr std::ptrdiff_t MAX_DIGITS = 20;
// The longest timecode: 16 digits of hours, minutes, seconds, 5 digits of frames.
constexpr std::size_t MAX_TIMECODE_LENGTH = 28;
// The longest line: a row number of 11 characters ("-2147483648"), a label of 8, the timecode,
// the colour, three commas and the line feed.
constexpr std::size_t MAX_LINE_LENGTH = 11 + 8 + MAX_TIMECODE_LENGTH + 6 + 4;
// Progress is told every this many rows as they are made, and at each write.
constexpr std::size_t ROWS_PER_REPORT = ITEMS_PER_REPORT;

static_assert(sizeof(CueRow) == 16, "a row takes 16 bytes");

char* put_text(char* out, std::string_view text) {
    return std::copy(text.begin(), text.end(), out);
}

// Fields below 2^32 come as 32-bit unsigned, which std::to_chars formats faster than 64 bits:
// 3 % of a 12M run (bench/README).
template <typename Unsigned>
char* put_number(char* out, Unsigned value) {
    return std::to_chars(out, out + MAX_DIGITS, value).ptr;
}

template <typename Unsigned>
char* put_two_digits_or_more(char* out, Unsigned value) {
    *out = '0';
    return put_number(out + (value < 10 ? 1 : 0), value);
}

char* put_label(char* out, const CueRow& row) {
    if (row.hit_index == 0) {
        return put_text(out, LIGHTING_LABEL);
    }
    return put_number(put_text(out, "Hit "), unsigned{row.hit_index});
}

char* put_timecode(char* out, const CueRow& row) {
    const auto in_hour = static_cast<unsigned>(row.seconds % 3600);
    out = put_two_digits_or_more(out, row.seconds / 3600);
    *out++ = ':';
    out = put_two_digits_or_more(out, in_hour / 60);
    *out++ = ':';
    out = put_two_digits_or_more(out, in_hour % 60);
    *out++ = ':';
    return put_two_digits_or_more(out, unsigned{row.frames});
}

char* put_row(char* out, const CueRow& row) {
    out = std::to_chars(out, out + MAX_DIGITS, row.number).ptr;
    *out++ = ',';
    out = put_label(out, row);
    *out++ = ',';
    out = put_timecode(out, row);
    *out++ = ',';
    out = put_text(out, cue_color(row));
    *out++ = '\n';
    return out;
}

// A row that starts at a time: its whole seconds and frames at fps (1 to MAX_FPS), the rest
// left at zero. The whole seconds are the double's integer part and the fraction below them is
// exact; its product with fps is rounded to a double, as in any floating-point program (a
// product within half a unit in the last place of a half frame becomes that tie), then to the
// nearest whole frame, ties to even: std::nearbyint in the default rounding mode, which the
// program never changes. Rounding by hand without a branch bought nothing (bench/README).
CueRow row_at(double seconds, int fps) {
    if (!(seconds >= 0.0) || !(seconds < TWO_POW_64)) {
        throw std::invalid_argument("no timecode for a time of " + std::to_string(seconds) +
                                    " seconds");
    }
    const auto whole = static_cast<std::uint64_t>(seconds);
    const double scaled = (seconds - static_cast<double>(whole)) * static_cast<double>(fps);
    const auto frames = static_cast<unsigned>(std::nearbyint(scaled));
    CueRow row{};
    // Frames that round up to a whole second carry into the seconds, and on up.
    const bool carry = frames == static_cast<unsigned>(fps);
    row.seconds = whole + (carry ? 1 : 0);
    row.frames = static_cast<std::uint16_t>(carry ? 0 : frames);
    return row;
}

}  // namespace

std::string cue_label(const CueRow& row) {
    char text[MAX_LINE_LENGTH + MAX_DIGITS];
    return std::string(text, put_label(text, row));
}

std::string_view cue_color(const CueRow& row) {
    return row.hit_index == 0 ? LIGHTING_COLOR : HIT_COLOR;
}

std::string cue_timecode(const CueRow& row) {
    char text[MAX_TIMECODE_LENGTH + MAX_DIGITS];
    return std::string(text, put_timecode(text, row));
}

std::string seconds_to_timecode(double seconds, int fps) {
    if (fps < 1 || fps > MAX_FPS) {
        throw std::invalid_argument("no timecode at " + std::to_string(fps) + " frames per second");
    }
    return cue_timecode(row_at(seconds, fps));
}

std::vector<CueRow> build_cue_rows(const std::vector<NoteEvent>& note_events,
                                   const Progress& progress) {
    const Progress rows_progress = step_progress(progress, ConversionStep::ROWS);
    std::array<bool, NOTE_COUNT> present{};
    for (const NoteEvent& event : note_events) {
        if (event.note < 0 || event.note >= static_cast<int>(NOTE_COUNT)) {
            throw std::invalid_argument("no cue for key number " + std::to_string(event.note));
        }
        present[static_cast<std::size_t>(event.note)] = true;
    }
    std::size_t lowest_note = 0;
    while (lowest_note < NOTE_COUNT && !present[lowest_note]) {
        ++lowest_note;
    }
    std::size_t lowest_hit_note = lowest_note + 1;
    while (lowest_hit_note < NOTE_COUNT && !present[lowest_hit_note]) {
        ++lowest_hit_note;
    }
    // 0 (Lighting) for the lowest note, and below the lowest hit note only it is present.
    std::array<std::uint8_t, NOTE_COUNT> hit_index{};
    for (std::size_t note = lowest_hit_note; note < NOTE_COUNT; ++note) {
        hit_index[note] = static_cast<std::uint8_t>(note - lowest_hit_note + 1);
    }
    std::vector<CueRow> csv_rows;
    csv_rows.reserve(note_events.size());
    ask_for_large_pages(csv_rows.data(), note_events.size() * sizeof(CueRow));
    for (std::size_t i = 0; i < note_events.size();) {
        report_progress(rows_progress, i, note_events.size());
        // Up to the next report in a loop of their own, which counts nothing more.
        for (const std::size_t until = std::min(note_events.size(), i + ROWS_PER_REPORT); i < until;
             ++i) {
            const NoteEvent& event = note_events[i];
            CueRow row = row_at(event.seconds, FPS);
            row.number = static_cast<int>(i + 1);
            row.hit_index = hit_index[static_cast<std::size_t>(event.note)];  // checked above
            csv_rows.push_back(row);
        }
    }
    report_progress(rows_progress, note_events.size(), note_events.size());
    return csv_rows;
}

std::string cue_sheet_name(const std::string& file_path) {
    const std::size_t slash = file_path.rfind('/');
    std::string base = slash == std::string::npos ? file_path : file_path.substr(slash + 1);
    const std::size_t dot = base.rfind('.');
    if (dot != std::string::npos && base.find_first_not_of('.') < dot) {
        base.resize(dot);
    }
    return base + std::string(CUE_SHEET_SUFFIX);
}

std::string write_cue_sheet(const std::vector<CueRow>& csv_rows, const std::string& file_path,
                            const std::string& output_folder, const Progress& progress) {
    const Progress writing = step_progress(progress, ConversionStep::WRITING);
    const std::string output_path = join_path(output_folder, cue_sheet_name(file_path));
    std::vector<char> buffer(WRITE_BUFFER_SIZE);
    replace_file(output_path, [&](OpenFile file) {
        std::uint64_t written = 0;
        std::uint64_t written_back = 0;
        const auto write_out = [&](const char* end, std::size_t rows_done) {
            const auto size = static_cast<std::size_t>(end - buffer.data());
            write_all(file, buffer.data(), size, output_path);
            written += size;
            // A whole step, one behind the end: a page still being filled is never sent, which
            // would make the next write wait for the disk.
            if (written - written_back >= 2 * WRITEBACK_STEP) {
                start_writeback(file, written_back, WRITEBACK_STEP);
                written_back += WRITEBACK_STEP;
            }
            report_progress(writing, rows_done, csv_rows.size());
        };
        char* out = put_text(buffer.data(), CUE_SHEET_HEADER);
        *out++ = '\n';
        for (const CueRow& row : csv_rows) {
            if (buffer.data() + buffer.size() - out <
                static_cast<std::ptrdiff_t>(MAX_LINE_LENGTH + MAX_DIGITS)) {
                write_out(out, static_cast<std::size_t>(&row - csv_rows.data()));
                out = buffer.data();
            }
            out = put_row(out, row);
        }
        write_out(out, csv_rows.size());
    });
    return output_path;
}

}  // namespace cuewright
