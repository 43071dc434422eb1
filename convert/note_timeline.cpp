#include "convert/note_timeline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "convert/large_pages.hpp"

namespace cuewright {

namespace {

__extension__ typedef unsigned __int128 uint128;

// Largest whole number below which every integer is exact in a double.
constexpr std::uint64_t EXACT_DOUBLE_LIMIT = std::uint64_t{1} << 53;
// Rows are numbered with an int, so a timeline holds at most this many notes.
constexpr std::size_t MAX_NOTES = INT_MAX;
// A file is read in pieces of this size, whatever its chunks claim.
constexpr std::size_t READ_PIECE = std::size_t{64} << 10;
constexpr std::uint64_t CHUNK_PREFIX_LENGTH = 8;
constexpr std::uint32_t HEADER_CHUNK_MIN_LENGTH = 6;

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

[[noreturn]] void fail_system(const std::string& what, int error_number) {
    fail(what + ": " + std::strerror(error_number));
}

[[noreturn]] void fail_changed() {
    fail("the file changed while it was being read");
}

std::uint32_t read_be(const unsigned char* p, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = (value << 8) | p[i];
    }
    return value;
}

// Correctly rounded double of numerator / divisor for a numerator too large to be exact as
// a double. Builds a 64-bit quotient whose lowest bit is sticky (set when anything nonzero
// was cut off), so the one rounding of that quotient to 53 bits is the rounding of the exact
// fraction.
double divide_rounded(uint128 numerator, std::uint64_t divisor) {
    const uint128 quotient = numerator / divisor;
    const auto high = static_cast<std::uint64_t>(quotient >> 64);
    const int length = high != 0 ? 128 - std::countl_zero(high)
                                 : 64 - std::countl_zero(static_cast<std::uint64_t>(quotient));
    if (length >= 64) {
        const int shift = length - 64;
        auto mantissa = static_cast<std::uint64_t>(quotient >> shift);
        if ((quotient & ((uint128{1} << shift) - 1)) != 0 || numerator % divisor != 0) {
            mantissa |= 1;
        }
        return std::ldexp(static_cast<double>(mantissa), shift);
    }
    // Scaled up so the quotient has 64 bits: the numerator stays below 2^64 * divisor.
    const int shift = 64 - length;
    const uint128 scaled = numerator << shift;
    auto mantissa = static_cast<std::uint64_t>(scaled / divisor);
    if (scaled % divisor != 0) {
        mantissa |= 1;
    }
    return std::ldexp(static_cast<double>(mantissa), -shift);
}

// ticks_to_seconds, with its common case inline: below 2^32 ticks the product of a 24-bit
// tempo fits 64 bits, below 2^53 it is an exact double, and one division rounds the quotient.
inline double note_time(std::uint64_t ticks, std::uint32_t tempo, std::uint32_t ticks_per_beat,
                        double divisor) {
    if (ticks < (std::uint64_t{1} << 32) && ticks * tempo < EXACT_DOUBLE_LIMIT) {
        return static_cast<double>(ticks * tempo) / divisor;
    }
    return ticks_to_seconds(ticks, tempo, ticks_per_beat);
}

// Where the bytes come from: memory that holds them all, or an open file read in pieces.
struct Source {
    const unsigned char* memory;  // every byte, or null for the file
    int file;
    std::uint64_t size;
    const std::string* path;  // for messages
    unsigned char* piece;     // READ_PIECE bytes, for the file
};

// Copies count bytes of the source at offset, which the size says are there, into out.
void read_at(const Source& source, std::uint64_t offset, unsigned char* out, std::size_t count) {
    if (source.memory != nullptr) {
        std::memcpy(out, source.memory + offset, count);
        return;
    }
    while (count != 0) {
        const ssize_t got = pread(source.file, out, count, static_cast<off_t>(offset));
        if (got < 0 && errno != EINTR) {
            fail_system("cannot read " + *source.path, errno);
        }
        if (got == 0) {
            fail_changed();  // shorter than it was
        }
        const auto done = static_cast<std::size_t>(std::max<ssize_t>(got, 0));
        out += done;
        offset += done;
        count -= done;
    }
}

// The most bytes the head of an event can take: a delta-time, a status, a meta type, a length
// and the three bytes of a tempo (4 + 1 + 1 + 4 + 3), and then some.
constexpr std::ptrdiff_t MAX_EVENT_HEAD = 16;

// A track chunk being decoded, and the bytes of it in view: the head of the next event at
// least, or else all that is left of the chunk.
struct Track {
    const Source* source;
    std::size_t number;         // from 1, in file order
    const unsigned char* base;  // the first byte in view
    const unsigned char* end;   // the end of the view
    std::uint64_t base_offset;  // in the file, of base
    std::uint64_t limit;        // in the file, of the end of the chunk
};

std::uint64_t offset_of(const Track& track, const unsigned char* at) {
    return track.base_offset + static_cast<std::uint64_t>(at - track.base);
}

[[noreturn]] void fail_at(const Track& track, const char* what, const unsigned char* at) {
    fail("track " + std::to_string(track.number) + " " + what + " (byte " +
         std::to_string(offset_of(track, at)) + ")");
}

// Shows the chunk from offset on: the rest of it from memory, or a piece of it from the file.
void show_from(Track& track, std::uint64_t offset) {
    const Source& source = *track.source;
    if (source.memory != nullptr) {
        track.base = source.memory + offset;
        track.end = source.memory + track.limit;
    } else {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(READ_PIECE, track.limit - offset));
        read_at(source, offset, source.piece, count);
        track.base = source.piece;
        track.end = source.piece + count;
    }
    track.base_offset = offset;
}

// Where the bytes after count more, which the chunk holds, start: in view, or at an empty view
// past it (so that a long meta event or system exclusive message is never read).
const unsigned char* skip(Track& track, const unsigned char* p, std::uint64_t count) {
    if (count <= static_cast<std::uint64_t>(track.end - p)) {
        return p + count;
    }
    track.base_offset = offset_of(track, p) + count;
    track.base = track.end;
    return track.end;
}

// A variable-length quantity of at most four bytes, in the head of an event.
std::uint32_t read_quantity(const Track& track, const unsigned char*& p) {
    const unsigned char* const start = p;
    std::uint32_t value = 0;
    for (int count = 0; count < 4; ++count) {
        if (p == track.end) {
            fail_at(track, "ends in the middle of an event", start);
        }
        const unsigned byte = *p++;
        value = (value << 7) | (byte & 0x7Fu);
        if ((byte & 0x80u) == 0) {
            return value;
        }
    }
    fail_at(track, "has a delta-time or length longer than four bytes", start);
}

// The count (up to 2) data bytes of a message that starts at event_start.
void read_data(const Track& track, const unsigned char*& p, std::ptrdiff_t count,
               const unsigned char* event_start, unsigned* data) {
    if (track.end - p < count) {
        fail_at(track, "ends in the middle of an event", event_start);
    }
    for (std::ptrdiff_t i = 0; i < count; ++i, ++p) {
        if (*p >= 0x80) {
            fail_at(track, "has a status byte where a data byte should be", p);
        }
        data[i] = *p;
    }
}

// Data bytes of a system common or real-time status inside a track; -1 when undefined.
int system_message_length(unsigned status) {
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

// The event grammar, with every check: runs through the events of one track chunk, adding
// each delta-time to the position, setting tempo at each Set Tempo event and calling
// on_note(note, absolute_ticks, tempo) for each struck note, up to End of Track (what follows
// it in the chunk is ignored) or the end of the chunk.
template <typename OnNote>
void scan_track(Track& track, std::uint32_t& tempo, OnNote& on_note) {
    std::uint64_t absolute_ticks = 0;
    unsigned running_status = 0;
    const unsigned char* p = track.base;
    for (;;) {
        if (track.end - p < MAX_EVENT_HEAD && offset_of(track, track.end) != track.limit) {
            show_from(track, offset_of(track, p));
            p = track.base;
        }
        if (p == track.end) {
            return;
        }
        absolute_ticks += read_quantity(track, p);
        const unsigned char* const event_start = p;
        if (p == track.end) {
            fail_at(track, "ends in the middle of an event", p);
        }
        unsigned status = *p;
        if (status >= 0x80) {
            ++p;
        } else if (running_status == 0) {
            fail_at(track, "has a data byte with no status before it", p);
        } else {
            status = running_status;
        }
        if (status == 0xFF || status == 0xF0 || status == 0xF7) {
            const bool meta = status == 0xFF;
            if (meta && p == track.end) {
                fail_at(track, "ends in the middle of an event", event_start);
            }
            const unsigned meta_type = meta ? *p++ : 0;
            const std::uint32_t length = read_quantity(track, p);
            if (length > track.limit - offset_of(track, p)) {
                fail_at(track,
                        meta ? "ends in the middle of a meta event"
                             : "ends in the middle of a system exclusive event",
                        event_start);
            }
            if (meta_type == 0x2F) {
                return;
            }
            if (meta_type == 0x51) {
                if (length < 3) {
                    fail_at(track, "has a Set Tempo event shorter than three bytes", event_start);
                }
                tempo = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
            }
            p = skip(track, p, length);
            continue;
        }
        unsigned data[2] = {0, 0};
        if (status > 0xF0) {
            const int length = system_message_length(status);
            if (length < 0) {
                fail_at(track, "has an undefined status byte", event_start);
            }
            read_data(track, p, length, event_start, data);
            continue;
        }
        running_status = status;
        const unsigned kind = status >> 4;
        read_data(track, p, kind == 0xC || kind == 0xD ? 1 : 2, event_start, data);
        if (kind == 0x9 && data[1] != 0) {
            on_note(data[0], absolute_ticks, tempo);
        }
    }
}

struct Header {
    std::uint32_t track_count;
    std::uint32_t division;  // ticks per quarter note
    std::uint64_t first_chunk;
};

Header read_header(const Source& source) {
    const std::uint64_t size = source.size;
    unsigned char bytes[14] = {};
    read_at(source, 0, bytes, static_cast<std::size_t>(std::min<std::uint64_t>(size, 14)));
    if (size < 4 || std::memcmp(bytes, "MThd", 4) != 0) {
        fail("not a Standard MIDI File (it does not start with an MThd header)");
    }
    const std::string cut_short =
        "the header chunk is cut short (byte " + std::to_string(size) + ")";
    if (size < CHUNK_PREFIX_LENGTH) {
        fail(cut_short);
    }
    const std::uint32_t length = read_be(bytes + 4, 4);
    if (length < HEADER_CHUNK_MIN_LENGTH) {
        fail("the header chunk is " + std::to_string(length) +
             " bytes long, less than the 6 it needs");
    }
    if (length > size - CHUNK_PREFIX_LENGTH) {
        fail(cut_short);
    }
    const Header header{read_be(bytes + 10, 2), read_be(bytes + 12, 2),
                        CHUNK_PREFIX_LENGTH + length};
    if (header.division == 0) {
        fail("the header's division is 0 ticks per quarter note");
    }
    if (header.division & 0x8000u) {
        fail("the header's division is in SMPTE frames, which has no ticks per quarter note");
    }
    return header;
}

// One pass over the file: runs every counted track through the event grammar, in file order,
// and calls on_note(note, absolute_ticks, tempo) for each struck note. The tempo carries
// over from track to track.
template <typename OnNote>
void scan_tracks(const Source& source, const Header& header, OnNote on_note) {
    const std::uint64_t size = source.size;
    std::uint32_t tempo = static_cast<std::uint32_t>(DEFAULT_TEMPO);
    std::uint64_t offset = header.first_chunk;
    std::size_t tracks_read = 0;
    while (tracks_read < header.track_count) {
        const auto counted = [&] {
            return "the header counts " + std::to_string(header.track_count) +
                   " tracks but the file holds only " + std::to_string(tracks_read);
        };
        if (size - offset < CHUNK_PREFIX_LENGTH) {
            fail(counted());
        }
        unsigned char prefix[CHUNK_PREFIX_LENGTH];
        read_at(source, offset, prefix, CHUNK_PREFIX_LENGTH);
        const std::uint32_t chunk_length = read_be(prefix + 4, 4);
        const std::uint64_t available = size - offset - CHUNK_PREFIX_LENGTH;
        const bool is_track = std::memcmp(prefix, "MTrk", 4) == 0;
        if (chunk_length > available && is_track) {
            fail("track " + std::to_string(tracks_read + 1) + " is cut short: its chunk claims " +
                 std::to_string(chunk_length) + " bytes but only " + std::to_string(available) +
                 " remain (byte " + std::to_string(offset) + ")");
        }
        if (chunk_length > available) {
            fail(counted() + " (a chunk at byte " + std::to_string(offset) + " runs past the end)");
        }
        const std::uint64_t body = offset + CHUNK_PREFIX_LENGTH;
        offset = body + chunk_length;
        if (!is_track) {
            continue;
        }
        ++tracks_read;
        Track track{&source, tracks_read, nullptr, nullptr, body, offset};
        scan_track(track, tempo, on_note);
    }
}

// Two passes: the first checks everything and counts the notes, so that the second can decode
// them straight into a timeline of exactly their number.
std::vector<NoteEvent> read_source(const Source& source) {
    const Header header = read_header(source);
    std::size_t note_count = 0;
    scan_tracks(source, header, [&](unsigned, std::uint64_t, std::uint32_t) {
        if (note_count == MAX_NOTES) {
            fail("the file holds more than " + std::to_string(MAX_NOTES) + " notes");
        }
        ++note_count;
    });
    std::vector<NoteEvent> note_events;
    if (note_count == 0) {
        return note_events;
    }
    note_events.reserve(note_count);
    ask_for_large_pages(note_events.data(), note_count * sizeof(NoteEvent));
    const double divisor = static_cast<double>(std::uint64_t{header.division} * 1000000u);
    scan_tracks(source, header, [&](unsigned note, std::uint64_t ticks, std::uint32_t tempo) {
        if (note_events.size() == note_count) {
            fail_changed();
        }
        note_events.push_back(
            NoteEvent{static_cast<int>(note), note_time(ticks, tempo, header.division, divisor)});
    });
    if (note_events.size() != note_count) {
        fail_changed();
    }
    sort_note_events(note_events);
    return note_events;
}

// The size of an open file: what fstat says, or, for a file that holds more (as virtual
// files do, which say 0), the end it is read up to, a piece at a time.
std::uint64_t real_size(const Source& source, std::uint64_t stated) {
    std::uint64_t size = stated;
    for (;;) {
        const ssize_t got = pread(source.file, source.piece, READ_PIECE, static_cast<off_t>(size));
        if (got == 0) {
            return size;
        }
        if (got < 0 && errno != EINTR) {
            fail_system("cannot read " + *source.path, errno);
        }
        size += static_cast<std::uint64_t>(std::max<ssize_t>(got, 0));
    }
}

bool same_size_and_time(const struct stat& before, const struct stat& after) {
#if defined(__APPLE__)
    const timespec &was = before.st_mtimespec, &is = after.st_mtimespec;
#else
    const timespec &was = before.st_mtim, &is = after.st_mtim;
#endif
    return before.st_size == after.st_size && was.tv_sec == is.tv_sec && was.tv_nsec == is.tv_nsec;
}

std::vector<NoteEvent> read_open_file(int file, const std::string& file_path) {
    struct stat before {};
    if (fstat(file, &before) != 0) {
        fail_system("cannot read " + file_path, errno);
    }
    if (S_ISDIR(before.st_mode)) {
        fail(file_path + " is a folder, not a MIDI file");
    }
    if (!S_ISREG(before.st_mode)) {
        fail(file_path + " is not a regular file");
    }
    const std::unique_ptr<unsigned char[]> piece(new unsigned char[READ_PIECE]);
    Source source{nullptr, file, 0, &file_path, piece.get()};
    source.size = real_size(source, static_cast<std::uint64_t>(before.st_size));
    std::vector<NoteEvent> note_events = read_source(source);
    // The handle keeps the file that was opened, even if another takes its name meanwhile;
    // this one must not have been written to between the passes.
    struct stat after {};
    if (fstat(file, &after) != 0 || !same_size_and_time(before, after)) {
        fail_changed();
    }
    return note_events;
}

// End of the ascending run of events[first..count).
std::size_t run_end(const NoteEvent* events, std::size_t first, std::size_t count) {
    std::size_t i = first + 1;
    while (i < count && !(events[i].seconds < events[i - 1].seconds)) {
        ++i;
    }
    return i;
}

// Merges the ascending runs a and b into out, from both ends at once: the two chains of
// comparisons do not wait for each other, which halves the time. Of equal times a's note comes
// first, which keeps the sort stable; either run may be empty.
void merge_runs(const NoteEvent* a, const NoteEvent* a_end, const NoteEvent* b,
                const NoteEvent* b_end, NoteEvent* out) {
    const NoteEvent* a_last = a_end - 1;
    const NoteEvent* b_last = b_end - 1;
    NoteEvent* out_last = out + (a_end - a) + (b_end - b) - 1;
    // While both runs have notes at both ends, with no branch, since which run gives the next
    // note is as good as random.
    for (std::ptrdiff_t steps = std::min(a_end - a, b_end - b); steps != 0; --steps) {
        const bool b_first = b->seconds < a->seconds;
        *out++ = *(b_first ? b : a);
        b += b_first;
        a += !b_first;
        const bool a_last_first = b_last->seconds < a_last->seconds;
        *out_last-- = *(a_last_first ? a_last : b_last);
        a_last -= a_last_first;
        b_last -= !a_last_first;
    }
    while (a <= a_last && b <= b_last) {
        const bool b_first = b->seconds < a->seconds;
        *out++ = *(b_first ? b : a);
        b += b_first;
        a += !b_first;
    }
    out = std::copy(a, a_last + 1, out);
    std::copy(b, b_last + 1, out);
}

}  // namespace

double ticks_to_seconds(std::uint64_t absolute_ticks, std::uint32_t tempo,
                        std::uint32_t ticks_per_beat) {
    const std::uint64_t divisor = std::uint64_t{ticks_per_beat} * 1000000u;
    const uint128 product = uint128{absolute_ticks} * tempo;
    if (product < EXACT_DOUBLE_LIMIT) {
        // Both sides are exact doubles, so one IEEE division rounds the exact fraction.
        return static_cast<double>(static_cast<std::uint64_t>(product)) /
               static_cast<double>(divisor);
    }
    return divide_rounded(product, divisor);
}

std::vector<NoteEvent> parse_note_events(const unsigned char* data, std::size_t size) {
    static const std::string IN_MEMORY = "the bytes in memory";
    static const unsigned char NOTHING[1] = {0};
    return read_source(Source{size != 0 ? data : NOTHING, -1, size, &IN_MEMORY, nullptr});
}

std::vector<NoteEvent> read_note_events(const std::string& file_path) {
    // Without blocking: a FIFO or a device is refused through the open handle before any
    // read, and a virtual file that would block fails to read instead.
    const int file = open(file_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
        fail_system("cannot open " + file_path, errno);
    }
    std::vector<NoteEvent> note_events;
    try {
        note_events = read_open_file(file, file_path);
    } catch (...) {
        close(file);
        throw;
    }
    close(file);
    return note_events;
}

void sort_note_events(std::vector<NoteEvent>& note_events) {
    const std::size_t count = note_events.size();
    if (count == 0 || run_end(note_events.data(), 0, count) == count) {
        return;
    }
    // Neighbouring ascending runs (one per track in most files) are merged in pairs into a
    // second block, level by level, until one is left.
    std::vector<NoteEvent> merged;
    merged.reserve(count);
    ask_for_large_pages(merged.data(), count * sizeof(NoteEvent));
    merged.resize(count);
    do {
        const NoteEvent* const from = note_events.data();
        for (std::size_t first = 0; first != count;) {
            const std::size_t middle = run_end(from, first, count);
            const std::size_t last = middle != count ? run_end(from, middle, count) : count;
            merge_runs(from + first, from + middle, from + middle, from + last,
                       merged.data() + first);
            first = last;
        }
        note_events.swap(merged);
    } while (run_end(note_events.data(), 0, count) != count);
}

}  // namespace cuewright
