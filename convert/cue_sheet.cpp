#include "convert/cue_sheet.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "convert/replace_file.hpp"

namespace cuewright {

namespace {

constexpr double TWO_POW_64 = 18446744073709551616.0;
constexpr int MAX_FPS = 999;
constexpr std::size_t NOTE_COUNT = 128;
constexpr std::size_t WRITE_BUFFER_SIZE = std::size_t{1} << 20;
// Longest line: the row number (20 digits, for a negative number written as its 64-bit
// value), the three texts at the most their one-byte lengths can say, three commas and the
// line feed. The buffer always has this much room, and a little more, before a row.
constexpr std::size_t MAX_LINE_LENGTH = 20 + 3 * 255 + 3 + 1;
constexpr std::size_t LINE_SLACK = 16;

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

// Two decimal digits for 0 to 99.
inline void put_two_digits(char* out, unsigned value) {
    std::memcpy(out, &DIGIT_PAIRS[2 * value], 2);
}

// Number of decimal digits of value (1 for 0).
inline std::size_t decimal_length(std::uint64_t value) {
    // With b bits, (b * 1233) >> 12 (b * log10(2), rounded down) is the digit count or one
    // short of it, which the comparison with a power of ten settles; value | 1 has the same
    // digits as value, and counts 0 as one digit.
    const std::uint64_t odd = value | 1;
    const auto estimate = static_cast<std::size_t>((std::bit_width(odd) * 1233) >> 12);
    return estimate + (odd >= POWERS_OF_TEN[estimate] ? 1 : 0);
}

// Decimal digits of value, at least min_digits of them; returns the count.
inline std::size_t put_decimal(char* out, std::uint64_t value, std::size_t min_digits) {
    const std::size_t digits = decimal_length(value);
    std::size_t count = std::max(digits, min_digits);
    std::memset(out, '0', count - digits);
    char* end = out + count;
    while (value >= 100) {
        end -= 2;
        put_two_digits(end, static_cast<unsigned>(value % 100));
        value /= 100;
    }
    if (value >= 10) {
        put_two_digits(end - 2, static_cast<unsigned>(value));
    } else {
        end[-1] = static_cast<char>('0' + value);
    }
    return count;
}

// Copies text to out and returns the end. Texts within their capacity are copied as a
// whole block of it (or of 16 bytes, if less), which the line's slack in the buffer allows.
template <std::size_t CAPACITY>
inline char* put_text(char* out, const InlineText<CAPACITY>& text) {
    const std::size_t length = text.length;
    constexpr std::size_t BLOCK = std::min<std::size_t>(CAPACITY, LINE_SLACK);
    if (length <= BLOCK) {
        std::memcpy(out, text.chars, BLOCK);
    } else {
        const std::string_view view = text;
        std::memcpy(out, view.data(), view.size());
    }
    return out + length;
}

}  // namespace

std::size_t format_timecode(double seconds, int fps, char* out) {
    if (!(seconds >= 0.0) || !(seconds < TWO_POW_64)) {
        throw std::invalid_argument("no timecode for a time of " + std::to_string(seconds) +
                                    " seconds");
    }
    if (fps < 1 || fps > MAX_FPS) {
        throw std::invalid_argument("no timecode at " + std::to_string(fps) + " frames per second");
    }
    // Every step is exact but the product of the frames, which is rounded once, as it always
    // was: whole = floor(seconds) (a double that is whole is exact as an integer up to 2^64),
    // and fraction = seconds - whole is exact, being the bits of seconds below its units. The
    // hours, minutes and seconds of whole are then those of the chained floating-point
    // remainders modulo 3600 and 60 (each of which is exact, as is each quotient taken from
    // them), and fraction is the very double those remainders leave below the seconds; so
    // fraction * fps is the same product, and rounding it half to even the same frames.
    const auto whole = static_cast<std::uint64_t>(seconds);
    const double fraction = seconds - static_cast<double>(whole);
    const double scaled = fraction * static_cast<double>(fps);
    // Half to even by hand (exact, and free of the rounding mode): whole frames, then what is
    // left of them, below one.
    unsigned frames = static_cast<unsigned>(scaled);
    const double above = scaled - static_cast<double>(frames);
    frames += static_cast<unsigned>((above > 0.5) | ((above == 0.5) & ((frames & 1u) != 0)));
    std::uint64_t hours;
    unsigned minutes;
    unsigned secs;
    if (whole < (std::uint64_t{1} << 32)) {
        const auto whole32 = static_cast<std::uint32_t>(whole);
        hours = whole32 / 3600;
        const std::uint32_t in_hour = whole32 % 3600;
        minutes = in_hour / 60;
        secs = in_hour % 60;
    } else {
        hours = whole / 3600;
        const auto in_hour = static_cast<unsigned>(whole % 3600);
        minutes = in_hour / 60;
        secs = in_hour % 60;
    }
    if (frames == static_cast<unsigned>(fps)) {
        frames = 0;
        if (++secs == 60) {
            secs = 0;
            if (++minutes == 60) {
                minutes = 0;
                ++hours;
            }
        }
    }
    if (hours < 100 && frames < 100) {
        put_two_digits(out, static_cast<unsigned>(hours));
        out[2] = ':';
        put_two_digits(out + 3, minutes);
        out[5] = ':';
        put_two_digits(out + 6, secs);
        out[8] = ':';
        put_two_digits(out + 9, frames);
        return 11;
    }
    std::size_t length = put_decimal(out, hours, 2);
    out[length++] = ':';
    put_two_digits(out + length, minutes);
    length += 2;
    out[length++] = ':';
    put_two_digits(out + length, secs);
    length += 2;
    out[length++] = ':';
    length += put_decimal(out + length, frames, 2);
    return length;
}

std::string seconds_to_timecode(double seconds, int fps) {
    char text[TIMECODE_CAPACITY];
    const std::size_t length = format_timecode(seconds, fps, text);
    return std::string(text, length);
}

std::vector<CueRow> build_cue_rows(const std::vector<NoteEvent>& note_events) {
    std::vector<CueRow> csv_rows;
    if (note_events.empty()) {
        return csv_rows;
    }
    std::array<bool, NOTE_COUNT> present{};
    for (const NoteEvent& event : note_events) {
        present[static_cast<std::size_t>(event.note) & (NOTE_COUNT - 1)] = true;
    }
    std::size_t lowest_note = 0;
    while (!present[lowest_note]) {
        ++lowest_note;
    }
    std::size_t lowest_hit_note = lowest_note + 1;
    while (lowest_hit_note < NOTE_COUNT && !present[lowest_hit_note]) {
        ++lowest_hit_note;
    }
    // The row of every note number, less its number and timecode, worked out once.
    std::array<CueRow, NOTE_COUNT> prototypes{};
    for (std::size_t note = lowest_note; note < NOTE_COUNT; ++note) {
        if (note == lowest_note) {
            prototypes[note].label = LIGHTING_LABEL;
            prototypes[note].color = LIGHTING_COLOR;
        } else if (note >= lowest_hit_note) {
            prototypes[note].label = "Hit " + std::to_string(note - lowest_hit_note + 1);
            prototypes[note].color = HIT_COLOR;
        }
    }
    // Each row is written once, in place (no value-initialised rows to overwrite).
    csv_rows.reserve(note_events.size());
    advise_large_block(csv_rows.data(), csv_rows.capacity() * sizeof(CueRow));
    for (std::size_t i = 0; i < note_events.size(); ++i) {
        const NoteEvent& event = note_events[i];
        const std::size_t note = static_cast<std::size_t>(event.note) & (NOTE_COUNT - 1);
        CueRow& row = csv_rows.emplace_back(prototypes[note]);
        row.number = static_cast<int>(i + 1);
        row.timecode.length =
            static_cast<unsigned char>(format_timecode(event.seconds, FPS, row.timecode.chars));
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

std::string join_path(const std::string& output_folder, const std::string& name) {
    if (output_folder.empty()) {
        return name;
    }
    if (output_folder.back() == '/') {
        return output_folder + name;
    }
    return output_folder + "/" + name;
}

std::string write_cue_sheet(const std::vector<CueRow>& csv_rows, const std::string& file_path,
                            const std::string& output_folder) {
    const std::string name = cue_sheet_name(file_path);
    const std::string output_path = join_path(output_folder, name);
    std::unique_ptr<char[]> buffer(new char[WRITE_BUFFER_SIZE]);
    replace_file(output_path, [&](OpenFile file) {
        std::size_t filled = 0;
        const auto flush = [&]() {
            write_all(file, buffer.get(), filled, output_path);
            filled = 0;
        };
        std::memcpy(buffer.get(), CUE_SHEET_HEADER.data(), CUE_SHEET_HEADER.size());
        filled = CUE_SHEET_HEADER.size();
        buffer[filled++] = '\n';
        for (const CueRow& row : csv_rows) {
            if (WRITE_BUFFER_SIZE - filled < MAX_LINE_LENGTH + LINE_SLACK) {
                flush();
            }
            char* out = buffer.get() + filled;
            out += put_decimal(out, static_cast<std::uint64_t>(row.number), 1);
            *out++ = ',';
            out = put_text(out, row.label);
            *out++ = ',';
            out = put_text(out, row.timecode);
            *out++ = ',';
            out = put_text(out, row.color);
            *out++ = '\n';
            filled = static_cast<std::size_t>(out - buffer.get());
        }
        flush();
    });
    return output_path;
}

}  // namespace cuewright
