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
#include <limits>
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
constexpr std::uint64_t CHUNK_PREFIX = 8;
// A file of at most this many tracks, the notes of each in time order, is merged as it is
// decoded, with a piece of every track in view: at most 16 MiB, what the sort's second block
// takes for a million notes.
constexpr std::size_t MAX_MERGED_TRACKS = 256;
// The longest head of an event: delta-time, status, meta type, length, tempo (4+1+1+4+3).
constexpr std::ptrdiff_t MAX_EVENT_HEAD = 16;
constexpr const char* CHANGED = "the file changed while it was being read";

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

[[noreturn]] void fail_system(const std::string& what, int error_number) {
    fail(what + ": " + std::strerror(error_number));
}

std::uint32_t read_be(const unsigned char* p, int count) {
    return count == 0 ? 0 : (read_be(p, count - 1) << 8) | p[count - 1];
}

// A step of a checksum; one to one in the word, so a single change always shows.
std::uint64_t mix(std::uint64_t sum, std::uint64_t word) {
    return std::rotl((sum ^ word) * 0x9E3779B97F4A7C15u, 29);
}

// Where the bytes come from: memory that holds them all, or an open file.
struct Source {
    const unsigned char* memory;  // every byte, or null for the file
    int file;
    std::uint64_t size;
    const std::string* path;  // for messages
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

// Copies count bytes of the source at offset, which the size says are there, into out, and
// folds those of a file into checksum.
void read_at(const Source& source, std::uint64_t offset, unsigned char* out, std::size_t count,
             std::uint64_t& checksum) {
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
    for (std::size_t i = 0; i < count; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, out + i, std::min<std::size_t>(8, count - i));
        checksum = mix(checksum, word);
    }
}

// A track chunk decoded a struck note at a time, with at least the next event's head in view,
// or all that is left of the chunk. After a note, ticks and tempo are the note's.
struct TrackCursor {
    const Source* source;
    std::size_t number;         // from 1, in file order
    unsigned char* piece;       // holds the view: READ_PIECE bytes, or the chunk if shorter
    const unsigned char* at;    // the next event
    const unsigned char* end;   // of the view
    std::uint64_t base_offset;  // in the file, of piece[0]
    std::uint64_t limit;        // in the file, of the end of the chunk
    std::uint64_t ticks;        // from the start of the track
    std::uint32_t tempo;        // in force, carried over from the tracks before
    unsigned running_status;
    bool ended;
    std::uint64_t checksum;  // of the chunk's bytes read so far
};

std::uint64_t offset_of(const TrackCursor& track, const unsigned char* at) {
    return track.base_offset + static_cast<std::uint64_t>(at - track.piece);
}

[[noreturn]] void fail_at(const TrackCursor& track, const char* what, const unsigned char* at) {
    fail("track " + std::to_string(track.number) + " " + what + " (byte " +
         std::to_string(offset_of(track, at)) + ")");
}

// Shows the chunk from offset on, as much of it as a piece holds.
void show_from(TrackCursor& track, std::uint64_t offset) {
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(READ_PIECE, track.limit - offset));
    read_at(*track.source, offset, track.piece, count, track.checksum);
    track.end = track.piece + count;
    track.base_offset = offset;
}

// A variable-length quantity of at most four bytes, in the head of an event.
std::uint32_t read_quantity(const TrackCursor& track, const unsigned char*& p) {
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
void read_data(const TrackCursor& track, const unsigned char*& p, std::ptrdiff_t count,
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

// The event grammar, with every check: decodes the track up to its next struck note and
// returns its key number, or -1 once End of Track (what follows it is ignored) or the chunk's
// end is passed. Set Tempo events set the tempo on the way; long meta events and system
// exclusive messages are skipped, never read.
int next_note(TrackCursor& track) {
    const unsigned char* p = track.at;
    std::uint64_t ticks = track.ticks;
    unsigned running_status = track.running_status;
    while (!track.ended) {
        if (track.end - p < MAX_EVENT_HEAD && offset_of(track, track.end) != track.limit) {
            show_from(track, offset_of(track, p));
            p = track.piece;
        }
        if (p == track.end) {
            break;
        }
        ticks += read_quantity(track, p);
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
                break;
            }
            if (meta_type == 0x51) {
                if (length < 3) {
                    fail_at(track, "has a Set Tempo event shorter than three bytes", event_start);
                }
                track.tempo = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
            }
            if (length > static_cast<std::uint64_t>(track.end - p)) {
                show_from(track, offset_of(track, p) + length);
                p = track.piece;
            } else {
                p += length;
            }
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
            track.at = p;
            track.ticks = ticks;
            track.running_status = running_status;
            return static_cast<int>(data[0]);
        }
    }
    track.ended = true;
    return -1;
}

struct Header {
    std::uint32_t track_count;
    std::uint32_t division;  // ticks per quarter note
    std::uint64_t first_chunk;
};

Header read_header(const Source& source) {
    const std::uint64_t size = source.size;
    unsigned char bytes[14] = {};
    std::uint64_t unchecked = 0;
    read_at(source, 0, bytes, static_cast<std::size_t>(std::min<std::uint64_t>(size, 14)),
            unchecked);
    if (size < 4 || std::memcmp(bytes, "MThd", 4) != 0) {
        fail("not a Standard MIDI File (it does not start with an MThd header)");
    }
    const std::uint32_t length = read_be(bytes + 4, 4);
    if (size >= CHUNK_PREFIX && length < 6) {
        fail("the header chunk is " + std::to_string(length) +
             " bytes long, less than the 6 it needs");
    }
    if (size < CHUNK_PREFIX || length > size - CHUNK_PREFIX) {
        fail("the header chunk is cut short (byte " + std::to_string(size) + ")");
    }
    const Header header{read_be(bytes + 10, 2), read_be(bytes + 12, 2), CHUNK_PREFIX + length};
    if (header.division == 0) {
        fail("the header's division is 0 ticks per quarter note");
    }
    if (header.division & 0x8000u) {
        fail("the header's division is in SMPTE frames, which has no ticks per quarter note");
    }
    return header;
}

// One pass over the file: every counted track chunk in file order, each chunk's length checked
// against the bytes there, chunks of other kinds skipped. on_track(track) runs each track's
// cursor from its start, the tempo carried over from the track before. Returns the checksum
// of the tracks' bytes.
template <typename OnTrack>
std::uint64_t scan_tracks(const Source& source, const Header& header, OnTrack on_track) {
    const std::unique_ptr<unsigned char[]> piece(new unsigned char[READ_PIECE]);
    std::uint32_t tempo = static_cast<std::uint32_t>(DEFAULT_TEMPO);
    std::uint64_t checksum = 0;
    std::uint64_t offset = header.first_chunk;
    for (std::size_t tracks_read = 0; tracks_read < header.track_count;) {
        const std::uint64_t available = source.size - offset;
        const std::string counted = "the header counts " + std::to_string(header.track_count) +
                                    " tracks but the file holds only " +
                                    std::to_string(tracks_read);
        if (available < CHUNK_PREFIX) {
            fail(counted);
        }
        unsigned char prefix[CHUNK_PREFIX];
        std::uint64_t unchecked = 0;
        read_at(source, offset, prefix, CHUNK_PREFIX, unchecked);
        const std::uint32_t length = read_be(prefix + 4, 4);
        const bool is_track = std::memcmp(prefix, "MTrk", 4) == 0;
        if (length > available - CHUNK_PREFIX) {
            fail(is_track ? "track " + std::to_string(tracks_read + 1) +
                                " is cut short: its chunk claims " + std::to_string(length) +
                                " bytes but only " + std::to_string(available - CHUNK_PREFIX) +
                                " remain (byte " + std::to_string(offset) + ")"
                          : counted + " (a chunk at byte " + std::to_string(offset) +
                                " runs past the end)");
        }
        offset += CHUNK_PREFIX + length;
        if (is_track) {
            unsigned char* const view = piece.get();
            TrackCursor track{&source, ++tracks_read, view, view,  view, offset - length, offset,
                              0,       tempo,         0,    false, 0};
            on_track(track);
            tempo = track.tempo;
            checksum = mix(checksum, track.checksum);
        }
    }
    return checksum;
}

// What the first pass finds in a sound file.
struct Survey {
    std::size_t note_count;
    std::uint64_t checksum;
    // Each track's cursor at its start, when there are at most MAX_MERGED_TRACKS tracks and
    // the notes of each come in time order; none otherwise.
    std::vector<TrackCursor> tracks;
};

// The first pass: checks everything, counts the notes and finds whether each track's notes
// come in time order. Within a file the divisor is the same for every note, so the order of
// ticks * tempo is the order of the times.
Survey survey(const Source& source, const Header& header) {
    Survey found{0, 0, {}};
    bool in_order = header.track_count <= MAX_MERGED_TRACKS;
    found.checksum = scan_tracks(source, header, [&](TrackCursor& track) {
        if (in_order) {
            found.tracks.push_back(track);
        }
        for (uint128 previous = 0; next_note(track) >= 0; ++found.note_count) {
            if (found.note_count == MAX_NOTES) {
                fail("the file holds more than " + std::to_string(MAX_NOTES) + " notes");
            }
            const uint128 time = uint128{track.ticks} * track.tempo;
            in_order &= time >= previous;
            previous = time;
        }
    });
    if (!in_order) {
        found.tracks.clear();
    }
    return found;
}

// A track's next note in the merge, with its time as a key: the bits of a time that is never
// negative order as the time does. A track that has run out has the key of an endless time.
struct Head {
    std::uint64_t key;
    int note;  // -1 when run out
};
constexpr Head RUN_OUT{std::bit_cast<std::uint64_t>(std::numeric_limits<double>::infinity()), -1};

Head next_head(TrackCursor& track, std::uint32_t division) {
    const int note = next_note(track);
    return note < 0 ? RUN_OUT
                    : Head{std::bit_cast<std::uint64_t>(
                               ticks_to_seconds(track.ticks, track.tempo, division)),
                           note};
}

// The second pass for tracks whose notes each come in time order: a cursor on every track at
// once, and each note, the earliest of the tracks' next ones, straight to its place. A
// tournament picks it: a leaf per track (padded to a power of two with tracks run out), and
// each inner node keeps the track that lost the match there, so that after a track gives its
// note only the matches on its path are played again. The earlier track wins a tie.
std::uint64_t merge_tracks(const Survey& found, std::uint32_t division,
                           std::vector<NoteEvent>& note_events) {
    std::vector<TrackCursor> tracks = found.tracks;
    const std::size_t leaves = std::bit_ceil(tracks.size());
    std::vector<std::unique_ptr<unsigned char[]>> pieces;
    std::vector<Head> heads(leaves, RUN_OUT);
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        TrackCursor& track = tracks[i];
        pieces.emplace_back(new unsigned char[std::min<std::uint64_t>(
            READ_PIECE, track.limit - track.base_offset)]);
        track.piece = pieces.back().get();
        track.at = track.end = track.piece;
        heads[i] = next_head(track, division);
    }
    std::vector<std::size_t> winners(2 * leaves);
    std::vector<std::size_t> losers(leaves);
    for (std::size_t node = 2 * leaves - 1; node != 0; --node) {
        if (node >= leaves) {
            winners[node] = node - leaves;
            continue;
        }
        const std::size_t left = winners[2 * node];
        const std::size_t right = winners[2 * node + 1];
        const bool right_first = heads[right].key < heads[left].key;
        winners[node] = right_first ? right : left;
        losers[node] = right_first ? left : right;
    }
    std::size_t top = winners[1];  // with a single leaf, that leaf
    for (std::size_t count = 0; count != found.note_count; ++count) {
        if (heads[top].note < 0) {
            fail(CHANGED);  // fewer notes than the first pass counted
        }
        note_events.push_back(NoteEvent{heads[top].note, std::bit_cast<double>(heads[top].key)});
        heads[top] = next_head(tracks[top], division);
        std::uint64_t top_key = heads[top].key;
        for (std::size_t child = top + leaves; child != 1; child >>= 1) {
            // Coming from a right child, the one kept here is from the left and wins a tie.
            // Without branches: which track wins is as good as random.
            const std::size_t other = losers[child >> 1];
            const std::uint64_t other_key = heads[other].key;
            const std::size_t swap = 0 - std::size_t{other_key < top_key + (child & 1)};
            losers[child >> 1] = other ^ ((other ^ top) & swap);
            top ^= (other ^ top) & swap;
            top_key ^= (other_key ^ top_key) & swap;
        }
    }
    std::uint64_t checksum = 0;
    for (TrackCursor& track : tracks) {
        if (next_note(track) >= 0) {
            fail(CHANGED);  // more notes than the first pass counted
        }
        checksum = mix(checksum, track.checksum);
    }
    return checksum;
}

// Two passes: the first checks everything and counts the notes, so that the second decodes them
// straight into a timeline of exactly their number, from the very bytes the first checked:
// merged as they come when each track's notes are in time order, else track after track and
// then sorted.
std::vector<NoteEvent> read_source(const Source& source) {
    const Header header = read_header(source);
    const Survey found = survey(source, header);
    std::vector<NoteEvent> note_events;
    note_events.reserve(found.note_count);
    ask_for_large_pages(note_events.data(), found.note_count * sizeof(NoteEvent));
    std::uint64_t checksum = 0;
    if (!found.tracks.empty()) {
        checksum = merge_tracks(found, header.division, note_events);
    } else {
        checksum = scan_tracks(source, header, [&](TrackCursor& track) {
            for (int note = 0; (note = next_note(track)) >= 0;) {
                note_events.push_back(
                    NoteEvent{note, ticks_to_seconds(track.ticks, track.tempo, header.division)});
            }
        });
        sort_note_events(note_events);
    }
    if (checksum != found.checksum) {
        fail(CHANGED);
    }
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
    return read_source(Source{size != 0 ? data : NOTHING, -1, size, &IN_MEMORY});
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
    Source source{nullptr, file, static_cast<std::uint64_t>(status.st_size), &file_path};
    // A virtual file may hold more than its size says (saying 0): it is read to its real end.
    const std::unique_ptr<unsigned char[]> piece(new unsigned char[READ_PIECE]);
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
