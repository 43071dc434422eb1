#include "convert/cue_sheet.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "convert/large_pages.hpp"
#include "convert/posix_file.hpp"
#include "convert/replace_file.hpp"

namespace cuewright {

namespace {

constexpr double TWO_POW_64 = 18446744073709551616.0;
constexpr int MAX_FPS = 999;
constexpr std::size_t NOTE_COUNT = 128;
constexpr std::size_t WRITE_BUFFER_SIZE = std::size_t{1} << 20;
// The disk is set to write out the sheet in steps of this many bytes as the rest is formatted.
constexpr std::uint64_t WRITEBACK_STEP = std::uint64_t{8} << 20;
// Longest line, and then some: a row number of 20 digits (a negative one is written as its
// 64-bit value), a label copied as 8 bytes, a timecode of up to 16 digits of hours and 5 of
// frames, the colour, three commas and the line feed.
constexpr std::size_t MAX_LINE_LENGTH = 80;
constexpr std::size_t TIMECODE_CAPACITY = 32;

static_assert(sizeof(CueRow) == 16, "a row takes 16 bytes, with no padding");

// The text of every label, 8 bytes each so that a line copies one as a whole block.
struct LabelText {
    char chars[8];
    std::size_t length;
};

constexpr std::array<LabelText, 256> make_labels() {
    std::array<LabelText, 256> labels{};
    for (std::size_t i = 0; i < LIGHTING_LABEL.size(); ++i) {
        labels[0].chars[i] = LIGHTING_LABEL[i];
    }
    labels[0].length = LIGHTING_LABEL.size();
    for (std::size_t index = 1; index < labels.size(); ++index) {
        LabelText& label = labels[index];
        std::size_t length = 0;
        for (const char c : {'H', 'i', 't', ' '}) {
            label.chars[length++] = c;
        }
        if (index >= 100) {
            label.chars[length++] = static_cast<char>('0' + index / 100);
        }
        if (index >= 10) {
            label.chars[length++] = static_cast<char>('0' + index / 10 % 10);
        }
        label.chars[length++] = static_cast<char>('0' + index % 10);
        label.length = length;
    }
    return labels;
}
constexpr std::array<LabelText, 256> LABELS = make_labels();

// "00", "01", ... "99", for writing two decimal digits at a time.
constexpr std::array<char, 200> make_digit_pairs() {
    std::array<char, 200> pairs{};
    for (std::size_t i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}
constexpr std::array<char, 200> DIGIT_PAIRS = make_digit_pairs();

inline void put_two_digits(char* out, std::uint64_t value) {
    std::memcpy(out, &DIGIT_PAIRS[2 * value], 2);
}

constexpr std::array<std::uint64_t, 20> make_powers_of_ten() {
    std::array<std::uint64_t, 20> powers{};
    std::uint64_t power = 1;
    for (std::uint64_t& entry : powers) {
        entry = power;
        power *= 10;
    }
    return powers;
}
constexpr std::array<std::uint64_t, 20> POWERS_OF_TEN = make_powers_of_ten();

// Decimal digits of value, at least min_digits of them; returns the count.
inline std::size_t put_decimal(char* out, std::uint64_t value, std::size_t min_digits) {
    if (value < 100 && (value >= 10 || min_digits == 2)) {
        put_two_digits(out, value);  // the common case of a timecode's fields
        return 2;
    }
    // With b bits, (b * 1233) >> 12 (b * log10(2), rounded down) is the digit count or one
    // short of it, which the comparison with a power of ten settles; value | 1 has the same
    // digits as value, and counts 0 as one digit.
    const std::uint64_t odd = value | 1;
    const auto estimate = static_cast<std::size_t>((std::bit_width(odd) * 1233) >> 12);
    const std::size_t digits = estimate + (odd >= POWERS_OF_TEN[estimate] ? 1 : 0);
    const std::size_t count = std::max(digits, min_digits);
    char* end = out + count;
    for (; value >= 100; value /= 100) {
        end -= 2;
        put_two_digits(end, value % 100);
    }
    if (value >= 10 || count - digits == 1) {
        put_two_digits(end - 2, value);
    } else {
        end[-1] = static_cast<char>('0' + value);
    }
    return count;
}

std::uint64_t whole_seconds(const CueTimecode& timecode) {
    std::uint64_t seconds = 0;
    std::memcpy(&seconds, timecode.seconds, sizeof seconds);
    return seconds;
}

// Writes "HH:MM:SS:FF" to out; returns the length.
inline std::size_t put_timecode(char* out, const CueTimecode& timecode) {
    const std::uint64_t seconds = whole_seconds(timecode);
    const std::uint64_t hours = seconds / 3600;
    const std::uint64_t in_hour = seconds % 3600;
    std::size_t length = put_decimal(out, hours, 2);
    out[length] = ':';
    put_two_digits(out + length + 1, in_hour / 60);
    out[length + 3] = ':';
    put_two_digits(out + length + 4, in_hour % 60);
    out[length + 6] = ':';
    length += 7;
    return length + put_decimal(out + length, timecode.frames, 2);
}

// The parts of the timecode of a time. Every step is exact but the product of the frames,
// which is rounded once: the whole seconds are the double's integer part, the fraction below
// them is exact, and so are the hours, minutes and seconds taken from the whole seconds.
CueTimecode to_timecode(double seconds, int fps) {
    if (!(seconds >= 0.0) || !(seconds < TWO_POW_64)) {
        throw std::invalid_argument("no timecode for a time of " + std::to_string(seconds) +
                                    " seconds");
    }
    if (fps < 1 || fps > MAX_FPS) {
        throw std::invalid_argument("no timecode at " + std::to_string(fps) + " frames per second");
    }
    const auto whole = static_cast<std::uint64_t>(seconds);
    const double scaled = (seconds - static_cast<double>(whole)) * static_cast<double>(fps);
    // Half to even by hand (exact, and free of the rounding mode).
    auto frames = static_cast<unsigned>(scaled);
    const double above = scaled - static_cast<double>(frames);
    frames += static_cast<unsigned>((above > 0.5) | ((above == 0.5) & ((frames & 1u) != 0)));
    // Frames that round up to a whole second carry into the seconds, and on up.
    const bool carry = frames == static_cast<unsigned>(fps);
    const std::uint64_t total = whole + (carry ? 1 : 0);
    CueTimecode timecode{};
    std::memcpy(timecode.seconds, &total, sizeof total);
    timecode.frames = static_cast<std::uint16_t>(carry ? 0 : frames);
    return timecode;
}

// The cue sheet's bytes, a buffer at a time: fills buffer (WRITE_BUFFER_SIZE bytes) with the
// header line and a line per row, and hands each full buffer, and then the rest, to
// write_bytes(data, size).
template <typename WriteBytes>
void format_cue_sheet(const std::vector<CueRow>& csv_rows, char* buffer, WriteBytes write_bytes) {
    std::memcpy(buffer, CUE_SHEET_HEADER.data(), CUE_SHEET_HEADER.size());
    std::size_t filled = CUE_SHEET_HEADER.size();
    buffer[filled++] = '\n';
    for (const CueRow& row : csv_rows) {
        if (WRITE_BUFFER_SIZE - filled < MAX_LINE_LENGTH) {
            write_bytes(buffer, filled);
            filled = 0;
        }
        char* out = buffer + filled;
        out += put_decimal(out, static_cast<std::uint64_t>(row.number), 1);
        *out++ = ',';
        const LabelText& label = LABELS[row.label.hit_index];
        std::memcpy(out, label.chars, sizeof label.chars);
        out += label.length;
        *out++ = ',';
        out += put_timecode(out, row.timecode);
        *out++ = ',';
        const std::string_view color = row.color;
        std::memcpy(out, color.data(), color.size());
        out += color.size();
        *out++ = '\n';
        filled = static_cast<std::size_t>(out - buffer);
    }
    write_bytes(buffer, filled);
}

}  // namespace

CueLabel::operator std::string_view() const noexcept {
    return std::string_view(LABELS[hit_index].chars, LABELS[hit_index].length);
}

CueTimecode::operator std::string() const {
    char text[TIMECODE_CAPACITY];
    return std::string(text, put_timecode(text, *this));
}

std::string seconds_to_timecode(double seconds, int fps) {
    return std::string(to_timecode(seconds, fps));
}

std::vector<CueRow> build_cue_rows(const std::vector<NoteEvent>& note_events) {
    std::array<bool, NOTE_COUNT> present{};
    for (const NoteEvent& event : note_events) {
        present[static_cast<std::size_t>(event.note) & (NOTE_COUNT - 1)] = true;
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
    std::array<unsigned char, NOTE_COUNT> hit_index{};
    for (std::size_t note = lowest_hit_note; note < NOTE_COUNT; ++note) {
        hit_index[note] = static_cast<unsigned char>(note - lowest_hit_note + 1);
    }
    std::vector<CueRow> csv_rows;
    csv_rows.reserve(note_events.size());
    ask_for_large_pages(csv_rows.data(), note_events.size() * sizeof(CueRow));
    for (std::size_t i = 0; i < note_events.size(); ++i) {
        const NoteEvent& event = note_events[i];
        const unsigned char index =
            hit_index[static_cast<std::size_t>(event.note) & (NOTE_COUNT - 1)];
        csv_rows.push_back(CueRow{static_cast<int>(i + 1), CueLabel{index},
                                  CueColor{static_cast<unsigned char>(index != 0)},
                                  to_timecode(event.seconds, FPS)});
    }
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
                            const std::string& output_folder) {
    const std::string name = cue_sheet_name(file_path);
    const std::string output_path = join_path(output_folder, name);
    std::unique_ptr<char[]> buffer(new char[WRITE_BUFFER_SIZE]);
    replace_file(output_path, [&](OpenFile file) {
        std::uint64_t written = 0;
        std::uint64_t written_back = 0;
        format_cue_sheet(csv_rows, buffer.get(), [&](const char* bytes, std::size_t size) {
            write_all(file, bytes, size, output_path);
            written += size;
            // A whole step, one behind the end: a page still being filled is never sent, which
            // would make the next write wait for the disk.
            if (written - written_back >= 2 * WRITEBACK_STEP) {
                start_writeback(file, written_back, WRITEBACK_STEP);
                written_back += WRITEBACK_STEP;
            }
        });
    });
    return output_path;
}

}  // namespace cuewright
