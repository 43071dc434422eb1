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

constexpr const char* CHANGED = "the file changed while it was being read";

std::uint32_t read_be(const unsigned char* p, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = (value << 8) | p[i];
    }
    return value;
}

// Where the bytes come from, a piece at a time: memory that holds them all, or an open file.
struct Source {
    const unsigned char* memory;  // every byte, or null for the file
    int file;
    std::uint64_t size;
    const std::string* path;  // for messages
    unsigned char* piece;     // READ_PIECE bytes
    std::uint64_t* checksum;  // of the bytes read from the file in this pass
};

// Reads up to count bytes of the file at offset into out; returns how many, 0 at its end.
std::size_t read_some(const Source& source, std::uint64_t offset, unsigned char* out,
                      std::size_t count) {
    ssize_t got = 0;
    while ((got = pread(source.file, out, count, static_cast<off_t>(offset))) < 0) {
        if (errno != EINTR) {
            fail_system("cannot read " + *source.path, errno);
        }
    }
    return static_cast<std::size_t>(got);
}

// A checksum of a pass's bytes; each step is one to one, so a single change always shows.
std::uint64_t fold(std::uint64_t sum, const unsigned char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + i, std::min<std::size_t>(8, count - i));
        sum = std::rotl((sum ^ word) * 0x9E3779B97F4A7C15u, 29);
    }
    return sum;
}

// Copies count bytes of the source at offset, which the size says are there, into out.
void read_at(const Source& source, std::uint64_t offset, unsigned char* out, std::size_t count) {
    if (source.memory != nullptr) {
        std::memcpy(out, source.memory + offset, count);
        return;
    }
    for (std::size_t done = 0; done != count;) {
        const std::size_t got = read_some(source, offset + done, out + done, count - done);
        if (got == 0) {
            fail(CHANGED);  // shorter than it was
        }
        done += got;
    }
    *source.checksum = fold(*source.checksum, out, count);
}

// The longest head of an event: delta-time, status, meta type, length, tempo (4+1+1+4+3).
constexpr std::ptrdiff_t MAX_EVENT_HEAD = 16;

// A track chunk being decoded, with at least the next event's head in view, or all that is left.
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

// Shows the chunk from offset on, as much of it as a piece holds.
void show_from(Track& track, std::uint64_t offset) {
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(READ_PIECE, track.limit - offset));
    read_at(*track.source, offset, track.source->piece, count);
    track.base = track.source->piece;
    track.end = track.base + count;
    track.base_offset = offset;
}

// Where the bytes after count more of the chunk start, in view: a long meta event or system
// exclusive message is skipped, never read.
const unsigned char* skip(Track& track, const unsigned char* p, std::uint64_t count) {
    if (count > static_cast<std::uint64_t>(track.end - p)) {
        show_from(track, offset_of(track, p) + count);
        return track.base;
    }
    return p + count;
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

// The event grammar, with every check: runs through one track chunk up to End of Track (what
// follows it is ignored) or its end, setting tempo at each Set Tempo event and calling
// on_note(note, absolute_ticks, tempo) for each struck note.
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
        if (status > 0xF0) {  // system common and real-time messages
            if (status == 0xF4 || status == 0xF5) {
                fail_at(track, "has an undefined status byte", event_start);
            }
            const int length = status == 0xF2 ? 2 : (status == 0xF1 || status == 0xF3 ? 1 : 0);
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

// One pass over the file: every counted track, in file order, through the event grammar,
// with the tempo carried over from track to track. Returns the checksum of what it read.
template <typename OnNote>
std::uint64_t scan_tracks(const Source& source, const Header& header, OnNote on_note) {
    *source.checksum = 0;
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
        Track track{&source, ++tracks_read, nullptr, nullptr, body, offset};
        scan_track(track, tempo, on_note);
    }
    return *source.checksum;
}

// Two passes: the first checks everything and counts the notes, so that the second decodes them
// straight into a timeline of exactly their number, from the very bytes the first checked.
std::vector<NoteEvent> read_source(const Source& source) {
    const Header header = read_header(source);
    std::size_t note_count = 0;
    const std::uint64_t checked =
        scan_tracks(source, header, [&](unsigned, std::uint64_t, std::uint32_t) {
            if (note_count == MAX_NOTES) {
                fail("the file holds more than " + std::to_string(MAX_NOTES) + " notes");
            }
            ++note_count;
        });
    std::vector<NoteEvent> note_events;
    note_events.reserve(note_count);
    ask_for_large_pages(note_events.data(), note_count * sizeof(NoteEvent));
    const auto decode = [&](unsigned note, std::uint64_t ticks, std::uint32_t tempo) {
        note_events.push_back(
            NoteEvent{static_cast<int>(note), ticks_to_seconds(ticks, tempo, header.division)});
    };
    if (scan_tracks(source, header, decode) != checked) {
        fail(CHANGED);
    }
    sort_note_events(note_events);
    return note_events;
}

// Closes the file when the reading ends, however it ends.
struct FileCloser {
    int file;
    ~FileCloser() { close(file); }
};

bool earlier(const NoteEvent& a, const NoteEvent& b) {
    return a.seconds < b.seconds;
}

// Merges the ascending runs a and b (which may be empty) into out, a's note first of equal
// times. From both ends at once, the two chains of comparisons do not wait for each other.
void merge_runs(const NoteEvent* a, const NoteEvent* a_end, const NoteEvent* b,
                const NoteEvent* b_end, NoteEvent* out) {
    const NoteEvent* a_last = a_end - 1;
    const NoteEvent* b_last = b_end - 1;
    NoteEvent* out_last = out + (a_end - a) + (b_end - b) - 1;
    // No branches: which run gives the next note is as good as random.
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
    std::merge(a, a_last + 1, b, b_last + 1, out, earlier);
}

}  // namespace

double ticks_to_seconds(std::uint64_t absolute_ticks, std::uint32_t tempo,
                        std::uint32_t ticks_per_beat) {
    const std::uint64_t divisor = std::uint64_t{ticks_per_beat} * 1000000u;
    const uint128 product = uint128{absolute_ticks} * tempo;
    if (product < (std::uint64_t{1} << 53)) {
        // Both sides are exact doubles, so one IEEE division rounds the exact fraction.
        return static_cast<double>(static_cast<std::uint64_t>(product)) /
               static_cast<double>(divisor);
    }
    // Shifted up as far as it goes, the quotient has more than 55 bits; its lowest bit, set
    // when the division leaves a remainder, then only tells a tie from just above it, so the
    // conversion to double rounds the exact fraction.
    const auto high = static_cast<std::uint64_t>(product >> 64);
    const int shift = high != 0 ? std::countl_zero(high)
                                : 64 + std::countl_zero(static_cast<std::uint64_t>(product));
    const uint128 scaled = product << shift;
    const uint128 quotient = scaled / divisor | (scaled % divisor != 0 ? 1 : 0);
    return std::ldexp(static_cast<double>(quotient), -shift);
}

std::vector<NoteEvent> parse_note_events(const unsigned char* data, std::size_t size) {
    static const std::string IN_MEMORY = "the bytes in memory";
    static const unsigned char NOTHING[1] = {0};
    const std::unique_ptr<unsigned char[]> piece(new unsigned char[READ_PIECE]);
    std::uint64_t checksum = 0;
    return read_source(
        Source{size != 0 ? data : NOTHING, -1, size, &IN_MEMORY, piece.get(), &checksum});
}

std::vector<NoteEvent> read_note_events(const std::string& file_path) {
    // Without blocking (nor taking a terminal for the process's own): a FIFO or a device is
    // refused before any read, a virtual file that would block fails to read, and every read
    // comes from the file opened here, even if another takes its name meanwhile.
    const int file = open(file_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) {
        fail_system("cannot open " + file_path, errno);
    }
    const FileCloser closer{file};
    struct stat status {};
    if (fstat(file, &status) != 0) {
        fail_system("cannot read " + file_path, errno);
    }
    if (S_ISDIR(status.st_mode)) {
        fail(file_path + " is a folder, not a MIDI file");
    }
    if (!S_ISREG(status.st_mode)) {
        fail(file_path + " is not a regular file");
    }
    const std::unique_ptr<unsigned char[]> piece(new unsigned char[READ_PIECE]);
    std::uint64_t checksum = 0;
    Source source{nullptr, file, 0, &file_path, piece.get(), &checksum};
    // A virtual file may hold more than its size says (saying 0): it is read to its real end.
    source.size = static_cast<std::uint64_t>(status.st_size);
    while (const std::size_t got = read_some(source, source.size, piece.get(), READ_PIECE)) {
        source.size += got;
    }
    return read_source(source);
}

void sort_note_events(std::vector<NoteEvent>& note_events) {
    if (std::is_sorted(note_events.begin(), note_events.end(), earlier)) {
        return;
    }
    // Neighbouring ascending runs (tracks, mostly) are merged in pairs until one is left.
    std::vector<NoteEvent> merged;
    merged.reserve(note_events.size());
    ask_for_large_pages(merged.data(), note_events.size() * sizeof(NoteEvent));
    merged.resize(note_events.size());
    do {
        const NoteEvent* const end = note_events.data() + note_events.size();
        NoteEvent* out = merged.data();
        for (const NoteEvent* first = note_events.data(); first != end;) {
            const NoteEvent* const middle = std::is_sorted_until(first, end, earlier);
            const NoteEvent* const last = std::is_sorted_until(middle, end, earlier);
            merge_runs(first, middle, middle, last, out);
            out += last - first;
            first = last;
        }
        note_events.swap(merged);
    } while (!std::is_sorted(note_events.begin(), note_events.end(), earlier));
}

}  // namespace cuewright
