// The conversion core as it stood before it was tuned for speed (commit ab03a24), kept word
// for word as the yardstick of the tuned one: the equivalence test and the benchmark compare
// their results byte for byte. Only the benchmark and the tests use it.
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "convert/cue_sheet.hpp"
#include "convert/note_timeline.hpp"

namespace cuewright::reference {

// Declared first so that no call below falls through to the tuned functions of the same name.
inline double ticks_to_seconds(std::uint64_t absolute_ticks, std::uint32_t tempo,
                               std::uint32_t ticks_per_beat);
inline void sort_note_events(std::vector<NoteEvent>& note_events);
inline std::string join_path(const std::string& output_folder, const std::string& name);
inline std::size_t format_timecode(double seconds, int fps, char* out);

// Ticks are held in 64 bits and a tempo read from a file takes 24, so their product can need 88
// bits.
__extension__ typedef unsigned __int128 uint128;

// Largest whole number below which every integer is exact in a double.
inline constexpr std::uint64_t EXACT_DOUBLE_LIMIT = std::uint64_t{1} << 53;

// Rows are numbered with an int, so a timeline holds at most this many notes.
inline constexpr std::size_t MAX_NOTES = INT_MAX;

// The header fields end at byte 13 of the file: parse_note_events reads the track count at byte 10
// and the division at byte 12.
inline constexpr std::size_t HEADER_CHUNK_MIN_LENGTH = 6;
// A four-letter chunk type and a four-byte length, neither of which is counted in that length.
inline constexpr std::size_t CHUNK_PREFIX_LENGTH = 8;

// Errors in the input end here as std::runtime_error. The noreturn mark lets read_quantity end in
// a failure with no value to return.
[[noreturn]] inline void fail(const std::string& message) {
    throw std::runtime_error(message);
}

// Big-endian, as MIDI files store numbers, whatever the machine's own order: 00 00 00 06 gives 6.
// The caller must have checked that four bytes are there.
inline std::uint32_t read_be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// The two-byte form of read_be32, widened to 32 bits: 01 E0 gives 480. The caller checks the
// bounds here too.
inline std::uint32_t read_be16(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 8) | std::uint32_t{p[1]};
}

// Position of the highest set bit, counted from 1: 0 gives 0, 1 gives 1 and 255 gives 8.
// divide_rounded takes from it how far to shift to get 64 bits.
inline int bit_length(uint128 value) {
    int length = 0;
    while (value != 0) {
        value >>= 1;
        ++length;
    }
    return length;
}

// Correctly rounded double of numerator / divisor for a numerator too large to be exact as
// a double. Builds a 64-bit quotient whose lowest bit is sticky (set when anything nonzero
// was cut off), so the one rounding of that quotient to 53 bits is the rounding of the exact
// fraction.
inline double divide_rounded(uint128 numerator, std::uint64_t divisor) {
    const uint128 quotient = numerator / divisor;
    const bool remainder = numerator % divisor != 0;
    const int length = bit_length(quotient);
    if (length >= 64) {
        const int shift = length - 64;
        // A quotient of exactly 64 bits has a shift of 0 and so an empty mask; then only the
        // division's remainder can set the sticky bit.
        const uint128 cut_mask = (uint128{1} << shift) - 1;
        std::uint64_t mantissa = static_cast<std::uint64_t>(quotient >> shift);
        if ((quotient & cut_mask) != 0 || remainder) {
            mantissa |= 1;
        }
        // The conversion to double is the one step that rounds; ldexp then only moves the
        // exponent. Without the sticky bit, a fraction just above a halfway point would look like
        // a tie and could round down.
        return std::ldexp(static_cast<double>(mantissa), shift);
    }
    // Scale up so the quotient has exactly 64 bits. The numerator stays below 2^64 * divisor,
    // far inside 128 bits.
    const int shift = 64 - length;
    const uint128 scaled = numerator << shift;
    std::uint64_t mantissa = static_cast<std::uint64_t>(scaled / divisor);
    if (scaled % divisor != 0) {
        mantissa |= 1;
    }
    return std::ldexp(static_cast<double>(mantissa), -shift);
}

// Carried through the scan for error messages only; nothing in the parsing depends on it.
struct TrackPlace {
    std::size_t track_number;   // from 1, in file order
    const unsigned char* file;  // start of the file, for byte offsets in messages
};

// The byte offset is a pointer difference, so at must point into the same buffer as place.file. A
// message reads like "track 2 ends in the middle of an event (byte 57)".
[[noreturn]] inline void fail_in_track(const TrackPlace& place, const char* what,
                                       const unsigned char* at) {
    fail("track " + std::to_string(place.track_number) + " " + what + " (byte " +
         std::to_string(static_cast<std::size_t>(at - place.file)) + ")");
}

// A variable-length quantity of at most four bytes.
inline std::uint32_t read_quantity(const unsigned char*& p, const unsigned char* end,
                                   const TrackPlace& place) {
    // Errors are reported at the quantity's first byte, while p itself moves on and is left just
    // past the last byte read.
    const unsigned char* start = p;
    std::uint32_t value = 0;
    for (int count = 0; count < 4; ++count) {
        if (p == end) {
            fail_in_track(place, "ends in the middle of an event", start);
        }
        const unsigned char byte = *p++;
        // Seven bits from each byte, highest first, with the top bit meaning that another follows:
        // 81 48 gives 1 * 128 + 72 = 200. Four bytes give at most 268435455, so value can't
        // overflow.
        value = (value << 7) | (byte & 0x7Fu);
        if ((byte & 0x80u) == 0) {
            return value;
        }
    }
    fail_in_track(place, "has a delta-time or length longer than four bytes", start);
}

// Data bytes of a system common or real-time status inside a track; -1 when undefined.
inline int system_message_length(unsigned status) {
    // scan_track deals with 0xF0, 0xF7 and 0xFF before it asks here, so of the statuses it passes
    // only 0xF4 and 0xF5 reach the default.
    switch (status) {
        case 0xF1:
        case 0xF3:
            return 1;
        case 0xF2:
            return 2;
        case 0xF6:
        case 0xF8:
        case 0xF9:
        case 0xFA:
        case 0xFB:
        case 0xFC:
        case 0xFD:
        case 0xFE:
            return 0;
        default:
            return -1;
    }
}

// Data bytes that follow a channel status (0x80 to 0xEF).
inline int channel_message_length(unsigned status) {
    // The low four bits are the channel and don't affect the length: 0xC5 has kind 0xC and one
    // data byte, 0x93 has kind 9 and two.
    const unsigned kind = status >> 4;
    return (kind == 0xC || kind == 0xD) ? 1 : 2;
}

// One ScanState serves all the tracks of a file in turn, so a tempo set in one track is still in
// force when the next one starts.
struct ScanState {
    // Microseconds per quarter note, replaced by each Set Tempo event as it is met.
    std::uint32_t tempo;
    std::uint32_t ticks_per_beat;
    // Borrowed from parse_note_events, which owns the vector; each track appends its notes to it.
    std::vector<NoteEvent>* note_events;
};

// Reads one track's events from p up to end and appends a NoteEvent for every note that starts.
// Each event is a delta-time, then a status byte (or none, under running status), then its data.
// Lengths are checked against end before the data is read or skipped, so p never passes end. The
// track stops at End of Track or at the end of the chunk, whichever comes first.
inline void scan_track(const unsigned char* p, const unsigned char* end, const TrackPlace& place,
                       ScanState& state) {
    // Ticks restart at zero for every track, unlike the tempo, which stays in state.
    std::uint64_t absolute_ticks = 0;
    unsigned running_status = 0;
    std::vector<NoteEvent>& note_events = *state.note_events;
    while (p < end) {
        absolute_ticks += read_quantity(p, end, place);
        if (p == end) {
            fail_in_track(place, "ends in the middle of an event", p);
        }
        const unsigned char* event_start = p;
        unsigned status = *p;
        if (status >= 0x80) {
            ++p;
            if (status == 0xFF) {
                if (p == end) {
                    fail_in_track(place, "ends in the middle of an event", event_start);
                }
                const unsigned meta_type = *p++;
                const std::uint32_t length = read_quantity(p, end, place);
                // Compared with the bytes left rather than by moving p first, so a huge length
                // can't carry the pointer out of the chunk.
                if (length > static_cast<std::size_t>(end - p)) {
                    fail_in_track(place, "ends in the middle of a meta event", event_start);
                }
                if (meta_type == 0x51) {
                    if (length < 3) {
                        fail_in_track(place, "has a Set Tempo event shorter than three bytes",
                                      event_start);
                    }
                    // 07 A1 20 gives 500000, half a second per quarter note. Any bytes beyond the
                    // third are skipped with the rest of the event below.
                    state.tempo = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) |
                                  std::uint32_t{p[2]};
                } else if (meta_type == 0x2F) {
                    return;  // End of Track: anything after it in the chunk is ignored
                }
                p += length;
                continue;
            }
            // Both kinds carry their own length, so the content is stepped over without being
            // looked at.
            if (status == 0xF0 || status == 0xF7) {
                const std::uint32_t length = read_quantity(p, end, place);
                if (length > static_cast<std::size_t>(end - p)) {
                    fail_in_track(place, "ends in the middle of a system exclusive event",
                                  event_start);
                }
                p += length;
                continue;
            }
            if (status > 0xF0) {
                const int length = system_message_length(status);
                if (length < 0) {
                    fail_in_track(place, "has an undefined status byte", event_start);
                }
                // The cast to an unsigned type is sound only after the test above has ruled out
                // -1.
                if (static_cast<std::size_t>(length) > static_cast<std::size_t>(end - p)) {
                    fail_in_track(place, "ends in the middle of an event", event_start);
                }
                for (int i = 0; i < length; ++i) {
                    if (p[i] >= 0x80) {
                        fail_in_track(place, "has a status byte where a data byte should be",
                                      p + i);
                    }
                }
                p += length;
                continue;
            }
            // Only channel statuses get this far; the meta and system events above continue
            // earlier and leave running_status as it was.
            running_status = status;
        } else if (running_status == 0) {
            // A channel status is at least 0x80, so 0 can stand for "none yet in this track".
            fail_in_track(place, "has a data byte with no status before it", event_start);
        } else {
            // p has not moved in this case: the byte just looked at is already the first data
            // byte. After an explicit status p was stepped past it, so both ways meet with p on
            // the data.
            status = running_status;
        }

        const int length = channel_message_length(status);
        if (static_cast<std::size_t>(length) > static_cast<std::size_t>(end - p)) {
            fail_in_track(place, "ends in the middle of an event", event_start);
        }
        if (p[0] >= 0x80) {
            fail_in_track(place, "has a status byte where a data byte should be", p);
        }
        // The length test comes first because p[1] of a one-byte message belongs to the next
        // event, or lies past the end of the chunk.
        if (length == 2 && p[1] >= 0x80) {
            fail_in_track(place, "has a status byte where a data byte should be", p + 1);
        }
        // A Note On with velocity 0 means Note Off in MIDI, so it starts no note. Status 0x93 with
        // data 60 and 100 adds note 60; with data 60 and 0 it adds nothing.
        if ((status >> 4) == 0x9 && p[1] != 0) {
            if (note_events.size() == MAX_NOTES) {
                fail("the file holds more than " + std::to_string(MAX_NOTES) + " notes");
            }
            // The tempo in force now is applied to all the ticks since the track began, not just
            // to those since the last tempo change. A faster tempo can therefore give a later note
            // an earlier time, which is why sort_note_events can't count on one ascending run per
            // track.
            note_events.push_back(
                {p[0], ticks_to_seconds(absolute_ticks, state.tempo, state.ticks_per_beat)});
        }
        p += length;
    }
}

inline std::string describe_system_error(const std::string& what, int error_number) {
    return what + ": " + std::strerror(error_number);
}

// Lets unique_ptr close the file on every way out, exceptions included. It drops fclose's result,
// so write_cue_sheet closes its file by hand, where a failed close matters.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The whole content of a regular file. Anything else (a folder, a FIFO, a device) is refused
// before it is opened, so it can never block the program.
inline std::vector<unsigned char> read_whole_file(const std::string& file_path) {
    std::error_code error;
    // The error_code form reports a failure instead of throwing, so both an error and a plain "not
    // found" end in the message below. Links are followed: a link to a regular file passes.
    const std::filesystem::file_status status = std::filesystem::status(file_path, error);
    if (error || !std::filesystem::exists(status)) {
        fail("cannot open " + file_path + ": " +
             (error ? error.message() : std::string("No such file or directory")));
    }
    if (std::filesystem::is_directory(status)) {
        fail(file_path + " is a folder, not a MIDI file");
    }
    if (!std::filesystem::is_regular_file(status)) {
        fail(file_path + " is not a regular file");
    }
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(file_path.c_str(), "rb"));
    if (!file) {
        fail(describe_system_error("cannot open " + file_path, errno));
    }
    // The size on disk is only a first guess: read until the end, whatever it turns out to be.
    std::uintmax_t expected = std::filesystem::file_size(file_path, error);
    // Not knowing the size is no failure: the buffer then starts at one byte and grows in the
    // loop.
    if (error) {
        expected = 0;
    }
    // The extra byte lets the first read come up short when the size was right: a file of 1000
    // bytes gets room for 1001, fread returns 1000, and the loop ends without doubling the buffer.
    // It also keeps the size above zero, which the doubling needs.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(expected) + 1);
    std::size_t filled = 0;
    for (;;) {
        const std::size_t got =
            std::fread(bytes.data() + filled, 1, bytes.size() - filled, file.get());
        filled += got;
        // A short count from fread means the end of the file or an error, and only ferror tells
        // them apart.
        if (filled < bytes.size()) {
            if (std::ferror(file.get())) {
                fail(describe_system_error("cannot read " + file_path, errno));
            }
            break;
        }
        bytes.resize(bytes.size() * 2);
    }
    bytes.resize(filled);
    return bytes;
}

// Seconds are ticks * tempo / (ticks_per_beat * 1000000), rounded once to the nearest double. With
// 480 ticks, tempo 500000 and 480 ticks per beat this is 240000000 / 480000000 = 0.5.
// ticks_per_beat must not be 0; parse_note_events refuses such a file.
inline double ticks_to_seconds(std::uint64_t absolute_ticks, std::uint32_t tempo,
                               std::uint32_t ticks_per_beat) {
    // The parser lets through at most 32767 ticks per beat, so the divisor stays below 2^53 and is
    // exact as a double.
    const std::uint64_t divisor = std::uint64_t{ticks_per_beat} * 1000000u;
    const uint128 product = uint128{absolute_ticks} * tempo;
    if (product < EXACT_DOUBLE_LIMIT) {
        // Both sides are exact doubles, so one IEEE division rounds the exact fraction.
        return static_cast<double>(static_cast<std::uint64_t>(product)) /
               static_cast<double>(divisor);
    }
    return divide_rounded(product, divisor);
}

// Checks the header, walks the chunks until the counted number of tracks is scanned, then sorts
// all the notes by time. Chunks of other types are skipped and not counted, and whatever follows
// the last counted track is not looked at. The notes hold no pointers into data, so the caller may
// free it afterwards.
inline std::vector<NoteEvent> parse_note_events(const unsigned char* data, std::size_t size) {
    if (size < 4 || std::memcmp(data, "MThd", 4) != 0) {
        fail("not a Standard MIDI File (it does not start with an MThd header)");
    }
    if (size < CHUNK_PREFIX_LENGTH) {
        fail("the header chunk is cut short (byte " + std::to_string(size) + ")");
    }
    const std::uint32_t header_length = read_be32(data + 4);
    if (header_length < HEADER_CHUNK_MIN_LENGTH) {
        fail("the header chunk is " + std::to_string(header_length) +
             " bytes long, less than the 6 it needs");
    }
    // The subtraction can't wrap, as size was checked to be at least 8, and it avoids a sum that a
    // huge header_length could overflow.
    if (header_length > size - CHUNK_PREFIX_LENGTH) {
        fail("the header chunk is cut short (byte " + std::to_string(size) + ")");
    }
    // The format number at byte 8 is not read, so every format is handled alike: tracks one after
    // the other, each starting from tick 0.
    const std::uint32_t track_count = read_be16(data + 10);
    const std::uint32_t division = read_be16(data + 12);
    if (division == 0) {
        fail("the header's division is 0 ticks per quarter note");
    }
    // The top bit marks the SMPTE form. Past this test the division lies between 1 and 32767.
    if (division & 0x8000u) {
        fail("the header's division is in SMPTE frames, which has no ticks per quarter note");
    }

    std::vector<NoteEvent> note_events;
    ScanState state{static_cast<std::uint32_t>(DEFAULT_TEMPO), division, &note_events};
    // The header's own length is used, not the minimum, so a longer header is stepped over whole.
    std::size_t offset = CHUNK_PREFIX_LENGTH + header_length;
    std::size_t tracks_read = 0;
    while (tracks_read < track_count) {
        // offset never exceeds size, since each chunk is checked against available before offset
        // moves past it; the subtraction therefore can't wrap.
        if (size - offset < CHUNK_PREFIX_LENGTH) {
            fail("the header counts " + std::to_string(track_count) +
                 " tracks but the file holds only " + std::to_string(tracks_read));
        }
        const unsigned char* chunk = data + offset;
        const std::uint32_t chunk_length = read_be32(chunk + 4);
        const std::size_t available = size - offset - CHUNK_PREFIX_LENGTH;
        const bool is_track = std::memcmp(chunk, "MTrk", 4) == 0;
        if (chunk_length > available) {
            if (is_track) {
                fail("track " + std::to_string(tracks_read + 1) + " is cut short: its chunk" +
                     " claims " + std::to_string(chunk_length) + " bytes but only " +
                     std::to_string(available) + " remain (byte " + std::to_string(offset) + ")");
            }
            fail("the header counts " + std::to_string(track_count) +
                 " tracks but the file holds only " + std::to_string(tracks_read) +
                 " (a chunk at byte " + std::to_string(offset) + " runs past the end)");
        }
        if (is_track) {
            const unsigned char* body = chunk + CHUNK_PREFIX_LENGTH;
            scan_track(body, body + chunk_length, TrackPlace{tracks_read + 1, data}, state);
            ++tracks_read;
        }
        // Moves on by the chunk's stated length, even if scan_track stopped earlier at an End of
        // Track.
        offset += CHUNK_PREFIX_LENGTH + chunk_length;
    }
    // The qualified name is needed: the NoteEvent in the argument's type also draws in namespace
    // cuewright, whose function of the same name would compete with this one.
    reference::sort_note_events(note_events);
    return note_events;
}

inline std::vector<NoteEvent> read_note_events(const std::string& file_path) {
    std::vector<NoteEvent> note_events;
    {
        // The inner block ends the life of the file's bytes as soon as they are parsed, before the
        // function returns.
        const std::vector<unsigned char> bytes = read_whole_file(file_path);
        note_events = parse_note_events(bytes.data(), bytes.size());
    }
    return note_events;
}

// Sorts by seconds alone; notes at the same time keep the order they were parsed in, earlier
// tracks first.
inline void sort_note_events(std::vector<NoteEvent>& note_events) {
    const std::size_t count = note_events.size();
    // The notes arrive as a few ascending runs (one per track, split where a faster tempo
    // moves later notes earlier): find them, then merge neighbours until one run is left.
    // std::merge takes from the first run on ties, so the sort is stable.
    std::vector<std::size_t> runs{0};
    for (std::size_t i = 1; i < count; ++i) {
        // A strict comparison, so equal times stay in one run. The times 0, 2, 4, 1, 3 split at
        // index 3 and give the boundaries 0, 3, 5.
        if (note_events[i].seconds < note_events[i - 1].seconds) {
            runs.push_back(i);
        }
    }
    runs.push_back(count);
    // Two boundaries mean a single run, already in order. An empty list gives 0, 0 and also leaves
    // here, before a buffer is allocated.
    if (runs.size() <= 2) {
        return;
    }
    std::vector<NoteEvent> buffer(count);
    NoteEvent* source = note_events.data();
    NoteEvent* target = buffer.data();
    const auto earlier = [](const NoteEvent& a, const NoteEvent& b) {
        return a.seconds < b.seconds;
    };
    std::vector<std::size_t> merged_runs;
    // Each pass merges pairs of neighbouring runs from source into target and about halves their
    // number. Boundaries 0, 3, 5, 9 become 0, 5, 9 and then 0, 9.
    while (runs.size() > 2) {
        merged_runs.clear();
        std::size_t k = 0;
        for (; k + 2 < runs.size(); k += 2) {
            std::merge(source + runs[k], source + runs[k + 1], source + runs[k + 1],
                       source + runs[k + 2], target + runs[k], earlier);
            merged_runs.push_back(runs[k]);
        }
        // An odd run left without a partner is copied over as it is; otherwise its notes would be
        // missing from target, the next pass's source.
        if (k + 1 < runs.size()) {
            std::copy(source + runs[k], source + runs[k + 1], target + runs[k]);
            merged_runs.push_back(runs[k]);
        }
        merged_runs.push_back(count);
        runs.swap(merged_runs);
        std::swap(source, target);
    }
    // After an odd number of passes the result lies in buffer. Swapping the vectors exchanges
    // their storage without copying any notes.
    if (source != note_events.data()) {
        note_events.swap(buffer);
    }
}

// From here up every double is a whole number, so format_timecode has no fraction of a second to
// split off.
inline constexpr double TWO_POW_53 = 9007199254740992.0;
inline constexpr double TWO_POW_64 = 18446744073709551616.0;
inline constexpr int MAX_FPS = 999;
// A power of two, so build_cue_rows can keep an index in range by masking with NOTE_COUNT - 1.
inline constexpr std::size_t NOTE_COUNT = 128;
inline constexpr std::size_t WRITE_BUFFER_SIZE = std::size_t{1} << 20;
// Longest line: row number (10 digits), label, timecode, color, three commas, line feed.
inline constexpr std::size_t MAX_LINE_LENGTH = 10 + 8 + TIMECODE_CAPACITY + 6 + 3 + 1;
inline constexpr int TEMPORARY_NAME_ATTEMPTS = 100;

// Two decimal digits for 0 to 99.
inline void put_two_digits(char* out, unsigned value) {
    // value must be below 100, or the first character is no longer a digit. 7 gives "07".
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
}

// Decimal digits of value, at least min_digits of them; returns the count.
inline std::size_t put_decimal(char* out, std::uint64_t value, std::size_t min_digits) {
    // Twenty digits hold the largest 64-bit value. min_digits must not exceed that either, since
    // the padding goes into the same array.
    char digits[20];
    std::size_t count = 0;
    // The digits come out lowest first and are reversed at the end. The body runs once even for 0,
    // which gives "0"; 7 with min_digits 2 is stored as 7, 0 and comes out as "07".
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

[[noreturn]] inline void fail_writing(const std::string& what, const std::string& path, int error) {
    throw std::runtime_error("cannot " + what + " " + path + ": " + std::strerror(error));
}

// Creates a new hidden file beside path, failing rather than opening one that exists.
inline std::unique_ptr<std::FILE, FileCloser> create_temporary_beside(
    const std::string& folder, const std::string& name, const std::string& output_path,
    std::string& temporary_path) {
    std::random_device seed_source;
    std::mt19937_64 random(seed_source());
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
        // Sixteen hexadecimal digits and the closing zero.
        char tag[17];
        std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(random()));
        // The same folder as the final sheet, so the rename at the end stays within one folder and
        // need not copy anything.
        temporary_path = join_path(folder, "." + name + "." + tag + ".tmp");
        errno = 0;
        // The x makes fopen fail with EEXIST when the name is taken, so another file is never
        // overwritten. Only that error is worth a new name; any other ends the attempts at once.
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

inline std::size_t format_timecode(double seconds, int fps, char* out) {
    // Written as negated comparisons so that NaN, for which both comparisons are false, is refused
    // too. The upper bound keeps the casts to 64 bits defined.
    if (!(seconds >= 0.0) || !(seconds < TWO_POW_64)) {
        throw std::invalid_argument("no timecode for a time of " + std::to_string(seconds) +
                                    " seconds");
    }
    if (fps < 1 || fps > MAX_FPS) {
        throw std::invalid_argument("no timecode at " + std::to_string(fps) + " frames per second");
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
    // Rounding can reach a full second, which has to carry upwards. 59.99 seconds at 30 frames per
    // second give 29.7, rounded to 30 frames, and so "00:01:00:00" rather than a frame number 30.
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
    // Two digits are the least, not the most: 360000 seconds give "100:00:00:00". The frames below
    // likewise grow to three digits at high frame rates.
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

inline std::string seconds_to_timecode(double seconds, int fps) {
    char text[TIMECODE_CAPACITY];
    const std::size_t length = format_timecode(seconds, fps, text);
    return std::string(text, length);
}

// One row for each note, in the order given. The lowest note present gets the lighting label and
// colour, and the rest are hits numbered by their distance from the second lowest. With notes 36,
// 38 and 41, 36 is lighting, 38 is "Hit 1" and 41 is "Hit 4": gaps are counted.
inline std::vector<CueRow> build_cue_rows(const std::vector<NoteEvent>& note_events) {
    std::vector<CueRow> csv_rows;
    if (note_events.empty()) {
        return csv_rows;
    }
    std::array<bool, NOTE_COUNT> present{};
    for (const NoteEvent& event : note_events) {
        present[static_cast<std::size_t>(event.note) & (NOTE_COUNT - 1)] = true;
    }
    std::size_t lowest_note = 0;
    // Ends without a bounds test because the list is not empty, so at least one entry is set.
    while (!present[lowest_note]) {
        ++lowest_note;
    }
    std::size_t lowest_hit_note = lowest_note + 1;
    // With a single distinct note this stops at NOTE_COUNT, and no hit label is made.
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
            // The number is at most 127, so the text has at most seven characters and fits the
            // eight of a label.
            labels[note] = "Hit " + std::to_string(note - lowest_hit_note + 1);
            colors[note] = HIT_COLOR;
        }
    }
    csv_rows.resize(note_events.size());
    for (std::size_t i = 0; i < note_events.size(); ++i) {
        const NoteEvent& event = note_events[i];
        const std::size_t note = static_cast<std::size_t>(event.note) & (NOTE_COUNT - 1);
        CueRow& row = csv_rows[i];
        // Fits an int because scan_track refuses more than MAX_NOTES notes; a list from elsewhere
        // must keep to that limit too.
        row.number = static_cast<int>(i + 1);
        row.label = labels[note];
        row.color = colors[note];
        row.timecode.length =
            static_cast<unsigned char>(format_timecode(event.seconds, FPS, row.timecode.chars));
    }
    return csv_rows;
}

// Drops the folders and the last extension, then adds the suffix: "songs/a.b.mid" keeps "a.b". A
// dot with nothing but dots before it starts no extension, so ".mid" stays whole instead of
// leaving an empty name.
inline std::string cue_sheet_name(const std::string& file_path) {
    const std::size_t slash = file_path.rfind('/');
    std::string base = slash == std::string::npos ? file_path : file_path.substr(slash + 1);
    const std::size_t dot = base.rfind('.');
    if (dot != std::string::npos && base.find_first_not_of('.') < dot) {
        base.resize(dot);
    }
    return base + std::string(CUE_SHEET_SUFFIX);
}

// An empty folder leaves the bare name, relative to the current directory, rather than "/name" at
// the root.
inline std::string join_path(const std::string& output_folder, const std::string& name) {
    if (output_folder.empty()) {
        return name;
    }
    if (output_folder.back() == '/') {
        return output_folder + name;
    }
    return output_folder + "/" + name;
}

// Writes the rows to a temporary file beside the target and renames it into place only once it is
// complete and closed. On a write, close or rename error the temporary file is removed and an
// exception thrown, with an older sheet of that name left untouched. With no rows the sheet is
// just the header line. Returns the sheet's path.
inline std::string write_cue_sheet(const std::vector<CueRow>& csv_rows,
                                   const std::string& file_path, const std::string& output_folder) {
    const std::string name = cue_sheet_name(file_path);
    const std::string output_path = join_path(output_folder, name);
    std::string temporary_path;
    std::unique_ptr<std::FILE, FileCloser> file =
        create_temporary_beside(output_folder, name, output_path, temporary_path);
    // Doesn't return, as fail_writing throws. The error comes in by value, so closing and removing
    // the file can't replace it through errno.
    const auto give_up = [&](int error) {
        file.reset();
        std::remove(temporary_path.c_str());
        fail_writing("write", output_path, error);
    };
    // The lines are gathered in the buffer below, so a second one inside stdio would only add a
    // copy and put off write errors.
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
    // Makes no bounds check: the header goes into an empty buffer, and the loop below makes sure
    // of room for a whole line before it starts one.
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
    // release() keeps the unique_ptr from closing the file a second time. The result is checked
    // because some write errors show only at the close.
    const int close_result = std::fclose(file.release());
    if (close_result != 0) {
        const int error = errno != 0 ? errno : EIO;
        std::remove(temporary_path.c_str());
        fail_writing("write", output_path, error);
    }
    std::error_code rename_error;
    // Replaces an existing sheet in one step on POSIX systems, so a reader finds either the old
    // sheet or the whole new one.
    std::filesystem::rename(temporary_path, output_path, rename_error);
    if (rename_error) {
        std::remove(temporary_path.c_str());
        throw std::runtime_error("cannot write " + output_path + ": " + rename_error.message());
    }
    return output_path;
}

// The whole cue sheet file's bytes for csv_rows, as write_cue_sheet writes them.
inline std::string cue_sheet_bytes(const std::vector<CueRow>& csv_rows) {
    std::string text(CUE_SHEET_HEADER);
    text += '\n';
    char number[20];
    for (const CueRow& row : csv_rows) {
        // put_decimal adds no closing zero, so append is given its returned length.
        text.append(number, put_decimal(number, static_cast<std::uint64_t>(row.number), 1));
        text += ',';
        text += std::string_view(row.label);
        text += ',';
        text += std::string_view(row.timecode);
        text += ',';
        text += std::string_view(row.color);
        text += '\n';
    }
    return text;
}

}  // namespace cuewright::reference
