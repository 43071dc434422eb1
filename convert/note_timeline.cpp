#include "convert/note_timeline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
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

constexpr std::size_t MAX_NOTES = std::numeric_limits<int>::max();  // rows are numbered by int
constexpr std::size_t READ_PIECE = std::size_t{64} << 10;  // the reads, whatever chunks say
constexpr std::uint64_t CHUNK_PREFIX = 8;
constexpr std::ptrdiff_t MAX_EVENT_HEAD = 16;  // delta, status, meta type, length, tempo: 13
// At most this many tracks, each with its notes in time order, are merged as they are decoded,
// with a piece of each in view (16 MiB at most: the sort's second block for 1M notes).
constexpr std::size_t MAX_MERGED_TRACKS = 256;
constexpr const char* CHANGED = "the file changed while it was being read";

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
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

// Up to count bytes of the file at offset, into out; returns how many, 0 at its end.
std::size_t read_some(const Source& source, std::uint64_t offset, unsigned char* out,
                      std::size_t count) {
    ssize_t got = 0;
    while ((got = pread(source.file, out, count, static_cast<off_t>(offset))) < 0) {
        if (errno != EINTR) {
            fail("cannot read " + *source.path + ": " + std::strerror(errno));
        }
    }
    return static_cast<std::size_t>(got);
}

// Count bytes of the source at offset, which the size says are there, into out (and a file's
// into the checksum, if any).
void read_at(const Source& source, std::uint64_t offset, unsigned char* out, std::size_t count,
             std::uint64_t* checksum) {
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
    if (checksum == nullptr) {
        return;
    }
    std::uint64_t lanes[4] = {*checksum, 0, 0, 0};  // which do not wait for each other
    for (std::size_t i = 0; i < count; i += sizeof lanes) {
        std::uint64_t words[4] = {};
        std::memcpy(words, out + i, std::min(count - i, sizeof words));
        for (int k = 0; k < 4; ++k) {
            lanes[k] = mix(lanes[k], words[k]);
        }
    }
    *checksum = mix(mix(mix(lanes[0], lanes[1]), lanes[2]), lanes[3]);
}

// A track decoded a struck note at a time, the next event's head in view (or the chunk's rest).
struct TrackCursor {
    const Source* source;
    std::size_t number;         // from 1, in file order
    unsigned char* piece;       // READ_PIECE bytes, holding the view
    const unsigned char* at;    // the next event
    const unsigned char* end;   // of the view
    std::uint64_t base_offset;  // in the file, of piece[0]
    std::uint64_t limit;        // in the file, of the end of the chunk
    std::uint32_t tempo;        // in force (after a note, the note's), from the tracks before
    std::uint64_t ticks = 0;    // from the start of the track (after a note, the note's)
    unsigned running_status = 0;
    bool ended = false;
    std::uint64_t checksum = 0;  // of the bytes read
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
    read_at(*track.source, offset, track.piece, count, &track.checksum);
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

// The event grammar, with every check: decodes the track up to its next struck note and returns
// its key number, or -1 past End of Track (what follows is ignored) or the chunk's end. Set
// Tempo events set the tempo; meta events and system exclusive messages are skipped, not read.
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
            track.ended = meta_type == 0x2F;  // End of Track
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
    read_at(source, 0, bytes, static_cast<std::size_t>(std::min<std::uint64_t>(size, 14)), nullptr);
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
    if (header.division == 0 || (header.division & 0x8000u) != 0) {
        fail(header.division == 0
                 ? "the header's division is 0 ticks per quarter note"
                 : "the header's division is in SMPTE frames, which has no ticks per quarter note");
    }
    return header;
}

// A pass over the counted track chunks, each checked against the bytes there (others skipped):
// on_track(track) runs each cursor from its track's start. Returns the tracks' checksum.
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
        read_at(source, offset, prefix, CHUNK_PREFIX, nullptr);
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
            unsigned char* const at = piece.get();
            TrackCursor track{&source, ++tracks_read, at, at, at, offset - length, offset, tempo};
            on_track(track);
            tempo = track.tempo;
            checksum = mix(checksum, track.checksum);
        }
    }
    return checksum;
}

// A leaf's next note, keyed by the bits of its time, which order as the time does (it is never
// negative); none (-1) at an endless time once the leaf has run out.
struct Head {
    std::uint64_t key;
    int note;
};
constexpr Head RUN_OUT{std::bit_cast<std::uint64_t>(std::numeric_limits<double>::infinity()), -1};

// The merge of ascending tracks and of the sort's runs: appends count notes to out, each the
// earliest next one of the leaves (the lower leaf's of equal times) that next(leaf) gives.
template <typename Next>
void merge_leaves(std::size_t leaf_count, std::size_t count, std::vector<NoteEvent>& out,
                  Next next) {
    const std::size_t leaves = std::bit_ceil(leaf_count);  // those past the count run out at once
    std::vector<Head> heads(leaves, RUN_OUT);
    std::vector<Head> ahead(leaves, RUN_OUT);  // the note after: its division is done early
    std::vector<std::size_t> losers(leaves, leaves);
    // The matches on the path up from a leaf: a node keeps the leaf that lost there (a lower one,
    // from the left, wins a tie); one that kept none yet (leaves) keeps the leaf, and that ends
    // the climb (leaves returned) while the tournament is built. Returns the winner.
    const auto play_up = [&](std::size_t leaf) {
        std::size_t winner = leaf;
        std::uint64_t winner_key = heads[leaf].key;
        for (std::size_t child = leaf + leaves; child != 1; child >>= 1) {
            std::size_t& kept = losers[child >> 1];
            if (kept == leaves) {
                kept = winner;
                return leaves;
            }
            // Without branches: which leaf wins is as good as random.
            const std::uint64_t kept_key = heads[kept].key;
            const std::size_t swap = 0 - std::size_t{kept_key < winner_key + (child & 1)};
            const std::size_t change = (kept ^ winner) & swap;
            kept ^= change;
            winner ^= change;
            winner_key ^= (kept_key ^ winner_key) & swap;
        }
        return winner;
    };
    std::size_t top = 0;  // the winner, once the last leaf is in
    for (std::size_t leaf = 0; leaf < leaves; ++leaf) {
        heads[leaf] = leaf < leaf_count ? next(leaf) : RUN_OUT;
        ahead[leaf] = leaf < leaf_count ? next(leaf) : RUN_OUT;
        top = play_up(leaf);
    }
    for (; count != 0; --count) {
        out.push_back(NoteEvent{heads[top].note, std::bit_cast<double>(heads[top].key)});
        heads[top] = ahead[top];
        ahead[top] = top < leaf_count ? next(top) : RUN_OUT;
        top = play_up(top);
    }
}

// Two passes. The first checks everything, counts the notes and finds if each track's are in time
// order (of ticks * tempo); the second decodes them into a timeline that size: merged, or sorted.
std::vector<NoteEvent> read_source(const Source& source) {
    const Header header = read_header(source);
    std::size_t note_count = 0;
    bool in_order = header.track_count <= MAX_MERGED_TRACKS;
    std::vector<TrackCursor> starts;  // the cursors of the tracks to merge, at their starts
    std::uint64_t merged = 0;         // the checksum of those tracks (the others hold no notes)
    const std::uint64_t checked = scan_tracks(source, header, [&](TrackCursor& track) {
        const TrackCursor start = track;
        const std::size_t before = note_count;
        for (uint128 previous = 0; next_note(track) >= 0; ++note_count) {
            if (note_count == MAX_NOTES) {
                fail("the file holds more than " + std::to_string(MAX_NOTES) + " notes");
            }
            const uint128 time = uint128{track.ticks} * track.tempo;
            in_order &= time >= previous;
            previous = time;
        }
        if (in_order && note_count != before) {
            starts.push_back(start);
            merged = mix(merged, track.checksum);
        }
    });
    std::vector<NoteEvent> note_events;
    note_events.reserve(note_count);
    ask_for_large_pages(note_events.data(), note_count * sizeof(NoteEvent));
    std::uint64_t checksum = 0;
    if (in_order) {
        // A cursor on each track at once; of its piece only what it fills is ever touched.
        const auto pieces =
            std::make_unique_for_overwrite<unsigned char[]>(starts.size() * READ_PIECE);
        for (std::size_t i = 0; i < starts.size(); ++i) {
            starts[i].piece = pieces.get() + i * READ_PIECE;
            starts[i].at = starts[i].end = starts[i].piece;
        }
        merge_leaves(starts.size(), note_count, note_events, [&](std::size_t leaf) {
            TrackCursor& track = starts[leaf];
            const int note = next_note(track);
            const double seconds = ticks_to_seconds(track.ticks, track.tempo, header.division);
            return note < 0 ? RUN_OUT : Head{std::bit_cast<std::uint64_t>(seconds), note};
        });
        // Each track was read to its end with its last note: other notes fail the checksum.
        for (const TrackCursor& track : starts) {
            checksum = mix(checksum, track.checksum);
        }
    } else {
        checksum = scan_tracks(source, header, [&](TrackCursor& track) {
            for (int note = 0; (note = next_note(track)) >= 0;) {
                note_events.push_back(
                    NoteEvent{note, ticks_to_seconds(track.ticks, track.tempo, header.division)});
            }
        });
        sort_note_events(note_events);
    }
    if (checksum != (in_order ? merged : checked)) {
        fail(CHANGED);
    }
    return note_events;
}

struct FileCloser {  // closes the file however the reading ends
    int file;
    ~FileCloser() { close(file); }
};

constexpr auto EARLIER = [](const auto& a, const auto& b) { return a.seconds < b.seconds; };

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
    // Shifted up as far as it goes, the quotient has over 55 bits; its lowest, set for a remainder,
    // then only tells a tie from just above it, so the conversion rounds the exact fraction.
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
    // Without blocking (nor taking a terminal for the process's own), so that a FIFO or a device
    // is refused before any read; every read is of the file opened here, whatever the name.
    const int file = open(file_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) {
        fail("cannot open " + file_path + ": " + std::strerror(errno));
    }
    const FileCloser closer{file};
    struct stat status {};
    if (fstat(file, &status) != 0) {
        fail("cannot read " + file_path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        fail(file_path + (S_ISDIR(status.st_mode) ? " is a folder, not a MIDI file"
                                                  : " is not a regular file"));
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
    if (std::is_sorted(note_events.begin(), note_events.end(), EARLIER)) {
        return;
    }
    // Neighbouring ascending runs, MAX_MERGED_TRACKS at a time, into a block, until one is left.
    std::vector<NoteEvent> merged;
    merged.reserve(note_events.size());
    ask_for_large_pages(merged.data(), note_events.size() * sizeof(NoteEvent));
    std::vector<const NoteEvent*> starts;  // of the runs, and the end of the last
    do {
        merged.clear();
        const NoteEvent* const end = note_events.data() + note_events.size();
        for (const NoteEvent* first = note_events.data(); first != end; first = starts.back()) {
            starts.assign(1, first);
            while (starts.size() <= MAX_MERGED_TRACKS && starts.back() != end) {
                starts.push_back(std::is_sorted_until(starts.back(), end, EARLIER));
            }
            std::vector<const NoteEvent*> next(starts.begin(), starts.end() - 1);
            const auto count = static_cast<std::size_t>(starts.back() - first);
            merge_leaves(next.size(), count, merged, [&](std::size_t run) {
                if (next[run] == starts[run + 1]) {
                    return RUN_OUT;
                }
                const NoteEvent& event = *next[run]++;
                return Head{std::bit_cast<std::uint64_t>(event.seconds), event.note};
            });
        }
        note_events.swap(merged);
    } while (!std::is_sorted(note_events.begin(), note_events.end(), EARLIER));
}

}  // namespace cuewright
