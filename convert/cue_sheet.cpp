#include "convert/cue_sheet.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace cuewright {

namespace {

constexpr double TWO_POW_53 = 9007199254740992.0;
constexpr double TWO_POW_64 = 18446744073709551616.0;
constexpr int MAX_FPS = 999;
constexpr std::size_t NOTE_COUNT = 128;
constexpr std::size_t WRITE_BUFFER_SIZE = std::size_t{1} << 20;
// Longest line: row number (10 digits), label, timecode, color, three commas, line feed.
constexpr std::size_t MAX_LINE_LENGTH = 10 + 8 + TIMECODE_CAPACITY + 6 + 3 + 1;
constexpr int TEMPORARY_NAME_ATTEMPTS = 100;

// Two decimal digits for 0 to 99.
void put_two_digits(char* out, unsigned value) {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
}

// Decimal digits of value, at least min_digits of them; returns the count.
std::size_t put_decimal(char* out, std::uint64_t value, std::size_t min_digits) {
    char digits[20];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count < min_digits) {
        digits[count++] = '0';
    }
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = digits[count - 1 - i];
    }
    return count;
}

[[noreturn]] void fail_writing(const std::string& what, const std::string& path, int error) {
    throw std::runtime_error("cannot " + what + " " + path + ": " + std::strerror(error));
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Creates a new hidden file beside path, failing rather than opening one that exists.
std::unique_ptr<std::FILE, FileCloser> create_temporary_beside(const std::string& folder,
                                                               const std::string& name,
                                                               const std::string& output_path,
                                                               std::string& temporary_path) {
    std::random_device seed_source;
    std::mt19937_64 random(seed_source());
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
        char tag[17];
        std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(random()));
        temporary_path = join_path(folder, "." + name + "." + tag + ".tmp");
        errno = 0;
        std::FILE* file = std::fopen(temporary_path.c_str(), "wbx");
        if (file) {
            return std::unique_ptr<std::FILE, FileCloser>(file);
        }
        if (errno != EEXIST) {
            fail_writing("create", output_path, errno);
        }
    }
    fail_writing("create", output_path, EEXIST);
}

}  // namespace

std::size_t format_timecode(double seconds, int fps, char* out) {
    if (!(seconds >= 0.0) || !(seconds < TWO_POW_64)) {
        throw std::invalid_argument("no timecode for a time of " + std::to_string(seconds) +
                                    " seconds");
    }
    if (fps < 1 || fps > MAX_FPS) {
        throw std::invalid_argument("no timecode at " + std::to_string(fps) +
                                    " frames per second");
    }
    // Whole hours are the exact quotient that goes with the floating-point remainder.
    std::uint64_t hours;
    double rest;
    if (seconds < TWO_POW_53) {
        rest = std::fmod(seconds, 3600.0);
        hours = static_cast<std::uint64_t>((seconds - rest) / 3600.0);  // both steps exact
    } else {
        const auto whole = static_cast<std::uint64_t>(seconds);  // a whole number up here
        hours = whole / 3600;
        rest = static_cast<double>(whole % 3600);
    }
    const double minute_rest = std::fmod(rest, 60.0);
    unsigned minutes = static_cast<unsigned>((rest - minute_rest) / 60.0);
    unsigned secs = static_cast<unsigned>(minute_rest);
    // Half to even, as the default rounding mode does it.
    unsigned frames =
        static_cast<unsigned>(std::nearbyint((minute_rest - secs) * static_cast<double>(fps)));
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
    // Name and colour of every note number, worked out once.
    std::array<InlineText<8>, NOTE_COUNT> labels{};
    std::array<InlineText<6>, NOTE_COUNT> colors{};
    for (std::size_t note = lowest_note; note < NOTE_COUNT; ++note) {
        if (note == lowest_note) {
            labels[note] = LIGHTING_LABEL;
            colors[note] = LIGHTING_COLOR;
        } else if (note >= lowest_hit_note) {
            labels[note] = "Hit " + std::to_string(note - lowest_hit_note + 1);
            colors[note] = HIT_COLOR;
        }
    }
    csv_rows.resize(note_events.size());
    for (std::size_t i = 0; i < note_events.size(); ++i) {
        const NoteEvent& event = note_events[i];
        const std::size_t note = static_cast<std::size_t>(event.note) & (NOTE_COUNT - 1);
        CueRow& row = csv_rows[i];
        row.number = static_cast<int>(i + 1);
        row.label = labels[note];
        row.color = colors[note];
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
    std::string temporary_path;
    std::unique_ptr<std::FILE, FileCloser> file =
        create_temporary_beside(output_folder, name, output_path, temporary_path);
    const auto give_up = [&](int error) {
        file.reset();
        std::remove(temporary_path.c_str());
        fail_writing("write", output_path, error);
    };
    std::setvbuf(file.get(), nullptr, _IONBF, 0);

    std::unique_ptr<char[]> buffer(new char[WRITE_BUFFER_SIZE]);
    std::size_t filled = 0;
    const auto flush = [&]() {
        errno = 0;
        if (std::fwrite(buffer.get(), 1, filled, file.get()) != filled) {
            give_up(errno != 0 ? errno : EIO);
        }
        filled = 0;
    };
    const auto append = [&](std::string_view text) {
        std::memcpy(buffer.get() + filled, text.data(), text.size());
        filled += text.size();
    };
    append(CUE_SHEET_HEADER);
    buffer[filled++] = '\n';
    for (const CueRow& row : csv_rows) {
        if (WRITE_BUFFER_SIZE - filled < MAX_LINE_LENGTH) {
            flush();
        }
        filled += put_decimal(buffer.get() + filled, static_cast<std::uint64_t>(row.number), 1);
        buffer[filled++] = ',';
        append(row.label);
        buffer[filled++] = ',';
        append(row.timecode);
        buffer[filled++] = ',';
        append(row.color);
        buffer[filled++] = '\n';
    }
    flush();
    errno = 0;
    const int close_result = std::fclose(file.release());
    if (close_result != 0) {
        const int error = errno != 0 ? errno : EIO;
        std::remove(temporary_path.c_str());
        fail_writing("write", output_path, error);
    }
    std::error_code rename_error;
    std::filesystem::rename(temporary_path, output_path, rename_error);
    if (rename_error) {
        std::remove(temporary_path.c_str());
        throw std::runtime_error("cannot write " + output_path + ": " + rename_error.message());
    }
    return output_path;
}

}  // namespace cuewright
