#include "convert/note_timeline.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "convert/large_pages.hpp"
#include "convert/posix_file.hpp"

namespace cuewright {

namespace {

__extension__ typedef unsigned __int128 uint128;

constexpr std::size_t MAX_NOTES = std::numeric_limits<int>::max();  // rows are numbered by int
constexpr std::size_t CHUNK_PREFIX = 8;
// At most this many ascending runs of notes are merged as they are decoded; a file of more
// (a tempo that keeps falling) is decoded in order and sorted.
constexpr std::size_t MAX_MERGED_RUNS = 256;

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

std::uint32_t read_be(const unsigned char* p, int count) {
    return count == 0 ? 0 : (read_be(p, count - 1) << 8) | p[count - 1];
}

void check_magic(const unsigned char* data, std::size_t size) {
    if (size < 4 || std::memcmp(data, "MThd", 4) != 0) {
        fail("not a Standard MIDI File (it does not start with an MThd header)");
    }
}

enum class EventKind { CHANNEL, META, SYSEX, SYSTEM };

// One event of a track as the grammar decodes it.
struct MidiEvent {
    std::uint32_t delta;
    EventKind kind;
    unsigned status;               // with running status applied; 0xFF for a meta event
    unsigned data[2];              // of a channel or system message; 0 past its count
    unsigned meta_type;            // of a meta event
    const unsigned char* payload;  // of a meta or system exclusive event, length bytes
    std::uint32_t length;
};

// A track chunk, decoded an event at a time.
struct TrackBytes {
    const unsigned char* file;  // the file's first byte, for byte positions in messages
    std::size_t number;         // from 1, in file order
    const unsigned char* at;    // the next event
    const unsigned char* end;   // of the chunk
    unsigned running_status = 0;
};

[[noreturn]] void fail_at(const TrackBytes& track, const char* what, const unsigned char* at) {
    fail("track " + std::to_string(track.number) + " " + what + " (byte " +
         std::to_string(at - track.file) + ")");
}

// A variable-length quantity of at most four bytes.
std::uint32_t read_quantity(const TrackBytes& track, const unsigned char*& p) {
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
void read_data(const TrackBytes& track, const unsigned char*& p, std::ptrdiff_t count,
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

// The event grammar, with every check: decodes the track's next event into event; false at the
// chunk's end.
bool next_event(TrackBytes& track, MidiEvent& event) {
    const unsigned char* p = track.at;
    if (p == track.end) {
        return false;
    }
    event.delta = read_quantity(track, p);
    const unsigned char* const event_start = p;
    if (p == track.end) {
        fail_at(track, "ends in the middle of an event", p);
    }
    unsigned status = *p;
    if (status >= 0x80) {
        ++p;
    } else if (track.running_status == 0) {
        fail_at(track, "has a data byte with no status before it", p);
    } else {
        status = track.running_status;
    }
    event.status = status;
    event.data[0] = event.data[1] = 0;
    if (status == 0xFF || status == 0xF0 || status == 0xF7) {
        const bool meta = status == 0xFF;
        if (meta && p == track.end) {
            fail_at(track, "ends in the middle of an event", event_start);
        }
        event.kind = meta ? EventKind::META : EventKind::SYSEX;
        event.meta_type = meta ? *p++ : 0;
        event.length = read_quantity(track, p);
        if (event.length > static_cast<std::size_t>(track.end - p)) {
            fail_at(track,
                    meta ? "ends in the middle of a meta event"
                         : "ends in the middle of a system exclusive event",
                    event_start);
        }
        if (meta && event.meta_type == 0x51 && event.length < 3) {
            fail_at(track, "has a Set Tempo event shorter than three bytes", event_start);
        }
        event.payload = p;
        track.at = p + event.length;
        return true;
    }
    if (status > 0xF0) {  // system common and real-time messages
        if (status == 0xF4 || status == 0xF5) {
            fail_at(track, "has an undefined status byte", event_start);
        }
        event.kind = EventKind::SYSTEM;
        read_data(track, p, status == 0xF2 ? 2 : (status == 0xF1 || status == 0xF3 ? 1 : 0),
                  event_start, event.data);
    } else {
        event.kind = EventKind::CHANNEL;
        track.running_status = status;
        const unsigned kind = status >> 4;
        read_data(track, p, kind == 0xC || kind == 0xD ? 1 : 2, event_start, event.data);
    }
    track.at = p;
    return true;
}

// A track read for its struck notes: its bytes, the running tempo and the tick position.
struct NoteCursor {
    TrackBytes track;
    std::uint32_t tempo;      // in force (after a note, the note's), from the tracks before
    std::uint64_t ticks = 0;  // from the start of the track (after a note, the note's)
    bool ended = false;
};

// Decodes up to the track's next struck note and returns its key number, or -1 at End of
// Track (what follows is ignored) or the chunk's end. Set Tempo sets the running tempo.
int next_note(NoteCursor& cursor) {
    MidiEvent event{};
    while (!cursor.ended && next_event(cursor.track, event)) {
        cursor.ticks += event.delta;
        if (event.kind == EventKind::META) {
            cursor.ended = event.meta_type == 0x2F;
            if (event.meta_type == 0x51) {
                cursor.tempo = read_be(event.payload, 3);
            }
        } else if (event.kind == EventKind::CHANNEL && (event.status >> 4) == 0x9 &&
                   event.data[1] != 0) {
            return static_cast<int>(event.data[0]);
        }
    }
    cursor.ended = true;
    return -1;
}

// Notes of a track that come in time order: where they start, and how many.
struct NoteRun {
    NoteCursor start;
    std::size_t count;
};

// A run's next note in the merge.
struct Head {
    double seconds;
    std::uint32_t run;
    int note;
};

// For the heap, whose top is then the earliest note, of equal times the lower run's.
constexpr auto LATER = [](const Head& a, const Head& b) {
    return a.seconds != b.seconds ? a.seconds > b.seconds : a.run > b.run;
};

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

// Two passes over the bytes. The first checks everything, counts the notes and cuts each
// track into runs whose notes come in time order (of ticks * tempo: the divisor is the file's
// own); the second decodes the runs side by side and merges them into a timeline of that size.
std::vector<NoteEvent> parse_note_events(const unsigned char* data, std::size_t size) {
    check_magic(data, size);
    const std::uint32_t length = size >= CHUNK_PREFIX ? read_be(data + 4, 4) : 0;
    if (size >= CHUNK_PREFIX && length < 6) {
        fail("the header chunk is " + std::to_string(length) +
             " bytes long, less than the 6 it needs");
    }
    if (size < CHUNK_PREFIX || length > size - CHUNK_PREFIX) {
        fail("the header chunk is cut short (byte " + std::to_string(size) + ")");
    }
    const std::uint32_t track_count = read_be(data + 10, 2);
    const std::uint32_t division = read_be(data + 12, 2);  // ticks per quarter note
    if (division == 0 || (division & 0x8000u) != 0) {
        fail(division == 0
                 ? "the header's division is 0 ticks per quarter note"
                 : "the header's division is in SMPTE frames, which has no ticks per quarter note");
    }

    // The first pass, over the counted track chunks (others are skipped).
    std::vector<NoteRun> tracks;  // each track with notes, from its start
    std::vector<NoteRun> runs;    // until there are more than are merged
    std::size_t note_count = 0;
    std::uint32_t tempo = static_cast<std::uint32_t>(DEFAULT_TEMPO);
    std::size_t offset = CHUNK_PREFIX + length;
    for (std::size_t tracks_read = 0; tracks_read < track_count;) {
        const std::size_t available = size - offset;
        const std::string counted = "the header counts " + std::to_string(track_count) +
                                    " tracks but the file holds only " +
                                    std::to_string(tracks_read);
        if (available < CHUNK_PREFIX) {
            fail(counted);
        }
        const std::uint32_t chunk_length = read_be(data + offset + 4, 4);
        const bool is_track = std::memcmp(data + offset, "MTrk", 4) == 0;
        if (chunk_length > available - CHUNK_PREFIX) {
            fail(is_track ? "track " + std::to_string(tracks_read + 1) +
                                " is cut short: its chunk claims " + std::to_string(chunk_length) +
                                " bytes but only " + std::to_string(available - CHUNK_PREFIX) +
                                " remain (byte " + std::to_string(offset) + ")"
                          : counted + " (a chunk at byte " + std::to_string(offset) +
                                " runs past the end)");
        }
        const unsigned char* const body = data + offset + CHUNK_PREFIX;
        offset += CHUNK_PREFIX + chunk_length;
        if (!is_track) {
            continue;
        }
        NoteCursor cursor{{data, ++tracks_read, body, body + chunk_length}, tempo};
        NoteRun track{cursor, 0};
        NoteRun run = track;
        uint128 previous = 0;
        for (NoteCursor after_note = cursor; next_note(cursor) >= 0; after_note = cursor) {
            if (note_count++ == MAX_NOTES) {
                fail("the file holds more than " + std::to_string(MAX_NOTES) + " notes");
            }
            const uint128 time = uint128{cursor.ticks} * cursor.tempo;
            if (time < previous && runs.size() <= MAX_MERGED_RUNS) {
                runs.push_back(run);  // a faster tempo: this note starts the next run
                run = {after_note, 0};
            }
            previous = time;
            ++run.count;
            ++track.count;
        }
        if (track.count != 0) {
            tracks.push_back(track);
            runs.push_back(run);
        }
        tempo = cursor.tempo;
    }

    std::vector<NoteEvent> note_events;
    note_events.reserve(note_count);
    ask_for_large_pages(note_events.data(), note_count * sizeof(NoteEvent));
    const auto take = [&](NoteRun& run, std::uint32_t number) {
        const int note = next_note(run.start);
        --run.count;
        return Head{ticks_to_seconds(run.start.ticks, run.start.tempo, division), number, note};
    };
    if (runs.size() > MAX_MERGED_RUNS) {
        for (NoteRun& track : tracks) {
            while (track.count != 0) {
                const Head head = take(track, 0);
                note_events.push_back({head.note, head.seconds});
            }
        }
        std::stable_sort(
            note_events.begin(), note_events.end(),
            [](const NoteEvent& a, const NoteEvent& b) { return a.seconds < b.seconds; });
        return note_events;
    }
    // Each run's next note in a heap: the earliest goes into the timeline, and its run's next
    // takes its place.
    std::vector<Head> heap;
    for (std::size_t number = 0; number < runs.size(); ++number) {
        heap.push_back(take(runs[number], static_cast<std::uint32_t>(number)));
    }
    std::make_heap(heap.begin(), heap.end(), LATER);
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), LATER);
        Head& head = heap.back();
        note_events.push_back({head.note, head.seconds});
        if (runs[head.run].count == 0) {
            heap.pop_back();
        } else {
            head = take(runs[head.run], head.run);
            std::push_heap(heap.begin(), heap.end(), LATER);
        }
    }
    return note_events;
}

std::vector<NoteEvent> read_note_events(const std::string& file_path) {
    // A file that does not start as a MIDI file is refused before the rest of it is read.
    const std::vector<unsigned char> bytes =
        read_regular_file(file_path, std::numeric_limits<std::size_t>::max(), 0, check_magic);
    return parse_note_events(bytes.data(), bytes.size());
}

}  // namespace cuewright
