#include "convert/note_timeline.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "convert/conversion_steps.hpp"
#include "files/large_pages.hpp"
#include "files/path_walk.hpp"
#include "files/posix_file.hpp"

namespace cuewright {

namespace {

__extension__ typedef unsigned __int128 uint128;

constexpr std::size_t MAX_NOTES = std::numeric_limits<int>::max();  // rows are numbered by int
constexpr std::size_t CHUNK_TYPE_LENGTH = 4;   // "MThd", "MTrk"; the length follows
constexpr std::size_t CHUNK_LENGTH_BYTES = 4;  // a chunk's length, big-endian
constexpr std::size_t CHUNK_PREFIX = CHUNK_TYPE_LENGTH + CHUNK_LENGTH_BYTES;
constexpr std::size_t HEADER_LENGTH = 6;  // the header chunk's format, track count and division
// Where the header chunk's fields start, from the file's first byte, two bytes each.
constexpr int HEADER_FIELD_BYTES = 2;
constexpr std::size_t TRACK_COUNT_OFFSET = CHUNK_PREFIX + 2;
constexpr std::size_t DIVISION_OFFSET = CHUNK_PREFIX + 4;
constexpr std::uint32_t DIVISION_IN_FRAMES = 0x8000;  // the division's top bit: SMPTE frames
// At most this many runs are merged; a file of more is read back track by track and sorted. The
// cap bounds the runs' memory: each keeps its place in the first pass's words (32 bytes) and in
// the merge its notes decoded ahead (512 bytes), and a tempo that keeps getting faster can
// start a run at every note, where the sort takes at most 8 bytes a note more.
constexpr std::size_t MAX_MERGED_RUNS = 256;
constexpr std::size_t NOTES_PER_REPORT = ITEMS_PER_REPORT;

constexpr unsigned STATUS_META = 0xFF;
constexpr unsigned STATUS_SYSEX = 0xF0;
constexpr unsigned STATUS_SYSEX_ESCAPE = 0xF7;  // a system exclusive event's continuation
constexpr unsigned META_END_OF_TRACK = 0x2F;
constexpr unsigned META_SET_TEMPO = 0x51;
constexpr unsigned STATUS_BIT = 0x80;     // set in a status byte, clear in a data byte
constexpr unsigned QUANTITY_MORE = 0x80;  // set in each byte of a quantity but the last
constexpr unsigned QUANTITY_BITS = 0x7F;  // the seven bits of the value in each of its bytes
constexpr unsigned NOTE_ON = 0x9;         // the high nibble of a Note On's status byte
// High nibbles of the two channel messages with one data byte.
constexpr unsigned PROGRAM_CHANGE = 0xC;
constexpr unsigned CHANNEL_PRESSURE = 0xD;
// The system common messages with data bytes, and those whose status byte is undefined; the
// others and the real-time messages have none.
constexpr unsigned STATUS_TIME_CODE = 0xF1;      // MIDI Time Code Quarter Frame: one
constexpr unsigned STATUS_SONG_POSITION = 0xF2;  // Song Position Pointer: two
constexpr unsigned STATUS_SONG_SELECT = 0xF3;    // Song Select: one
constexpr unsigned STATUS_UNDEFINED_1 = 0xF4;
constexpr unsigned STATUS_UNDEFINED_2 = 0xF5;
constexpr int TEMPO_BYTES = 3;  // a Set Tempo's microseconds per quarter note

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

std::uint32_t read_be(const unsigned char* p, int count) {
    return count == 0 ? 0 : (read_be(p, count - 1) << 8) | p[count - 1];
}

void check_magic(const unsigned char* data, std::size_t size) {
    if (size < CHUNK_TYPE_LENGTH || std::memcmp(data, "MThd", CHUNK_TYPE_LENGTH) != 0) {
        fail("not a Standard MIDI File (it does not start with an MThd header)");
    }
}

enum class EventKind { CHANNEL, META, SYSEX, SYSTEM };

// One event of a track as the grammar decodes it.
struct MidiEvent {
    std::uint32_t delta;
    EventKind kind;
    unsigned status;               // with running status applied; STATUS_META for a meta event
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

// A variable-length quantity of at most four bytes, of the event that starts at event_start.
std::uint32_t read_quantity(const TrackBytes& track, const unsigned char*& p,
                            const unsigned char* event_start) {
    std::uint32_t value = 0;
    for (int count = 0; count < 4; ++count) {
        if (p == track.end) {
            fail_at(track, "ends in the middle of an event", event_start);
        }
        const unsigned byte = *p++;
        value = (value << 7) | (byte & QUANTITY_BITS);
        if ((byte & QUANTITY_MORE) == 0) {
            return value;
        }
    }
    fail_at(track, "has a delta-time or length longer than four bytes", event_start);
}

// The count (up to 2) data bytes of a message of the event that starts at event_start.
void read_data(const TrackBytes& track, const unsigned char*& p, std::ptrdiff_t count,
               const unsigned char* event_start, unsigned* data) {
    if (track.end - p < count) {
        fail_at(track, "ends in the middle of an event", event_start);
    }
    for (std::ptrdiff_t i = 0; i < count; ++i, ++p) {
        if (*p >= STATUS_BIT) {
            fail_at(track, "has a status byte where a data byte should be", p);
        }
        data[i] = *p;
    }
}

// How many data bytes follow a channel message's status byte: one for Program Change and
// Channel Pressure, two for the others.
std::ptrdiff_t channel_data_byte_count(unsigned status) {
    const unsigned kind = status >> 4;
    return kind == PROGRAM_CHANGE || kind == CHANNEL_PRESSURE ? 1 : 2;
}

// How many data bytes follow a system common or real-time message's status byte.
std::ptrdiff_t system_data_byte_count(unsigned status) {
    if (status == STATUS_SONG_POSITION) {
        return 2;
    }
    return status == STATUS_TIME_CODE || status == STATUS_SONG_SELECT ? 1 : 0;
}

// A meta or system exclusive event's type and payload, from p past its status byte.
void read_meta_or_sysex(TrackBytes& track, const unsigned char* p, const unsigned char* event_start,
                        MidiEvent& event) {
    const bool meta = event.status == STATUS_META;
    if (meta && p == track.end) {
        fail_at(track, "ends in the middle of an event", event_start);
    }
    event.kind = meta ? EventKind::META : EventKind::SYSEX;
    event.meta_type = meta ? *p++ : 0;
    event.length = read_quantity(track, p, event_start);
    if (event.length > static_cast<std::size_t>(track.end - p)) {
        fail_at(track,
                meta ? "ends in the middle of a meta event"
                     : "ends in the middle of a system exclusive event",
                event_start);
    }
    if (meta && event.meta_type == META_SET_TEMPO && event.length < TEMPO_BYTES) {
        fail_at(track, "has a Set Tempo event shorter than three bytes", event_start);
    }
    event.payload = p;
    track.at = p + event.length;
}

// The event grammar, with every check: decodes the track's next event into event; false at the
// chunk's end. Errors name the byte where the event starts, its delta-time first, or the one
// byte that is wrong.
bool next_event(TrackBytes& track, MidiEvent& event) {
    const unsigned char* const event_start = track.at;
    const unsigned char* p = event_start;
    if (p == track.end) {
        return false;
    }
    event.delta = read_quantity(track, p, event_start);
    if (p == track.end) {
        fail_at(track, "ends in the middle of an event", event_start);
    }
    unsigned status = *p;
    if (status >= STATUS_BIT) {
        ++p;
    } else if (track.running_status == 0) {
        fail_at(track, "has a data byte with no status before it", p);
    } else {
        status = track.running_status;
    }
    event.status = status;
    event.data[0] = event.data[1] = 0;
    if (status == STATUS_META || status == STATUS_SYSEX || status == STATUS_SYSEX_ESCAPE) {
        read_meta_or_sysex(track, p, event_start, event);
        return true;
    }
    if (status > STATUS_SYSEX) {  // system common and real-time messages
        if (status == STATUS_UNDEFINED_1 || status == STATUS_UNDEFINED_2) {
            fail_at(track, "has an undefined status byte", p - 1);
        }
        event.kind = EventKind::SYSTEM;
        read_data(track, p, system_data_byte_count(status), event_start, event.data);
    } else {
        event.kind = EventKind::CHANNEL;
        track.running_status = status;
        read_data(track, p, channel_data_byte_count(status), event_start, event.data);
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
            cursor.ended = event.meta_type == META_END_OF_TRACK;
            if (event.meta_type == META_SET_TEMPO) {
                cursor.tempo = read_be(event.payload, TEMPO_BYTES);
            }
        } else if (event.kind == EventKind::CHANNEL && (event.status >> 4) == NOTE_ON &&
                   event.data[1] != 0) {
            return static_cast<int>(event.data[0]);
        }
    }
    cursor.ended = true;
    return -1;
}

// The first pass writes down each track's struck notes as it decodes them, a word each, and the
// merge reads them back, for 4 bytes a note while it runs. One decode a note, not two: 12 % of a
// 12M run (bench/README).
// A note's word holds the ticks since the track's note before (or its start) above its key
// number. Before it may come a word of NEW_TEMPO, the tempo above, where the tempo differs from
// the note's before, and where those ticks reach 2^24, words of TICKS_AHEAD with the ticks to
// add in steps of 2^24 above. So every word stands for 3 bytes of the file or more: a Note On
// takes 3 or more, one 2^24 ticks or more after the note before (a delta-time of 4 bytes, or
// more events) 6 or more for its 2 words, a Set Tempo 7, and 2^48 ticks many megabytes.
using NoteWord = std::uint32_t;
constexpr unsigned WORD_TAG_BITS = 8;  // the key number (below 128) or the word's tag, lowest
constexpr NoteWord WORD_TAG_MASK = (NoteWord{1} << WORD_TAG_BITS) - 1;
constexpr NoteWord NEW_TEMPO = 0x80;
constexpr NoteWord TICKS_AHEAD = 0x81;
constexpr unsigned WORD_VALUE_BITS = 32 - WORD_TAG_BITS;
constexpr std::uint64_t MAX_WORD_VALUE = (std::uint64_t{1} << WORD_VALUE_BITS) - 1;
constexpr std::size_t FILE_BYTES_PER_WORD = 3;

// Notes of one track, read back from its words: where they start (after the note before, in
// its tempo and at its ticks), and how many follow.
struct TrackNotes {
    std::size_t word;  // of NoteRuns::words
    std::uint32_t tempo;
    std::uint64_t ticks;
    std::size_t count;
};

// The next note's key number, its ticks and tempo set, from the words of every track.
int read_note_word(const NoteWord* words, TrackNotes& notes) {
    for (;;) {
        const NoteWord word = words[notes.word++];
        const NoteWord tag = word & WORD_TAG_MASK;
        if (tag < NEW_TEMPO) {
            notes.ticks += word >> WORD_TAG_BITS;
            return static_cast<int>(tag);
        }
        if (tag == NEW_TEMPO) {
            notes.tempo = word >> WORD_TAG_BITS;
        } else {
            notes.ticks += std::uint64_t{word >> WORD_TAG_BITS} << WORD_VALUE_BITS;
        }
    }
}

// What the header chunk gives.
struct MidiHeader {
    std::uint32_t track_count;
    std::uint32_t ticks_per_beat;  // the division word
    std::size_t chunks_offset;     // where the chunk after the header starts
};

// What the first pass finds: the notes, and the tracks with notes cut into runs.
struct NoteRuns {
    std::size_t note_count = 0;
    std::vector<NoteWord> words;     // the notes of every track, in file order
    std::vector<TrackNotes> tracks;  // each track with notes, from its start
    // The same notes cut where a note comes before the one before it: each run's notes come in
    // time order. No more are cut once there are more than MAX_MERGED_RUNS.
    std::vector<TrackNotes> runs;
};

MidiHeader read_header(const unsigned char* data, std::size_t size) {
    check_magic(data, size);
    const std::uint32_t length =
        size >= CHUNK_PREFIX ? read_be(data + CHUNK_TYPE_LENGTH, CHUNK_LENGTH_BYTES) : 0;
    if (size >= CHUNK_PREFIX && length < HEADER_LENGTH) {
        fail("the header chunk is " + std::to_string(length) +
             " bytes long, less than the 6 it needs");
    }
    if (size < CHUNK_PREFIX || length > size - CHUNK_PREFIX) {
        fail("the header chunk is cut short (byte " + std::to_string(size) + ")");
    }
    const MidiHeader header{read_be(data + TRACK_COUNT_OFFSET, HEADER_FIELD_BYTES),
                            read_be(data + DIVISION_OFFSET, HEADER_FIELD_BYTES),
                            CHUNK_PREFIX + length};
    if (header.ticks_per_beat == 0 || (header.ticks_per_beat & DIVISION_IN_FRAMES) != 0) {
        fail(header.ticks_per_beat == 0
                 ? "the header's division is 0 ticks per quarter note"
                 : "the header's division is in SMPTE frames, which has no ticks per quarter note");
    }
    return header;
}

// The body of the next track chunk from offset on, which moves past it; chunks of other types
// are skipped. tracks_read counts the track chunks before it.
TrackBytes next_track_chunk(const unsigned char* data, std::size_t size, std::size_t& offset,
                            std::uint32_t track_count, std::size_t tracks_read) {
    for (;;) {
        const std::size_t available = size - offset;
        const std::string counted = "the header counts " + std::to_string(track_count) +
                                    " tracks but the file holds only " +
                                    std::to_string(tracks_read);
        if (available < CHUNK_PREFIX) {
            fail(counted);
        }
        const std::uint32_t chunk_length =
            read_be(data + offset + CHUNK_TYPE_LENGTH, CHUNK_LENGTH_BYTES);
        const bool is_track = std::memcmp(data + offset, "MTrk", CHUNK_TYPE_LENGTH) == 0;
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
        if (is_track) {
            return {data, tracks_read + 1, body, body + chunk_length};
        }
    }
}

// Writes down a note the first pass decoded, at ticks and in tempo, after the track's note
// before at ticks_before and in tempo_before.
void write_note_word(std::vector<NoteWord>& words, int note, std::uint64_t ticks,
                     std::uint32_t tempo, std::uint64_t ticks_before, std::uint32_t tempo_before) {
    if (tempo != tempo_before) {
        words.push_back(tempo << WORD_TAG_BITS | NEW_TEMPO);
    }
    std::uint64_t ahead = ticks - ticks_before;
    while (ahead > MAX_WORD_VALUE) {
        const std::uint64_t steps = std::min(ahead >> WORD_VALUE_BITS, MAX_WORD_VALUE);
        words.push_back(static_cast<NoteWord>(steps) << WORD_TAG_BITS | TICKS_AHEAD);
        ahead -= steps << WORD_VALUE_BITS;
    }
    words.push_back(static_cast<NoteWord>(ahead) << WORD_TAG_BITS | static_cast<NoteWord>(note));
}

// Decodes one track with every check, counts its notes, writes them down and cuts them into
// runs (of time as ticks * tempo: the divisor is the file's own); returns the tempo in force at
// its end. progress is told the bytes decoded of the file's size.
std::uint32_t cut_into_runs(const TrackBytes& track, std::uint32_t tempo, NoteRuns& found,
                            std::size_t size, const Progress& progress) {
    NoteCursor cursor{track, tempo};
    TrackNotes whole{found.words.size(), tempo, 0, 0};
    TrackNotes run = whole;
    uint128 previous = 0;
    std::uint64_t ticks_before = 0;
    std::uint32_t tempo_before = tempo;
    for (int note; (note = next_note(cursor)) >= 0;) {
        if (found.note_count++ == MAX_NOTES) {
            fail("the file holds more than " + std::to_string(MAX_NOTES) + " notes");
        }
        if (found.note_count % NOTES_PER_REPORT == 0) {
            report_progress(progress, static_cast<std::size_t>(cursor.track.at - track.file), size);
        }
        const uint128 time = uint128{cursor.ticks} * cursor.tempo;
        if (time < previous && found.runs.size() <= MAX_MERGED_RUNS) {
            found.runs.push_back(run);  // a faster tempo: this note starts the next run
            run = {found.words.size(), tempo_before, ticks_before, 0};
        }
        previous = time;
        write_note_word(found.words, note, cursor.ticks, cursor.tempo, ticks_before, tempo_before);
        ticks_before = cursor.ticks;
        tempo_before = cursor.tempo;
        ++run.count;
        ++whole.count;
    }
    if (whole.count != 0) {
        found.tracks.push_back(whole);
        found.runs.push_back(run);
    }
    return cursor.tempo;
}

// The first pass, over the header's count of track chunks.
NoteRuns find_runs(const unsigned char* data, std::size_t size, const MidiHeader& header,
                   const Progress& progress) {
    NoteRuns found;
    found.words.reserve(size / FILE_BYTES_PER_WORD + 1);  // never grows: the bytes bound it
    ask_for_large_pages(found.words.data(), found.words.capacity() * sizeof(NoteWord));
    auto tempo = static_cast<std::uint32_t>(DEFAULT_TEMPO);
    std::size_t offset = header.chunks_offset;
    for (std::size_t tracks_read = 0; tracks_read < header.track_count; ++tracks_read) {
        const TrackBytes track =
            next_track_chunk(data, size, offset, header.track_count, tracks_read);
        tempo = cut_into_runs(track, tempo, found, size, progress);
    }
    report_progress(progress, size, size);
    return found;
}

// Notes of a run read back and timed ahead of the merge, so that their divisions overlap where
// the merge would wait for each in turn: 6 % of a 12M run (bench/README).
constexpr std::size_t NOTES_DECODED_AHEAD = 32;

NoteEvent take_note(const NoteWord* words, TrackNotes& notes, std::uint32_t ticks_per_beat) {
    const int note = read_note_word(words, notes);
    --notes.count;
    return {note, ticks_to_seconds(notes.ticks, notes.tempo, ticks_per_beat)};
}

// A run in the merge: the notes still to decode, and those decoded ahead, of which
// decoded[next] comes first and decoded[end] is past the last.
struct MergedRun {
    TrackNotes source;
    std::array<NoteEvent, NOTES_DECODED_AHEAD> decoded{};
    std::size_t next = 0;
    std::size_t end = 0;
};

// Decodes the run's next notes, up to NOTES_DECODED_AHEAD, once it has taken all it held.
void decode_ahead(MergedRun& run, const NoteWord* words, std::uint32_t ticks_per_beat) {
    run.next = 0;
    run.end = std::min(run.source.count, NOTES_DECODED_AHEAD);
    for (std::size_t i = 0; i < run.end; ++i) {
        run.decoded[i] = take_note(words, run.source, ticks_per_beat);
    }
}

// Where a note stands in the merge's order, as one number: the bits of its time (those of a
// double that is not negative count up as it does, infinity last) above its run's number. Runs
// are numbered in track order and, within a track, in event order, so that of equal times the
// lower run comes first, and equal times keep track order, then event order.
using MergeKey = uint128;
constexpr unsigned RUN_BITS = 8;  // for the run numbers below MAX_MERGED_RUNS
static_assert(MAX_MERGED_RUNS <= (std::size_t{1} << RUN_BITS));

MergeKey merge_key(double seconds, std::size_t run) {
    return MergeKey{std::bit_cast<std::uint64_t>(seconds)} << RUN_BITS | run;
}

std::uint32_t run_of(MergeKey key) {
    return static_cast<std::uint32_t>(key & ((1u << RUN_BITS) - 1));
}

// The merge's tournament, a tree of losers over the runs' next notes, laid out as a binary heap:
// node k's children are nodes 2k and 2k + 1, and the run numbered r is the leaf leaf_count + r.
// Each inner node keeps the key that lost the match played there, the later one; the winner of
// all comes first.
struct Tournament {
    std::size_t leaf_count;        // the runs
    std::vector<MergeKey> losers;  // by inner node, from 1
    MergeKey winner;
};

// The key of a run's next note, or one after every note once it has none.
MergeKey next_key(const MergedRun& run, std::size_t number) {
    return merge_key(run.next != run.end ? run.decoded[run.next].seconds
                                         : std::numeric_limits<double>::infinity(),
                     number);
}

// The tournament of one run or more, each with its first notes decoded: each inner node's match
// is played by the winners of its two children.
Tournament start_tournament(std::vector<MergedRun>& runs, const NoteWord* words,
                            std::uint32_t ticks_per_beat) {
    const std::size_t leaf_count = runs.size();
    std::vector<MergeKey> winners(2 * leaf_count);  // by node, the leaves after the inner nodes
    for (std::size_t number = 0; number < leaf_count; ++number) {
        decode_ahead(runs[number], words, ticks_per_beat);
        winners[leaf_count + number] = next_key(runs[number], number);
    }
    Tournament tournament{leaf_count, std::vector<MergeKey>(leaf_count), 0};
    for (std::size_t node = leaf_count - 1; node >= 1; --node) {
        winners[node] = std::min(winners[2 * node], winners[2 * node + 1]);
        tournament.losers[node] = std::max(winners[2 * node], winners[2 * node + 1]);
    }
    tournament.winner = winners[1];
    return tournament;
}

// Plays a run's new key up from its leaf to the root, one match a level: the later key stays,
// the earlier goes on. Without a branch, since which wins is as good as random (std::min and
// std::max compile to one): 6 % of a 12M run's CPU time, 19 % on 255 tracks (bench/README).
void replay(Tournament& tournament, MergeKey key) {
    for (std::size_t node = (tournament.leaf_count + run_of(key)) / 2; node != 0; node /= 2) {
        const MergeKey loser = tournament.losers[node];
        const bool key_wins = key < loser;
        tournament.losers[node] = key_wins ? loser : key;
        key = key_wins ? key : loser;
    }
    tournament.winner = key;
}

// The second pass: the runs read back side by side and merged by the tournament, the winner's
// note into the timeline and its run's next note played in its place.
void merge_runs(const NoteRuns& found, std::uint32_t ticks_per_beat,
                std::vector<NoteEvent>& timeline, const Progress& progress) {
    const std::vector<TrackNotes>& run_notes = found.runs;
    const std::size_t note_count = found.note_count;
    const NoteWord* const words = found.words.data();
    if (run_notes.empty()) {
        return;
    }
    std::vector<MergedRun> runs;
    runs.reserve(run_notes.size());
    for (const TrackNotes& notes : run_notes) {
        runs.push_back({notes});
    }
    Tournament tournament = start_tournament(runs, words, ticks_per_beat);
    for (std::size_t taken = 0; taken < note_count;) {
        report_progress(progress, taken, note_count);
        // Up to the next report in a loop of their own, which counts nothing more.
        for (const std::size_t until = std::min(note_count, taken + NOTES_PER_REPORT);
             taken < until; ++taken) {
            const std::uint32_t winner = run_of(tournament.winner);
            MergedRun& run = runs[winner];
            timeline.push_back(run.decoded[run.next]);
            if (++run.next == run.end) {
                decode_ahead(run, words, ticks_per_beat);
            }
            replay(tournament, next_key(run, winner));
        }
    }
}

// The second pass for a file of too many runs: the tracks read back in file order and sorted,
// stably, into the merge's order.
// progress is told the notes read back; the sort is not told of.
void decode_and_sort(NoteRuns& found, std::uint32_t ticks_per_beat,
                     std::vector<NoteEvent>& timeline, const Progress& progress) {
    const std::size_t note_count = found.note_count;
    for (TrackNotes& track : found.tracks) {
        while (track.count != 0) {
            if (timeline.size() % NOTES_PER_REPORT == 0) {
                report_progress(progress, timeline.size(), note_count);
            }
            timeline.push_back(take_note(found.words.data(), track, ticks_per_beat));
        }
    }
    std::stable_sort(timeline.begin(), timeline.end(),
                     [](const NoteEvent& a, const NoteEvent& b) { return a.seconds < b.seconds; });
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
    // Shifted up as far as it goes, the quotient has over 55 bits; its lowest, set for a remainder,
    // then only tells a tie from just above it, so the conversion rounds the exact fraction.
    const auto high = static_cast<std::uint64_t>(product >> 64);
    const int shift = high != 0 ? std::countl_zero(high)
                                : 64 + std::countl_zero(static_cast<std::uint64_t>(product));
    const uint128 scaled = product << shift;
    const uint128 quotient = scaled / divisor | (scaled % divisor != 0 ? 1 : 0);
    return std::ldexp(static_cast<double>(quotient), -shift);
}

// Two passes: the first decodes the bytes with every check, writes down the notes a word each,
// counts them and cuts the tracks into runs of notes in time order; the second reads the runs'
// words back side by side, times each note and merges them into a timeline of that size.
std::vector<NoteEvent> parse_note_events(const unsigned char* data, std::size_t size,
                                         const Progress& progress) {
    const MidiHeader header = read_header(data, size);
    NoteRuns found =
        find_runs(data, size, header, step_progress(progress, ConversionStep::FIRST_PASS));
    const Progress merge = step_progress(progress, ConversionStep::MERGE);
    std::vector<NoteEvent> timeline;
    timeline.reserve(found.note_count);
    ask_for_large_pages(timeline.data(), found.note_count * sizeof(NoteEvent));
    if (found.runs.size() <= MAX_MERGED_RUNS) {
        merge_runs(found, header.ticks_per_beat, timeline, merge);
    } else {
        decode_and_sort(found, header.ticks_per_beat, timeline, merge);
    }
    report_progress(merge, found.note_count, found.note_count);
    return timeline;
}

std::vector<NoteEvent> read_note_events(const std::string& file_path, const Progress& progress) {
    // Reached under the same rule for links as the files the program writes. A file that does
    // not start as a MIDI file is refused before the rest of it is read.
    const UniqueDescriptor file = open_to_read(file_path);
    const std::vector<unsigned char> bytes =
        read_open_file(file.descriptor, file_path, std::numeric_limits<std::size_t>::max(),
                       check_magic, step_progress(progress, ConversionStep::READING));
    return parse_note_events(bytes.data(), bytes.size(), progress);
}

}  // namespace cuewright
