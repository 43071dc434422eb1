#include "convert/note_timeline.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

namespace cuewright {

namespace {

__extension__ typedef unsigned __int128 uint128;

// Largest whole number below which every integer is exact in a double.
constexpr std::uint64_t EXACT_DOUBLE_LIMIT = std::uint64_t{1} << 53;

// Rows are numbered with an int, so a timeline holds at most this many notes.
constexpr std::size_t MAX_NOTES = INT_MAX;

// The most ascending stretches merged in one pass, and the notes each of them decodes ahead.
constexpr std::size_t MAX_MERGE_WAYS = 256;
constexpr std::size_t WAY_BUFFER_NOTES = 64;

// Sort key of a time: for the non-negative finite doubles that times are, the order of their
// bits is the order of their values. A way that has run out of notes has a key above them
// all, 2^63, to which one can still be added.
constexpr std::uint64_t EXHAUSTED_KEY = std::uint64_t{1} << 63;

constexpr std::size_t HEADER_CHUNK_MIN_LENGTH = 6;
constexpr std::size_t CHUNK_PREFIX_LENGTH = 8;

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

std::uint32_t read_be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

std::uint32_t read_be16(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 8) | std::uint32_t{p[1]};
}

int bit_length(uint128 value) {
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
double divide_rounded(uint128 numerator, std::uint64_t divisor) {
    const uint128 quotient = numerator / divisor;
    const bool remainder = numerator % divisor != 0;
    const int length = bit_length(quotient);
    if (length >= 64) {
        const int shift = length - 64;
        const uint128 cut_mask = (uint128{1} << shift) - 1;
        std::uint64_t mantissa = static_cast<std::uint64_t>(quotient >> shift);
        if ((quotient & cut_mask) != 0 || remainder) {
            mantissa |= 1;
        }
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

// A track chunk's body in memory, with its place in the file for messages and for decoding
// the notes again later.
struct TrackPlace {
    std::size_t track_number;   // from 1, in file order
    const unsigned char* body;  // the body's first byte in memory
    std::uint64_t body_offset;  // and its offset in the file
};

std::uint64_t file_offset(const TrackPlace& place, const unsigned char* at) {
    return place.body_offset + static_cast<std::uint64_t>(at - place.body);
}

[[noreturn]] void fail_in_track(const TrackPlace& place, const char* what,
                                const unsigned char* at) {
    fail("track " + std::to_string(place.track_number) + " " + what + " (byte " +
         std::to_string(file_offset(place, at)) + ")");
}

// A variable-length quantity of at most four bytes.
std::uint32_t read_quantity(const unsigned char*& p, const unsigned char* end,
                            const TrackPlace& place) {
    const unsigned char* start = p;
    std::uint32_t value = 0;
    for (int count = 0; count < 4; ++count) {
        if (p == end) {
            fail_in_track(place, "ends in the middle of an event", start);
        }
        const unsigned char byte = *p++;
        value = (value << 7) | (byte & 0x7Fu);
        if ((byte & 0x80u) == 0) {
            return value;
        }
    }
    fail_in_track(place, "has a delta-time or length longer than four bytes", start);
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

// Data bytes that follow a channel status (0x80 to 0xEF).
int channel_message_length(unsigned status) {
    const unsigned kind = status >> 4;
    return (kind == 0xC || kind == 0xD) ? 1 : 2;
}

// Where decoding stands before an event: everything the scan carries from one event to the
// next.
struct ScanPoint {
    std::uint64_t offset;  // in the file, of the first byte of the event's delta-time
    std::uint64_t end;     // in the file, of the end of the track chunk
    std::uint64_t absolute_ticks;
    std::uint32_t tempo;
    unsigned running_status;
};

// Notes that the scan collects one after another in ascending time, from start on. A note's
// time is its tick position times the tempo, so within a track the times can only go down
// where the tempo drops; a stretch runs from a track's first note, or the first note after a
// drop, to the next drop or the end of the track.
struct Stretch {
    ScanPoint start;
    std::size_t note_count;
};

// What the checking scan finds out about a file, so that the notes can then be decoded
// without checks, in whatever order the merge wants them.
struct Survey {
    std::vector<Stretch> tracks;     // every track from its first event, in file order
    std::vector<Stretch> stretches;  // the ascending stretches in file order, while few
    bool too_many_stretches = false;
    std::size_t note_count = 0;
};

// The one checking pass over a track: the file's errors are found here, in file order, with
// the messages the program gives for them. It counts the struck notes and marks where the
// ascending stretches start; tempo is the running tempo, carried from track to track.
void survey_track(const unsigned char* p, const unsigned char* end, const TrackPlace& place,
                  std::uint32_t& tempo, Survey& survey) {
    const std::uint64_t end_offset = file_offset(place, end);
    Stretch track{ScanPoint{file_offset(place, p), end_offset, 0, tempo, 0}, 0};
    std::uint64_t absolute_ticks = 0;
    unsigned running_status = 0;
    Stretch* open_stretch = nullptr;
    bool stretch_open = false;
    while (p < end) {
        const ScanPoint before{file_offset(place, p), end_offset, absolute_ticks, tempo,
                               running_status};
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
                if (length > static_cast<std::size_t>(end - p)) {
                    fail_in_track(place, "ends in the middle of a meta event", event_start);
                }
                if (meta_type == 0x51) {
                    if (length < 3) {
                        fail_in_track(place, "has a Set Tempo event shorter than three bytes",
                                      event_start);
                    }
                    const std::uint32_t new_tempo = (std::uint32_t{p[0]} << 16) |
                                                    (std::uint32_t{p[1]} << 8) |
                                                    std::uint32_t{p[2]};
                    if (new_tempo < tempo) {
                        stretch_open = false;
                    }
                    tempo = new_tempo;
                } else if (meta_type == 0x2F) {
                    break;  // End of Track: anything after it in the chunk is ignored
                }
                p += length;
                continue;
            }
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
            running_status = status;
        } else if (running_status == 0) {
            fail_in_track(place, "has a data byte with no status before it", event_start);
        } else {
            status = running_status;
        }

        const int length = channel_message_length(status);
        if (static_cast<std::size_t>(length) > static_cast<std::size_t>(end - p)) {
            fail_in_track(place, "ends in the middle of an event", event_start);
        }
        if (p[0] >= 0x80) {
            fail_in_track(place, "has a status byte where a data byte should be", p);
        }
        if (length == 2 && p[1] >= 0x80) {
            fail_in_track(place, "has a status byte where a data byte should be", p + 1);
        }
        if ((status >> 4) == 0x9 && p[1] != 0) {
            if (survey.note_count == MAX_NOTES) {
                fail("the file holds more than " + std::to_string(MAX_NOTES) + " notes");
            }
            ++survey.note_count;
            ++track.note_count;
            if (!stretch_open) {
                stretch_open = true;
                open_stretch = nullptr;
                if (survey.stretches.size() < MAX_MERGE_WAYS) {
                    survey.stretches.push_back(Stretch{before, 0});
                    open_stretch = &survey.stretches.back();
                } else {
                    survey.too_many_stretches = true;
                }
            }
            if (open_stretch != nullptr) {
                ++open_stretch->note_count;
            }
        }
        p += length;
    }
    survey.tracks.push_back(track);
}

// The divisor of every time of a file, as a whole number and as a double.
struct TimeScale {
    std::uint32_t ticks_per_beat;
    double divisor;
};

// ticks_to_seconds, with its common case kept inline.
inline double note_time(std::uint64_t absolute_ticks, std::uint32_t tempo, const TimeScale& scale) {
    // Below 2^32 ticks the product of a 24-bit tempo fits 64 bits; below 2^53 it is an exact
    // double, and the one division rounds the exact quotient.
    if (absolute_ticks < (std::uint64_t{1} << 32)) {
        const std::uint64_t product = absolute_ticks * tempo;
        if (product < EXACT_DOUBLE_LIMIT) {
            return static_cast<double>(product) / scale.divisor;
        }
    }
    return ticks_to_seconds(absolute_ticks, tempo, scale.ticks_per_beat);
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string describe_system_error(const std::string& what, int error_number) {
    return what + ": " + std::strerror(error_number);
}

// Where the bytes of a MIDI file come from: memory that holds them all, or an open file that
// is read a piece at a time, so that even a huge file never has to be in memory whole.
struct ByteSource {
    const unsigned char* memory;  // every byte, or null for a file
    std::FILE* file;
    const std::string* path;  // of the file, for messages
    std::uint64_t size;
};

// Bytes of the source from offset on: all the rest of it in memory, or a piece of the file
// read into storage (with WINDOW_PADDING zero bytes after it, see decode_notes).
struct Window {
    std::unique_ptr<unsigned char[]> storage;
    std::size_t capacity = 0;
    const unsigned char* bytes = nullptr;
    std::uint64_t offset = 0;
    std::size_t length = 0;
};

// The most bytes that the start of an event can take: a delta-time, a status, a meta type,
// a length and the three bytes of a tempo (4 + 1 + 1 + 4 + 3), and then some.
constexpr std::size_t MAX_EVENT_HEAD = 16;
constexpr std::size_t WINDOW_PADDING = MAX_EVENT_HEAD;
constexpr std::size_t WAY_WINDOW_SIZE = std::size_t{32} << 10;

[[noreturn]] void fail_changed() {
    fail("the file changed while it was being read");
}

void read_at(const ByteSource& source, std::uint64_t offset, unsigned char* out,
             std::size_t count) {
    errno = 0;
    if (offset > static_cast<std::uint64_t>(LONG_MAX) ||
        std::fseek(source.file, static_cast<long>(offset), SEEK_SET) != 0) {
        fail(describe_system_error("cannot read " + *source.path, errno != 0 ? errno : EIO));
    }
    if (std::fread(out, 1, count, source.file) != count) {
        if (std::ferror(source.file)) {
            fail(describe_system_error("cannot read " + *source.path, errno));
        }
        fail_changed();  // it is shorter than it was
    }
}

// Makes window show wanted bytes (or all there are) of the source from offset on. offset is
// within the source and wanted has been checked against the bytes that are really there.
void load_window(const ByteSource& source, Window& window, std::uint64_t offset,
                 std::size_t wanted) {
    window.offset = offset;
    if (source.memory != nullptr) {
        window.bytes = source.memory + offset;
        window.length = static_cast<std::size_t>(source.size - offset);
        return;
    }
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(wanted, source.size - offset));
    if (window.capacity < count + WINDOW_PADDING) {
        window.storage.reset();
        window.storage.reset(new unsigned char[count + WINDOW_PADDING]);
        window.capacity = count + WINDOW_PADDING;
    }
    read_at(source, offset, window.storage.get(), count);
    std::memset(window.storage.get() + count, 0, WINDOW_PADDING);
    window.bytes = window.storage.get();
    window.length = count;
}

// A variable-length quantity of at most four bytes at bytes[i], moving i past it.
inline std::uint32_t take_quantity(const unsigned char* bytes, std::size_t& i) {
    std::uint32_t value = 0;
    for (int count = 0; count < 4; ++count) {
        const unsigned byte = bytes[i++];
        value = (value << 7) | (byte & 0x7Fu);
        if ((byte & 0x80u) == 0) {
            break;
        }
    }
    return value;
}

// Decodes up to limit struck notes into out from point on, and moves point past them. The
// bytes were checked by survey_track, which also counted the notes, so this only decodes.
// Every event is started with at least MAX_EVENT_HEAD bytes in the window, or the window's
// padding after the end of the file, so that even bytes that changed since they were
// checked are never read outside the window (the caller then finds the notes miscounted).
std::size_t decode_notes(ScanPoint& point, std::size_t limit, const TimeScale& scale,
                         NoteEvent* out, const ByteSource& source, Window& window) {
    std::uint64_t offset = point.offset;
    std::uint64_t absolute_ticks = point.absolute_ticks;
    std::uint32_t tempo = point.tempo;
    unsigned running_status = point.running_status;
    std::size_t count = 0;
    bool ended = false;
    while (count < limit && offset < point.end) {
        const std::uint64_t needed = std::min<std::uint64_t>(MAX_EVENT_HEAD, point.end - offset);
        if (offset < window.offset || offset - window.offset + needed > window.length) {
            load_window(source, window, offset, WAY_WINDOW_SIZE);
        }
        const unsigned char* const bytes = window.bytes;
        const std::size_t chunk_end = static_cast<std::size_t>(
            std::min<std::uint64_t>(point.end - window.offset, window.length));
        // Events from before this index on have all their first bytes in the window.
        const std::size_t safe_end =
            window.length > MAX_EVENT_HEAD ? window.length - MAX_EVENT_HEAD : 0;
        std::size_t i = static_cast<std::size_t>(offset - window.offset);
        do {
            absolute_ticks += take_quantity(bytes, i);
            unsigned status = bytes[i];
            if (status >= 0x80) {
                ++i;
                if (status >= 0xF0) {
                    if (status == 0xFF) {
                        const unsigned meta_type = bytes[i++];
                        const std::uint32_t length = take_quantity(bytes, i);
                        if (meta_type == 0x51) {
                            tempo = (std::uint32_t{bytes[i]} << 16) |
                                    (std::uint32_t{bytes[i + 1]} << 8) |
                                    std::uint32_t{bytes[i + 2]};
                        } else if (meta_type == 0x2F) {
                            ended = true;  // End of Track
                            break;
                        }
                        i += length;
                    } else if (status == 0xF0 || status == 0xF7) {
                        i += take_quantity(bytes, i);
                    } else {
                        i += static_cast<std::size_t>(std::max(system_message_length(status), 0));
                    }
                    continue;
                }
                running_status = status;
            } else {
                status = running_status;
            }
            if ((status >> 4) == 0x9) {
                if (bytes[i + 1] != 0) {
                    out[count++] = NoteEvent{bytes[i], note_time(absolute_ticks, tempo, scale)};
                }
                i += 2;
            } else {
                i += static_cast<std::size_t>(channel_message_length(status));
            }
        } while (count < limit && i < safe_end && i < chunk_end);
        offset = ended ? point.end : window.offset + i;
    }
    point.offset = offset;
    point.absolute_ticks = absolute_ticks;
    point.tempo = tempo;
    point.running_status = running_status;
    return count;
}

// Appends the notes of stretch to note_events in the order they stand in the file.
void decode_in_order(const Stretch& stretch, const TimeScale& scale, const ByteSource& source,
                     Window& window, std::vector<NoteEvent>& note_events) {
    NoteEvent chunk[WAY_BUFFER_NOTES];
    ScanPoint point = stretch.start;
    std::size_t left = stretch.note_count;
    while (left != 0) {
        const std::size_t count =
            decode_notes(point, std::min(left, WAY_BUFFER_NOTES), scale, chunk, source, window);
        if (count == 0) {
            fail_changed();
        }
        note_events.insert(note_events.end(), chunk, chunk + count);
        left -= count;
    }
}

inline std::uint64_t time_key(const NoteEvent& event) {
    return std::bit_cast<std::uint64_t>(event.seconds);
}

// A way of a tournament with the key of its next note.
struct Contender {
    std::uint64_t key;
    std::uint32_t way;
};

// A tournament (loser tree) over a power of two of ways: the way with the smallest key wins,
// and of equal keys the one further left, which has the lower number; that keeps a merge
// stable. nodes[0] holds the winner, nodes[1..] the loser of the match at each node.
struct Tournament {
    std::size_t leaves;
    std::vector<Contender> nodes;
};

Tournament start_tournament(std::size_t ways) {
    Tournament tournament;
    tournament.leaves = std::bit_ceil(std::max<std::size_t>(ways, 2));
    tournament.nodes.assign(tournament.leaves, Contender{EXHAUSTED_KEY, 0});
    return tournament;
}

// Plays every match, given every way's key.
void play_tournament(Tournament& tournament, const std::vector<std::uint64_t>& keys) {
    const std::size_t leaves = tournament.leaves;
    std::vector<Contender> winners(2 * leaves);
    for (std::size_t way = 0; way < leaves; ++way) {
        winners[leaves + way] = Contender{way < keys.size() ? keys[way] : EXHAUSTED_KEY,
                                          static_cast<std::uint32_t>(way)};
    }
    for (std::size_t node = leaves - 1; node != 0; --node) {
        const Contender& left = winners[2 * node];
        const Contender& right = winners[2 * node + 1];
        const bool left_wins = left.key <= right.key;
        tournament.nodes[node] = left_wins ? right : left;
        winners[node] = left_wins ? left : right;
    }
    tournament.nodes[0] = winners[1];
}

// After the winner's key has changed to key: plays its matches again, up to the top. On the
// way up the other player of each match is the loser stored there, which comes from the
// other half of that node; when that is the left half it wins ties. The choices are made
// with masks rather than branches, since which way wins is as good as random.
inline void replay_tournament(Tournament& tournament, std::uint64_t key) {
    Contender* nodes = tournament.nodes.data();
    std::uint64_t winner_key = key;
    std::uint64_t winner_way = nodes[0].way;
    for (std::size_t child = winner_way + tournament.leaves; child > 1; child >>= 1) {
        Contender& stored = nodes[child >> 1];
        const std::uint64_t stored_key = stored.key;
        const std::uint64_t stored_way = stored.way;
        // The stored loser wins on a smaller key, or on an equal one from the left half.
        const std::uint64_t stored_wins =
            std::uint64_t{0} - static_cast<std::uint64_t>(stored_key < winner_key + (child & 1));
        stored.key = (winner_key & stored_wins) | (stored_key & ~stored_wins);
        stored.way =
            static_cast<std::uint32_t>((winner_way & stored_wins) | (stored_way & ~stored_wins));
        winner_key = (stored_key & stored_wins) | (winner_key & ~stored_wins);
        winner_way = (stored_way & stored_wins) | (winner_way & ~stored_wins);
    }
    nodes[0] = Contender{winner_key, static_cast<std::uint32_t>(winner_way)};
}

// One way of the merge: a stretch being decoded, with the notes decoded ahead of the merge.
struct Way {
    ScanPoint point;
    std::size_t left;  // notes of the stretch not decoded yet
    NoteEvent* buffer;
    std::size_t next;
    std::size_t filled;
    Window window;  // of the file, where the stretch is being decoded
};

void refill_way(Way& way, const TimeScale& scale, const ByteSource& source) {
    way.filled = decode_notes(way.point, std::min(way.left, WAY_BUFFER_NOTES), scale, way.buffer,
                              source, way.window);
    if (way.filled == 0) {
        fail_changed();
    }
    way.left -= way.filled;
    way.next = 0;
}

// The notes of all stretches, decoded and merged in one pass straight into the timeline: the
// notes are written once, with no unsorted copy of the timeline beside the sorted one.
std::vector<NoteEvent> merge_stretches(const std::vector<Stretch>& stretches,
                                       std::size_t note_count, const TimeScale& scale,
                                       const ByteSource& source) {
    std::vector<NoteEvent> note_events;
    note_events.reserve(note_count);
    advise_large_block(note_events.data(), note_events.capacity() * sizeof(NoteEvent));
    if (stretches.size() == 1) {
        Window window;
        decode_in_order(stretches[0], scale, source, window, note_events);
        return note_events;
    }
    const std::size_t ways = stretches.size();
    const std::unique_ptr<NoteEvent[]> buffers(new NoteEvent[ways * WAY_BUFFER_NOTES]);
    std::vector<Way> way(ways);
    std::vector<std::uint64_t> keys(ways);
    for (std::size_t w = 0; w < ways; ++w) {
        way[w].point = stretches[w].start;
        way[w].left = stretches[w].note_count;
        way[w].buffer = buffers.get() + w * WAY_BUFFER_NOTES;
        refill_way(way[w], scale, source);
        keys[w] = way[w].filled != 0 ? time_key(way[w].buffer[0]) : EXHAUSTED_KEY;
    }
    Tournament tournament = start_tournament(ways);
    play_tournament(tournament, keys);
    for (std::size_t i = 0; i < note_count; ++i) {
        Way& winner = way[tournament.nodes[0].way];
        note_events.push_back(winner.buffer[winner.next]);
        if (++winner.next == winner.filled && winner.left != 0) {
            refill_way(winner, scale, source);
        }
        replay_tournament(tournament, winner.next < winner.filled
                                          ? time_key(winner.buffer[winner.next])
                                          : EXHAUSTED_KEY);
    }
    return note_events;
}

// Merges neighbouring groups of sorted runs of source (run k is runs[k] to runs[k + 1]) into
// target, and leaves the bounds of the merged runs in runs.
void merge_runs(const NoteEvent* source, NoteEvent* target, std::vector<std::size_t>& runs) {
    std::vector<std::size_t> merged{0};
    const std::size_t run_count = runs.size() - 1;
    for (std::size_t first = 0; first < run_count; first += MAX_MERGE_WAYS) {
        const std::size_t ways = std::min(MAX_MERGE_WAYS, run_count - first);
        std::vector<const NoteEvent*> next(ways);
        std::vector<const NoteEvent*> ends(ways);
        std::vector<std::uint64_t> keys(ways);
        for (std::size_t w = 0; w < ways; ++w) {
            next[w] = source + runs[first + w];
            ends[w] = source + runs[first + w + 1];
            keys[w] = next[w] != ends[w] ? time_key(*next[w]) : EXHAUSTED_KEY;
        }
        Tournament tournament = start_tournament(ways);
        play_tournament(tournament, keys);
        NoteEvent* out = target + runs[first];
        NoteEvent* const out_end = target + runs[first + ways];
        while (out != out_end) {
            const std::uint32_t w = tournament.nodes[0].way;
            *out++ = *next[w]++;
            replay_tournament(tournament, next[w] != ends[w] ? time_key(*next[w]) : EXHAUSTED_KEY);
        }
        merged.push_back(runs[first + ways]);
    }
    runs.swap(merged);
}

// The file's size and time of last change, to tell whether it changed while it was read.
struct FileStamp {
    std::uintmax_t size;
    std::filesystem::file_time_type written;
    bool known;
};

FileStamp stamp_of(const std::string& file_path) {
    std::error_code size_error;
    std::error_code time_error;
    const std::uintmax_t size = std::filesystem::file_size(file_path, size_error);
    const std::filesystem::file_time_type written =
        std::filesystem::last_write_time(file_path, time_error);
    return FileStamp{size, written, !size_error && !time_error};
}

// Whether the file has no byte at offset.
bool ends_at(const ByteSource& source, std::uint64_t offset) {
    errno = 0;
    if (offset > static_cast<std::uint64_t>(LONG_MAX) ||
        std::fseek(source.file, static_cast<long>(offset), SEEK_SET) != 0) {
        fail(describe_system_error("cannot read " + *source.path, errno != 0 ? errno : EIO));
    }
    unsigned char byte;
    if (std::fread(&byte, 1, 1, source.file) == 1) {
        return false;
    }
    if (std::ferror(source.file)) {
        fail(describe_system_error("cannot read " + *source.path, errno));
    }
    return true;
}

struct FileBytes {
    std::unique_ptr<unsigned char[]> data;
    std::size_t size;
};

// The whole content of the file, however long it turns out to be.
FileBytes read_to_end(const ByteSource& source) {
    std::size_t capacity = static_cast<std::size_t>(source.size) + 4096;
    FileBytes bytes{std::unique_ptr<unsigned char[]>(new unsigned char[capacity]), 0};
    errno = 0;
    if (std::fseek(source.file, 0, SEEK_SET) != 0) {
        fail(describe_system_error("cannot read " + *source.path, errno != 0 ? errno : EIO));
    }
    for (;;) {
        bytes.size +=
            std::fread(bytes.data.get() + bytes.size, 1, capacity - bytes.size, source.file);
        if (bytes.size < capacity) {
            if (std::ferror(source.file)) {
                fail(describe_system_error("cannot read " + *source.path, errno));
            }
            return bytes;
        }
        std::unique_ptr<unsigned char[]> larger(new unsigned char[capacity * 2]);
        std::memcpy(larger.get(), bytes.data.get(), bytes.size);
        bytes.data = std::move(larger);
        capacity *= 2;
    }
}

// Checks the header and every track of the source in file order, then decodes the notes and
// sorts them in one merge.
std::vector<NoteEvent> read_source(const ByteSource& source) {
    const std::uint64_t size = source.size;
    Window piece;  // the header, a chunk's prefix, a track chunk's body
    load_window(source, piece, 0, static_cast<std::size_t>(std::min<std::uint64_t>(size, 14)));
    const unsigned char* data = piece.bytes;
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
    if (header_length > size - CHUNK_PREFIX_LENGTH) {
        fail("the header chunk is cut short (byte " + std::to_string(size) + ")");
    }
    const std::uint32_t track_count = read_be16(data + 10);
    const std::uint32_t division = read_be16(data + 12);
    if (division == 0) {
        fail("the header's division is 0 ticks per quarter note");
    }
    if (division & 0x8000u) {
        fail("the header's division is in SMPTE frames, which has no ticks per quarter note");
    }

    Survey survey;
    std::uint32_t tempo = static_cast<std::uint32_t>(DEFAULT_TEMPO);
    std::uint64_t offset = CHUNK_PREFIX_LENGTH + header_length;
    std::size_t tracks_read = 0;
    while (tracks_read < track_count) {
        if (size - offset < CHUNK_PREFIX_LENGTH) {
            fail("the header counts " + std::to_string(track_count) +
                 " tracks but the file holds only " + std::to_string(tracks_read));
        }
        unsigned char prefix[CHUNK_PREFIX_LENGTH];
        if (source.memory != nullptr) {
            std::memcpy(prefix, source.memory + offset, CHUNK_PREFIX_LENGTH);
        } else {
            read_at(source, offset, prefix, CHUNK_PREFIX_LENGTH);
        }
        const std::uint32_t chunk_length = read_be32(prefix + 4);
        const std::uint64_t available = size - offset - CHUNK_PREFIX_LENGTH;
        const bool is_track = std::memcmp(prefix, "MTrk", 4) == 0;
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
            const std::uint64_t body_offset = offset + CHUNK_PREFIX_LENGTH;
            load_window(source, piece, body_offset, chunk_length);
            survey_track(piece.bytes, piece.bytes + chunk_length,
                         TrackPlace{tracks_read + 1, piece.bytes, body_offset}, tempo, survey);
            ++tracks_read;
        }
        offset += CHUNK_PREFIX_LENGTH + chunk_length;
    }
    piece = Window();  // the largest track chunk may have been big

    if (survey.note_count == 0) {
        return {};
    }
    const TimeScale scale{division, static_cast<double>(std::uint64_t{division} * 1000000u)};
    if (!survey.too_many_stretches) {
        return merge_stretches(survey.stretches, survey.note_count, scale, source);
    }
    std::vector<NoteEvent> note_events;
    note_events.reserve(survey.note_count);
    advise_large_block(note_events.data(), note_events.capacity() * sizeof(NoteEvent));
    Window window;
    for (const Stretch& track : survey.tracks) {
        decode_in_order(track, scale, source, window, note_events);
    }
    sort_note_events(note_events);
    return note_events;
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
    return read_source(ByteSource{size != 0 ? data : NOTHING, nullptr, &IN_MEMORY, size});
}

std::vector<NoteEvent> read_note_events(const std::string& file_path) {
    // Anything but a regular file (a folder, a FIFO, a device) is refused before it is
    // opened, so it can never block the program.
    std::error_code error;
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
    // The file is read a piece at a time, straight into the reader's own buffers: the
    // tracks one after another while they are checked, then the notes of all tracks at once
    // while they are merged. It must not change meanwhile.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    const FileStamp before = stamp_of(file_path);
    errno = 0;
    if (std::fseek(file.get(), 0, SEEK_END) != 0) {
        fail(describe_system_error("cannot read " + file_path, errno != 0 ? errno : EIO));
    }
    const long end = std::ftell(file.get());
    if (end < 0) {
        fail(describe_system_error("cannot read " + file_path, errno != 0 ? errno : EIO));
    }
    const ByteSource source{nullptr, file.get(), &file_path, static_cast<std::uint64_t>(end)};
    if (!ends_at(source, source.size)) {
        // A file that holds more than its size says (as some virtual files do) is read
        // whole, to its real end, and converted from memory.
        const FileBytes bytes = read_to_end(source);
        return read_source(ByteSource{bytes.data.get(), nullptr, &file_path, bytes.size});
    }
    std::vector<NoteEvent> note_events = read_source(source);
    const FileStamp after = stamp_of(file_path);
    if (!before.known || !after.known || before.size != after.size ||
        before.written != after.written || before.size != source.size) {
        fail_changed();
    }
    return note_events;
}

void sort_note_events(std::vector<NoteEvent>& note_events) {
    const std::size_t count = note_events.size();
    // Find the ascending runs (in a timeline, one per track, split where a faster tempo moves
    // later notes earlier), then merge them, up to MAX_MERGE_WAYS at a time, until one run is
    // left. Of equal times the earlier run's note comes first, so the sort is stable.
    std::vector<std::size_t> runs{0};
    for (std::size_t i = 1; i < count; ++i) {
        if (note_events[i].seconds < note_events[i - 1].seconds) {
            runs.push_back(i);
        }
    }
    runs.push_back(count);
    if (runs.size() <= 2) {
        return;
    }
    std::vector<NoteEvent> buffer(count);
    NoteEvent* source = note_events.data();
    NoteEvent* target = buffer.data();
    while (runs.size() > 2) {
        merge_runs(source, target, runs);
        std::swap(source, target);
    }
    if (source != note_events.data()) {
        note_events.swap(buffer);
    }
}

void advise_large_block(void* start, std::size_t size) {
    if (large_block_advice != nullptr && size >= LARGE_BLOCK_SIZE) {
        large_block_advice(start, size);
    }
}

}  // namespace cuewright
