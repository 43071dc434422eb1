// Hostile MIDI input: files that are not files, cut short, or whose header fields promise
// more than the file holds. Each must end in a clear one-line error (status 1 for a run),
// never a crash, a hang, an allocation sized from a header field, or a cue sheet.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/run_sequence.hpp"
#include "convert/cue_sheet.hpp"
#include "convert/note_timeline.hpp"
#include "tests/midi_fixtures.hpp"
#include "tests/test_support.hpp"

namespace cuewright {
namespace {

using namespace fixtures;
namespace fs = std::filesystem;

// What parse_note_events made of some bytes: the timeline, or the error's message.
struct ParseResult {
    bool failed = false;
    std::string message;
    std::vector<NoteEvent> events;
};

ParseResult parse(const Bytes& bytes, std::size_t size) {
    ParseResult result;
    try {
        result.events = parse_note_events(bytes.data(), size);
    } catch (const std::runtime_error& error) {
        result.failed = true;
        result.message = error.what();
    }
    return result;
}

ParseResult parse(const Bytes& bytes) {
    return parse(bytes, bytes.size());
}

// A track chunk whose length field says length, followed by body (however long it is).
Bytes track_claiming(std::uint32_t length, const Bytes& body) {
    return concat({{'M', 'T', 'r', 'k'}, be32(length), body});
}

// Names each instance of a table-driven test after its case.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& param_info) {
    return param_info.param.name;
}

// --- The chosen file is not a readable MIDI file -------------------------------------------

struct UnreadableFile {
    const char* name;
    // Puts something at folder/<midi name> (or not) and returns the path to choose.
    std::function<std::string(const std::string& folder)> make;
    const char* reason;  // part of the message that tells the cause
};

void PrintTo(const UnreadableFile& param, std::ostream* out) {
    *out << param.name;
}

const std::vector<UnreadableFile>& unreadable_files() {
    static const std::vector<UnreadableFile> cases = {
        {"missing", [](const std::string& folder) { return folder + "/x.mid"; },
         "No such file or directory"},
        {"dangling_symlink",
         [](const std::string& folder) {
             fs::create_symlink(folder + "/gone.mid", folder + "/x.mid");
             return folder + "/x.mid";
         },
         "No such file or directory"},
        {"under_a_file",
         [](const std::string& folder) {
             write_text(folder + "/song.mid", "MThd");
             return folder + "/song.mid/x.mid";
         },
         "Not a directory"},
        {"folder",
         [](const std::string& folder) {
             fs::create_directory(folder + "/x.mid");
             return folder + "/x.mid";
         },
         "Is a directory"},
        {"fifo",
         [](const std::string& folder) {
             if (mkfifo((folder + "/x.mid").c_str(), 0644) != 0) {
                 throw std::runtime_error("cannot make a FIFO");
             }
             return folder + "/x.mid";
         },
         "not a regular file"},
        {"endless_device",
         [](const std::string& folder) {
             fs::create_symlink("/dev/zero", folder + "/x.mid");
             return folder + "/x.mid";
         },
         "not a regular file"},
        {"empty",
         [](const std::string& folder) {
             write_text(folder + "/x.mid", "");
             return folder + "/x.mid";
         },
         "not a Standard MIDI File"},
        {"other_format",
         [](const std::string& folder) {
             write_file(folder + "/x.mid", {'R', 'I', 'F', 'F', 0x24, 0, 0, 0, 'W', 'A', 'V', 'E'});
             return folder + "/x.mid";
         },
         "not a Standard MIDI File"},
        {"cut_in_a_track",
         [](const std::string& folder) {
             Bytes file = midi_file(480, {{{0, note_on(60)}, {480, note_on(62)}}});
             file.resize(file.size() - 5);
             write_file(folder + "/x.mid", file);
             return folder + "/x.mid";
         },
         "cut short"},
        {"line_feed_in_the_name",
         [](const std::string& folder) { return folder + "/two\nlines.mid"; },
         "No such file or directory"},
    };
    return cases;
}

class UnreadableMidiFile : public testing::TestWithParam<UnreadableFile> {};

// The run stops with status 1 and one line naming the cause, at once (a FIFO or an endless
// device must not block it), and leaves the output folder as it was: an older cue sheet of the
// same name keeps its bytes and no other file appears.
TEST_P(UnreadableMidiFile, RunStopsWithOneLineAndTouchesNoCueSheet) {
    const UnreadableFile& file = GetParam();
    const std::string midi_folder = make_temp_folder();
    const std::string output_folder = make_temp_folder();
    const std::string settings_folder = make_temp_folder();
    const std::string midi_path = file.make(midi_folder);
    const std::string older_name = cue_sheet_name(midi_path);
    write_text(output_folder + "/" + older_name, "#,Name,Start,Color\n1,Lighting,older,40FF80\n");
    const auto before = snapshot(output_folder);

    const GuardedRun run = run_guarded(
        {midi_path, output_folder, {settings_folder, settings_folder + "/settings.json"}});

    ASSERT_TRUE(run.finished) << run.details;
    EXPECT_EQ(run.outcome.status, 1);
    EXPECT_TRUE(is_one_line(run.outcome.line)) << run.outcome.line;
    EXPECT_EQ(run.outcome.line.rfind(READ_FAILED, 0), 0u) << run.outcome.line;
    EXPECT_NE(run.outcome.line.find(file.reason), std::string::npos) << run.outcome.line;
    EXPECT_EQ(snapshot(output_folder), before);
}

INSTANTIATE_TEST_SUITE_P(Faults, UnreadableMidiFile, testing::ValuesIn(unreadable_files()),
                         case_name<UnreadableFile>);

// --- Cut at every byte ------------------------------------------------------------------------

// A small file that uses every kind of event the reader decodes: Set Tempo, a text meta
// event, system exclusive, running status, controllers, program change, pitch bend, Note Off
// and a silent Note On, over two tracks.
Bytes every_kind_of_event(std::uint16_t counted_tracks) {
    const Bytes header = header_chunk(1, counted_tracks, 96);
    const Bytes first = track_chunk({{0, set_tempo(600000)},
                                     {0, {0xFF, 0x03, 0x03, 'K', 'i', 't'}},
                                     {0, {0xF0, 0x03, 0x7E, 0x7F, 0xF7}},
                                     {0, end_of_track()}});
    const Bytes second = track_chunk({{0, note_on(36)},
                                      {48, {38, 90}},  // running status
                                      {0, {0xB0, 7, 100}},
                                      {0, {0xC0, 5}},
                                      {0x81, {0xE0, 0, 64}},
                                      {0, note_off(36)},
                                      {0, note_on(38, 0)},
                                      {200, note_on(42, 1, 9)},
                                      {0, end_of_track()}});
    return concat({header, first, second});
}

struct CutCase {
    const char* name;
    Bytes file;
    // Prefixes from this length on hold everything the header promises; shorter ones do not.
    std::size_t complete_from;
};

void PrintTo(const CutCase& param, std::ostream* out) {
    *out << param.name;
}

class CutFile : public testing::TestWithParam<CutCase> {};

// A prefix that stops short of what the header promises (its counted tracks, each as long as
// its chunk length says) is an error whose message names a byte inside the prefix; from the
// end of the last counted track on, anything cut away is past what the reader reads, and the
// prefix gives the whole timeline.
TEST_P(CutFile, EveryPrefixIsAnErrorOrTheWholeTimeline) {
    const CutCase& cut = GetParam();
    const ParseResult whole = parse(cut.file);
    ASSERT_FALSE(whole.failed) << whole.message;
    ASSERT_EQ(whole.events.size(), 3u);
    EXPECT_EQ(whole.events[0].note, 36);
    EXPECT_EQ(whole.events[1].note, 38);
    EXPECT_EQ(whole.events[2].note, 42);
    EXPECT_DOUBLE_EQ(whole.events[2].seconds, (48.0 + 0x81 + 200) * 600000.0 / (96 * 1e6));

    for (std::size_t size = 0; size < cut.file.size(); ++size) {
        const ParseResult prefix = parse(cut.file, size);
        if (size >= cut.complete_from) {
            EXPECT_FALSE(prefix.failed) << "cut at " << size << ": " << prefix.message;
            EXPECT_EQ(prefix.events.size(), whole.events.size()) << "cut at " << size;
            continue;
        }
        ASSERT_TRUE(prefix.failed)
            << "cut at " << size << " read as a file with " << prefix.events.size() << " notes";
        EXPECT_FALSE(prefix.message.empty());
        EXPECT_EQ(prefix.message.find('\n'), std::string::npos) << prefix.message;
        const std::size_t byte = prefix.message.find("(byte ");
        if (byte != std::string::npos) {
            EXPECT_LE(std::stoul(prefix.message.substr(byte + 6)), size)
                << "cut at " << size << ": " << prefix.message;
        }
    }
}

const Bytes TWO_TRACKS = every_kind_of_event(2);
const Bytes VENDOR_CHUNK = {'X', 'v', 'n', 'd', 0, 0, 0, 4, 1, 2, 3, 4};

INSTANTIATE_TEST_SUITE_P(
    Faults, CutFile,
    testing::Values(
        // Every byte is needed: the header counts both tracks, so no strict prefix is whole.
        CutCase{"header_counts_every_track", TWO_TRACKS, TWO_TRACKS.size()},
        // A chunk after the counted tracks is never read: cutting into it changes nothing.
        CutCase{"trailing_chunk_after_counted_tracks", concat({TWO_TRACKS, VENDOR_CHUNK}),
                TWO_TRACKS.size()}),
    case_name<CutCase>);

// --- Every byte damaged ------------------------------------------------------------------------

// What reading gave, in a form to compare: the notes with the exact bits of their times, or the
// error's message.
std::string outcome_of(const ParseResult& result) {
    if (result.failed) {
        return "error: " + result.message;
    }
    std::string notes;
    for (const NoteEvent& event : result.events) {
        notes += std::to_string(event.note) + "@" +
                 std::to_string(std::bit_cast<std::uint64_t>(event.seconds)) + " ";
    }
    return notes;
}

// Each byte of the file replaced by each of the 256 values: the reader gives a timeline that is
// sorted, with note numbers 0 to 127 and finite times of 0 or more, or a one-line error whose
// byte lies inside the file; read from a file, the same bytes give the same outcome.
TEST(DamagedFile, EveryByteReplacedByEveryValueGivesATimelineOrOneLineError) {
    const std::string folder = make_temp_folder();
    std::size_t errors = 0;
    for (std::size_t at = 0; at < TWO_TRACKS.size(); ++at) {
        for (unsigned value = 0; value < 256; ++value) {
            Bytes damaged = TWO_TRACKS;
            damaged[at] = static_cast<unsigned char>(value);
            const ParseResult result = parse(damaged);
            const std::string what = "byte " + std::to_string(at) + " = " + std::to_string(value);
            if (result.failed) {
                ++errors;
                ASSERT_FALSE(result.message.empty()) << what;
                ASSERT_EQ(result.message.find('\n'), std::string::npos) << what;
                const std::size_t byte = result.message.find("(byte ");
                if (byte != std::string::npos) {
                    ASSERT_LE(std::stoul(result.message.substr(byte + 6)), damaged.size()) << what;
                }
            }
            for (std::size_t i = 0; i < result.events.size(); ++i) {
                const NoteEvent& event = result.events[i];
                ASSERT_TRUE(event.note >= 0 && event.note <= 127) << what;
                ASSERT_TRUE(std::isfinite(event.seconds) && event.seconds >= 0.0) << what;
                ASSERT_TRUE(i == 0 || result.events[i - 1].seconds <= event.seconds) << what;
            }
            if (value % 16 == at % 16) {
                fs::remove(folder + "/x.mid");  // a new file, not one emptied and written again
                write_file(folder + "/x.mid", damaged);
                ParseResult from_file;
                try {
                    from_file.events = read_note_events(folder + "/x.mid");
                } catch (const std::runtime_error& error) {
                    from_file.failed = true;
                    from_file.message = error.what();
                }
                ASSERT_EQ(outcome_of(from_file), outcome_of(result)) << what;
            }
        }
    }
    EXPECT_GT(errors, TWO_TRACKS.size() * 256 / 4);
}

// --- Malformed files ------------------------------------------------------------------------

// A file that is not a Standard MIDI File, is cut short, breaks the event grammar, or whose
// header fields promise more than the file holds, and the whole message it gives.
struct MalformedFile {
    const char* name;
    Bytes bytes;
    const char* message;
};

void PrintTo(const MalformedFile& param, std::ostream* out) {
    *out << param.name;
}

const Bytes HEADER = header_chunk(1, 1, 480);     // 14 bytes: a track's events start at byte 22
const Bytes QUANTITY_MAX = quantity(0x0FFFFFFF);  // the longest a four-byte quantity says

Bytes with_track(const Bytes& body) {
    return concat({HEADER, track_chunk_raw(body)});
}

const std::vector<MalformedFile>& malformed_files() {
    static const std::vector<MalformedFile> cases = {
        // The header.
        {"empty", {}, "not a Standard MIDI File (it does not start with an MThd header)"},
        {"riff",
         {'R', 'I', 'F', 'F', 0, 0, 0, 4, 'M', 'I', 'D', 'I', 0, 0},
         "not a Standard MIDI File (it does not start with an MThd header)"},
        {"three_bytes_of_magic",
         {'M', 'T', 'h'},
         "not a Standard MIDI File (it does not start with an MThd header)"},
        {"header_only_magic", {'M', 'T', 'h', 'd'}, "the header chunk is cut short (byte 4)"},
        {"header_magic_and_half_a_length",
         {'M', 'T', 'h', 'd', 0, 0},
         "the header chunk is cut short (byte 6)"},
        {"header_cut_short", Bytes(HEADER.begin(), HEADER.begin() + 10),
         "the header chunk is cut short (byte 10)"},
        {"header_length_4_gib",
         {'M', 'T', 'h', 'd', 0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 0, 1, 1, 0xE0},
         "the header chunk is cut short (byte 14)"},
        {"header_length_2",
         {'M', 'T', 'h', 'd', 0, 0, 0, 2, 0, 1, 0, 1, 1, 0xE0},
         "the header chunk is 2 bytes long, less than the 6 it needs"},
        {"header_length_4",
         {'M', 'T', 'h', 'd', 0, 0, 0, 4, 0, 1, 0, 1},
         "the header chunk is 4 bytes long, less than the 6 it needs"},
        {"division_zero", midi_file(0, {{{0, note_on(60)}}}),
         "the header's division is 0 ticks per quarter note"},
        {"division_smpte_25", midi_file(0xE728, {{{0, note_on(60)}}}),
         "the header's division is in SMPTE frames, which has no ticks per quarter note"},
        {"division_smpte_30", midi_file(0xE250, {{{0, note_on(60)}}}),
         "the header's division is in SMPTE frames, which has no ticks per quarter note"},
        // The chunks.
        {"more_tracks_counted",
         concat({header_chunk(1, 3, 480), track_chunk({{0, note_on(60)}, {0, end_of_track()}}),
                 track_chunk({{0, end_of_track()}})}),
         "the header counts 3 tracks but the file holds only 2"},
        {"65535_tracks_counted",
         concat({header_chunk(1, 65535, 480), track_chunk({{0, end_of_track()}})}),
         "the header counts 65535 tracks but the file holds only 1"},
        {"chunk_prefix_cut_short", concat({HEADER, {'M', 'T', 'r'}}),
         "the header counts 1 tracks but the file holds only 0"},
        {"vendor_chunk_past_the_end", concat({HEADER, {'J', 'U', 'N', 'K', 0, 0, 1, 0, 1, 2}}),
         "the header counts 1 tracks but the file holds only 0 (a chunk at byte 14 runs past "
         "the end)"},
        {"vendor_chunk_4_gib",
         concat({HEADER, {'X', 'v', 'n', 'd', 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}}),
         "the header counts 1 tracks but the file holds only 0 (a chunk at byte 14 runs past "
         "the end)"},
        {"track_length_past_the_end",
         concat({HEADER, {'M', 'T', 'r', 'k', 0, 0, 0, 100, 0x00, 0x90, 0x3C, 0x40}}),
         "track 1 is cut short: its chunk claims 100 bytes but only 4 remain (byte 14)"},
        {"track_length_4_gib", concat({HEADER, track_claiming(0xFFFFFFFF, {0, 0x90, 60, 100})}),
         "track 1 is cut short: its chunk claims 4294967295 bytes but only 4 remain (byte 14)"},
        // The events: an error names the byte where the event starts (its delta-time), or the
        // one byte that is wrong.
        {"note_cut_after_status", with_track({0x00, 0x90, 0x3C}),
         "track 1 ends in the middle of an event (byte 22)"},
        {"delta_time_and_no_event", with_track({0x00, 0x90, 0x3C, 0x40, 0x10}),
         "track 1 ends in the middle of an event (byte 26)"},
        {"delta_time_cut", with_track({0x00, 0x90, 0x3C, 0x40, 0x81}),
         "track 1 ends in the middle of an event (byte 26)"},
        {"quantity_of_five_bytes", with_track({0x81, 0x80, 0x80, 0x80, 0x00, 0x90, 60, 100}),
         "track 1 has a delta-time or length longer than four bytes (byte 22)"},
        {"meta_length_of_five_bytes", with_track({0x00, 0xFF, 0x01, 0x81, 0x80, 0x80, 0x80, 0x00}),
         "track 1 has a delta-time or length longer than four bytes (byte 22)"},
        {"meta_without_type", with_track({0x00, 0xFF}),
         "track 1 ends in the middle of an event (byte 22)"},
        {"meta_past_the_end", with_track({0x00, 0xFF, 0x01, 0x05, 'a', 'b'}),
         "track 1 ends in the middle of a meta event (byte 22)"},
        {"meta_length_2_pow_28", with_track(concat({{0, 0xFF, 0x01}, QUANTITY_MAX, {'a', 'b'}})),
         "track 1 ends in the middle of a meta event (byte 22)"},
        {"tempo_length_2_pow_28", with_track(concat({{0, 0xFF, 0x51}, QUANTITY_MAX, {7, 0xA1}})),
         "track 1 ends in the middle of a meta event (byte 22)"},
        {"sysex_past_the_end", with_track({0x00, 0xF0, 0x05, 0x01, 0x02}),
         "track 1 ends in the middle of a system exclusive event (byte 22)"},
        {"sysex_length_2_pow_28", with_track(concat({{0, 0xF0}, QUANTITY_MAX, {0x7E}})),
         "track 1 ends in the middle of a system exclusive event (byte 22)"},
        {"escape_past_the_end", with_track({0x00, 0xF7, 0x03, 0x01}),
         "track 1 ends in the middle of a system exclusive event (byte 22)"},
        {"escape_length_2_pow_28", with_track(concat({{0, 0xF7}, QUANTITY_MAX})),
         "track 1 ends in the middle of a system exclusive event (byte 22)"},
        {"set_tempo_of_two_bytes", with_track({0, 0xFF, 0x51, 0x02, 0x07, 0xA1}),
         "track 1 has a Set Tempo event shorter than three bytes (byte 22)"},
        {"set_tempo_of_no_bytes", with_track({0x00, 0xFF, 0x51, 0x00}),
         "track 1 has a Set Tempo event shorter than three bytes (byte 22)"},
        {"data_byte_first", with_track({0, 60, 100}),
         "track 1 has a data byte with no status before it (byte 23)"},
        {"data_byte_after_only_a_meta", with_track({0x00, 0xFF, 0x01, 0x00, 0x00, 0x3C, 0x40}),
         "track 1 has a data byte with no status before it (byte 27)"},
        {"data_byte_after_only_a_sysex", with_track({0x00, 0xF0, 0x01, 0xF7, 0x00, 0x3C, 0x40}),
         "track 1 has a data byte with no status before it (byte 27)"},
        {"status_in_place_of_data", with_track({0, 0x90, 60, 0x90}),
         "track 1 has a status byte where a data byte should be (byte 25)"},
        {"undefined_status_f4", with_track({0, 0xF4}),
         "track 1 has an undefined status byte (byte 23)"},
        {"undefined_status_f5", with_track({0, 0x90, 60, 100, 0, 0xF5}),
         "track 1 has an undefined status byte (byte 27)"},
        {"error_in_a_later_track",
         concat({header_chunk(1, 2, 480), track_chunk({{0, note_on(60)}, {0, end_of_track()}}),
                 track_chunk_raw({0x00, 0x90, 0x3C})}),
         "track 2 ends in the middle of an event (byte 38)"},
    };
    return cases;
}

class MalformedMidiFile : public testing::TestWithParam<MalformedFile> {};

// parse_note_events refuses with the whole message, cause and byte position; read_note_events,
// reading the same bytes from a file, refuses with the same message.
TEST_P(MalformedMidiFile, IsRefusedWithItsCauseAndPosition) {
    const MalformedFile& file = GetParam();
    const ParseResult result = parse(file.bytes);
    ASSERT_TRUE(result.failed) << result.events.size() << " notes";
    EXPECT_EQ(result.message, file.message);

    const std::string folder = make_temp_folder();
    write_file(folder + "/x.mid", file.bytes);
    try {
        read_note_events(folder + "/x.mid");
        ADD_FAILURE() << "read_note_events accepted it";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), std::string(file.message));
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, MalformedMidiFile, testing::ValuesIn(malformed_files()),
                         case_name<MalformedFile>);

// --- Many tracks, large numbers ---------------------------------------------------------------

// The most tracks a header can count, every one empty (no events, not even End of Track), then
// the same with one struck note in the very last track: all are read, and only that note.
TEST(ManyTracks, SixtyFiveThousandEmptyTracksAreRead) {
    constexpr std::uint16_t TRACKS = 65535;
    Bytes file = header_chunk(1, TRACKS, 480);
    for (int i = 0; i < TRACKS - 1; ++i) {
        const Bytes empty = track_chunk_raw({});
        file.insert(file.end(), empty.begin(), empty.end());
    }
    Bytes with_note = file;
    const Bytes last_empty = track_chunk_raw({});
    file.insert(file.end(), last_empty.begin(), last_empty.end());
    const Bytes last_with_note = track_chunk({{960, note_on(64)}, {0, end_of_track()}});
    with_note.insert(with_note.end(), last_with_note.begin(), last_with_note.end());

    const ParseResult empty = parse(file);
    ASSERT_FALSE(empty.failed) << empty.message;
    EXPECT_TRUE(empty.events.empty());

    const ParseResult one = parse(with_note);
    ASSERT_FALSE(one.failed) << one.message;
    ASSERT_EQ(one.events.size(), 1u);
    EXPECT_EQ(one.events[0].note, 64);
    EXPECT_DOUBLE_EQ(one.events[0].seconds, 1.0);
}

// The largest numbers the format allows (longest delta-times, slowest tempo, one tick per
// quarter note) give times of many thousand hours: they still make rows and a cue sheet.
TEST(LargeNumbers, SlowestTempoAndLongestDeltasStillConvert) {
    constexpr int NOTES = 500;
    const ParseResult result = parse(slowest_longest_midi(1, NOTES));
    ASSERT_FALSE(result.failed) << result.message;
    ASSERT_EQ(result.events.size(), static_cast<std::size_t>(NOTES));

    const double last = NOTES * 268435455.0 * 16777215.0 / 1e6;
    EXPECT_DOUBLE_EQ(result.events.back().seconds, last);
    const std::vector<CueRow> rows = build_cue_rows(result.events);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(NOTES));
    const std::string hours = std::to_string(static_cast<unsigned long long>(last / 3600));
    EXPECT_EQ(cue_timecode(rows.back()).substr(0, hours.size() + 1), hours + ":");
    EXPECT_EQ(cue_label(rows.back()), "Hit 115");  // key 499 % 128; the lowest hit is key 1

    const std::string folder = make_temp_folder();
    EXPECT_EQ(write_cue_sheet(rows, folder + "/huge.mid", folder), folder + "/huge_timecode.csv");
}

// --- Memory bound ---------------------------------------------------------------------------

#if defined(__linux__)

constexpr rlim_t HEADROOM = rlim_t{128} << 20;

// The address space this process has mapped now, in bytes.
rlim_t address_space_in_use() {
    std::ifstream statm("/proc/self/statm");
    rlim_t pages = 0;
    statm >> pages;
    return pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// Sets the address space of this (child) process to HEADROOM above what it has mapped now.
void hold_address_space() {
    const rlim_t most = address_space_in_use() + HEADROOM;
    const rlimit limit{most, most};
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
        throw std::runtime_error("cannot set RLIMIT_AS");
    }
}

// With the address space held to 128 MB above what the test program already has (far below
// the 256 MB that a length of 2^28 - 1 would take), every hostile file above, read from disk,
// still ends in its own error: none of them gets far enough to need memory sized from a header
// field, which would show as std::bad_alloc here. AddressSanitizer reserves far more address
// space than this for itself, so this check runs only in builds without it; under it the
// fuzzer's malloc limit plays this part.
TEST(MemoryBound, HostileHeadersNeedNoMemorySizedFromTheirFields) {
    if (CUEWRIGHT_UNDER_ASAN) {
        GTEST_SKIP() << "AddressSanitizer cannot run under RLIMIT_AS";
    }
    const std::string folder = make_temp_folder();
    std::vector<std::string> paths;
    for (const MalformedFile& file : malformed_files()) {
        paths.push_back(folder + "/" + file.name + ".mid");
        write_file(paths.back(), file.bytes);
    }
    const ChildOutcome child = run_in_child([&] {
        hold_address_space();
        std::string report;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            try {
                read_note_events(paths[i]);
                report += std::string(malformed_files()[i].name) + ": accepted; ";
            } catch (const std::bad_alloc&) {
                report += std::string(malformed_files()[i].name) + ": out of memory; ";
            } catch (const std::runtime_error&) {
            }
        }
        return report;
    });
    ASSERT_TRUE(child.finished && child.exit_code == 0) << describe(child);
    EXPECT_EQ(child.output, "");
}

// Empty when the file system at folder keeps sparse files (a file extended by a hole of 64 MiB
// takes almost no blocks), or else why the huge files below cannot be made there.
std::string without_sparse_files(const std::string& folder) {
    const std::string probe = folder + "/sparse-probe";
    write_file(probe, {0});
    fs::resize_file(probe, std::uintmax_t{64} << 20);
    struct stat status {};
    const bool sparse = stat(probe.c_str(), &status) == 0 && status.st_blocks * 512 < (1 << 20);
    fs::remove(probe);
    return sparse ? "" : "the file system of the temporary folder keeps no sparse files";
}

// Writes a sparse file of 1 GiB (it costs no disk) that starts with start.
std::string huge_sparse_file(const std::string& folder, const char* name, const Bytes& start) {
    const std::string path = folder + "/" + name + ".mid";
    write_file(path, start);
    fs::resize_file(path, std::uintmax_t{1} << 30);
    return path;
}

// A valid MIDI file of over 1 GiB, sparse: one track of four system exclusive messages of
// 2^28 - 1 bytes each, then a struck note.
std::string huge_valid_file(const std::string& folder) {
    constexpr std::uint64_t PAYLOAD = 0x0FFFFFFF;
    constexpr int MESSAGES = 4;
    const Bytes head = {0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0x7F};  // delta-time 0, F0, length
    const Bytes tail = {0x81, 0x70, 0x90, 60, 100, 0x00, 0xFF, 0x2F, 0x00};  // tick 240: a note
    const std::uint64_t message = head.size() + PAYLOAD;
    const std::uint64_t body = MESSAGES * message + tail.size();
    const std::string path = folder + "/valid_events.mid";
    std::ofstream file(path, std::ios::binary);
    const Bytes start =
        concat({HEADER, {'M', 'T', 'r', 'k'}, be32(static_cast<std::uint32_t>(body))});
    const auto put = [&](std::uint64_t at, const Bytes& bytes) {
        file.seekp(static_cast<std::streamoff>(at));
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    };
    put(0, start);
    for (int i = 0; i < MESSAGES; ++i) {
        put(start.size() + static_cast<std::uint64_t>(i) * message, head);
    }
    put(start.size() + MESSAGES * message, tail);
    if (!file.good()) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

// A file far larger than any MIDI file whose first bytes are no MIDI header at all is refused
// for that, before memory is taken for the rest of it (with the address space held as above, a
// reader that took it first would run out of memory instead).
TEST(MemoryBound, HugeFileThatIsNoMidiFileIsRefusedForItsStart) {
    if (CUEWRIGHT_UNDER_ASAN) {
        GTEST_SKIP() << "AddressSanitizer cannot run under RLIMIT_AS";
    }
    const std::string folder = make_temp_folder();
    if (const std::string reason = without_sparse_files(folder); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const std::string path = huge_sparse_file(folder, "not_midi", {'R', 'I', 'F', 'F'});
    const ChildOutcome child = run_in_child([&] {
        hold_address_space();
        try {
            read_note_events(path);
            return std::string("accepted");
        } catch (const std::bad_alloc&) {
            return std::string("out of memory");
        } catch (const std::runtime_error& error) {
            return std::string(error.what());
        }
    });
    fs::remove(path);
    ASSERT_TRUE(child.finished && child.exit_code == 0) << describe(child);
    EXPECT_EQ(child.output, "not a Standard MIDI File (it does not start with an MThd header)");
}

// A file that starts as a MIDI file but does not fit in the memory left is read whole, so it
// fails at once: the run stops with status 1 and its "not enough memory" line, no crash. Both
// a track chunk that claims more than the file holds and a valid file.
TEST(MemoryBound, FileLargerThanTheMemoryLeftStopsTheRunWithNotEnoughMemory) {
    if (CUEWRIGHT_UNDER_ASAN) {
        GTEST_SKIP() << "AddressSanitizer cannot run under RLIMIT_AS";
    }
    const Bytes claiming = concat({HEADER, track_claiming(0x7FFFFFF0, {0, 60, 100})});
    const std::string folder = make_temp_folder();
    if (const std::string reason = without_sparse_files(folder); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const std::string output_folder = make_temp_folder();
    for (const std::string& path :
         {huge_sparse_file(folder, "claiming", claiming), huge_valid_file(folder)}) {
        SCOPED_TRACE(path);
        const GuardedRun run =
            run_guarded({path, output_folder, {folder, folder + "/settings.json"}},
                        [] { hold_address_space(); });
        fs::remove(path);
        ASSERT_TRUE(run.finished) << run.details;
        EXPECT_EQ(run.outcome.status, 1);
        EXPECT_EQ(run.outcome.line, READ_FAILED + "not enough memory");
        EXPECT_EQ(folder_entries(output_folder), std::vector<std::string>{});
    }
}

// A memory cgroup of the test's own, limited to limit bytes, removed at its end: under this
// process's own on cgroup v1, under the root on v2, where a cgroup that holds processes can
// give its children no controller. folder is empty, and why_not says why, where none can be made.
struct MemoryCgroup {
    explicit MemoryCgroup(std::uint64_t limit);
    ~MemoryCgroup() {
        if (!folder.empty()) {
            rmdir(folder.c_str());
        }
    }
    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;

    std::string folder;
    std::string usage;  // the file that tells what it holds
    std::string why_not;
};

// Writes text into a cgroup's file: false when it is refused.
bool write_control(const std::string& path, const std::string& text) {
    const int file = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool written =
        file >= 0 && write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (file >= 0) {
        close(file);
    }
    return written;
}

MemoryCgroup::MemoryCgroup(std::uint64_t limit) {
    if (geteuid() != 0) {
        why_not = "needs root, to make a memory cgroup";
        return;
    }
    std::ifstream own("/proc/self/cgroup");
    std::string parent;
    std::string limit_file;
    for (std::string line; std::getline(own, line);) {
        if (line.find(":memory:") != std::string::npos) {
            parent = "/sys/fs/cgroup/memory" + line.substr(line.find(":memory:") + 8);
            limit_file = "memory.limit_in_bytes";
            usage = "memory.usage_in_bytes";
        }
    }
    std::ifstream controllers("/sys/fs/cgroup/cgroup.controllers");
    std::string available;
    if (parent.empty() && std::getline(controllers, available) &&
        (" " + available + " ").find(" memory ") != std::string::npos) {
        parent = "/sys/fs/cgroup";
        limit_file = "memory.max";
        usage = "memory.current";
        write_control(parent + "/cgroup.subtree_control", "+memory");
    }
    if (parent.empty()) {
        why_not = "the machine has no memory cgroup controller, v1 or v2";
        return;
    }
    const std::string made = parent + "/cuewright-test-" + std::to_string(getpid());
    if (mkdir(made.c_str(), 0755) != 0) {
        why_not = "cannot make " + made + ": " + std::strerror(errno);
        return;
    }
    folder = made;
    usage = folder + "/" + usage;
    if (!write_control(folder + "/" + limit_file, std::to_string(limit))) {
        why_not = "cannot limit " + folder + ": " + std::strerror(errno);
    }
}

// Moves this (child) process into the cgroup.
void enter(const MemoryCgroup& cgroup) {
    if (!write_control(cgroup.folder + "/cgroup.procs", std::to_string(getpid()))) {
        throw std::runtime_error("cannot enter " + cgroup.folder);
    }
}

std::uint64_t number_in(const std::string& path) {
    std::ifstream file(path);
    std::uint64_t number = 0;
    file >> number;
    return number;
}

struct CgroupCase {
    const char* name;
    std::function<std::string(const std::string& folder)> make;  // gives the MIDI file's path
    bool fill_cache;   // the cgroup holds page cache up to its limit before the run
    std::string line;  // the run's
};

// Under a memory cgroup the kernel lends an allocation past the cgroup's limit and ends the
// process (SIGKILL, no line) once its pages are touched, as it would a run in a container or a
// slice with MemoryMax. A file whose bytes cannot fit in what the cgroup leaves stops the run
// with "not enough memory" before its room is taken, whether it claims more than it holds or
// is a valid file. The page cache the cgroup holds counts as free, the kernel taking it back
// first: a file that fits is converted though the cache fills the cgroup.
TEST(MemoryBound, FileLargerThanAMemoryCgroupLeavesStopsTheRunWithNotEnoughMemory) {
    constexpr std::uint64_t LIMIT = std::uint64_t{192} << 20;
    const MemoryCgroup cgroup(LIMIT);
    if (!cgroup.why_not.empty()) {
        GTEST_SKIP() << cgroup.why_not;
    }
    const std::string folder = make_temp_folder();
    if (const std::string reason = without_sparse_files(folder); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    // Read inside the cgroup, so that its page cache is the cgroup's: written here, flushed and
    // dropped from the cache first.
    const std::string filler = folder + "/filler";
    {
        const Bytes piece(std::size_t{1} << 20, 'f');
        std::ofstream file(filler, std::ios::binary);
        for (std::uint64_t written = 0; written < 2 * LIMIT; written += piece.size()) {
            file.write(reinterpret_cast<const char*>(piece.data()),
                       static_cast<std::streamsize>(piece.size()));
        }
        ASSERT_TRUE(file.good());
    }
    const int flushed = open(filler.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(flushed, 0);
    ASSERT_EQ(fsync(flushed), 0);
    ASSERT_EQ(posix_fadvise(flushed, 0, 0, POSIX_FADV_DONTNEED), 0);
    close(flushed);

    const Bytes claiming = concat({HEADER, track_claiming(0x7FFFFFF0, {0, 60, 100})});
    const std::vector<CgroupCase> cases = {
        {"track_that_claims_more_than_the_file_holds",
         [&](const std::string& at) { return huge_sparse_file(at, "claiming", claiming); }, false,
         READ_FAILED + "not enough memory"},
        {"valid_file", [](const std::string& at) { return huge_valid_file(at); }, false,
         READ_FAILED + "not enough memory"},
        // A quarter of the limit: one note, then a chunk of no known type, sparse.
        {"file_that_fits_with_the_cache_filling_the_cgroup",
         [](const std::string& at) {
             const std::string path = at + "/fits.mid";
             write_file(path, concat({midi_file(480, {{{0, note_on(60)}}}),
                                      {'X', 'f', 'i', 'l'},
                                      be32(static_cast<std::uint32_t>(LIMIT / 4))}));
             fs::resize_file(path, fs::file_size(path) + LIMIT / 4);
             return path;
         },
         true, EXPORTED + "{cues}/fits_timecode.csv"},
    };
    for (const CgroupCase& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string path = test.make(folder);
        const std::string cues = make_temp_folder();
        std::string line = test.line;
        if (const std::size_t at = line.find("{cues}"); at != std::string::npos) {
            line.replace(at, 6, cues);
        }
        const GuardedRun run = run_guarded({path, cues, {folder, folder + "/settings.json"}}, [&] {
            enter(cgroup);
            if (test.fill_cache) {
                std::ifstream file(filler, std::ios::binary);
                std::vector<char> piece(std::size_t{1} << 20);
                while (file.read(piece.data(), static_cast<std::streamsize>(piece.size()))) {
                }
                if (number_in(cgroup.usage) < LIMIT / 2) {
                    throw std::runtime_error("the page cache did not fill the cgroup");
                }
            }
        });
        fs::remove(path);
        ASSERT_TRUE(run.finished) << run.details;
        EXPECT_EQ(run.outcome.line, line);
        EXPECT_EQ(run.outcome.status, test.fill_cache ? 0 : 1);
    }
}

// --- The MIDI file's links ----------------------------------------------------------------

struct MidiLinkCase {
    const char* name;
    // Lays out links under base, which holds sticky/ (01777), group/ (02775, of the other
    // user's group), theirs/ (0755, the other user's) and victim/ (0700, with private.mid, the
    // user's own MIDI file of one note), and returns the path chosen.
    std::function<std::string(const std::string& base)> lay_out;
    std::string refusal;  // what the message says after the path, {base} for base; empty: read
};

// The MIDI file is reached under the same rule for links as the cue sheet: another user's link
// in a folder others may write to, sticky or not, is not followed to the user's own private
// file (where the sheet, written beside the chosen name as usual, would then show its notes to
// that user); nor is a second name they gave the file itself read there. The run stops with the
// read failure line naming the cause, and writes nothing. Whatever the machine's
// fs.protected_symlinks and fs.protected_hardlinks, whose defaults (0) would let both through.
TEST(MidiFileLink, AnotherUsersLinksInAFolderOthersMayWriteToLeadNowhere) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: links of another user (uid 12345)";
    }
    constexpr uid_t OTHER = 12345;
    const auto link_of = [](uid_t owner, const std::string& to, const std::string& at) {
        fs::create_symlink(to, at);
        if (lchown(at.c_str(), owner, owner) != 0) {
            throw std::runtime_error("cannot give " + at + " its owner");
        }
        return at;
    };
    const std::string ANOTHER_USERS =
        ", another user's symbolic link in a folder others may write to";
    const std::vector<MidiLinkCase> cases = {
        {"another_users_link_in_a_sticky_folder",
         [&](const std::string& base) {
             return link_of(OTHER, "../victim/private.mid", base + "/sticky/song.mid");
         },
         "not following {base}/sticky/song.mid" + ANOTHER_USERS},
        {"another_users_link_in_a_group_folder",
         [&](const std::string& base) {
             return link_of(OTHER, "../victim/private.mid", base + "/group/song.mid");
         },
         "not following {base}/group/song.mid" + ANOTHER_USERS},
        {"another_users_link_as_a_folder_on_the_way",
         [&](const std::string& base) {
             link_of(OTHER, "../victim", base + "/group/music");
             return base + "/group/music/private.mid";
         },
         "not following {base}/group/music" + ANOTHER_USERS},
        // The user's own link given a second name there: its owner says nothing of who put it.
        {"second_name_of_the_users_link_in_a_sticky_folder",
         [&](const std::string& base) {
             link_of(getuid(), "../victim/private.mid", base + "/theirs/own.mid");
             fs::create_hard_link(base + "/theirs/own.mid", base + "/sticky/song.mid");
             return base + "/sticky/song.mid";
         },
         "not following {base}/sticky/song.mid, a symbolic link with other names in a folder "
         "others may write to"},
        {"second_name_of_the_users_file_in_a_sticky_folder",
         [&](const std::string& base) {
             fs::create_hard_link(base + "/victim/private.mid", base + "/sticky/song.mid");
             return base + "/sticky/song.mid";
         },
         "a file with other names, in a folder another user may write to"},
        {"own_link_in_a_sticky_folder",
         [&](const std::string& base) {
             return link_of(getuid(), "../victim/private.mid", base + "/sticky/song.mid");
         },
         ""},
        {"another_users_link_in_their_own_folder",
         [&](const std::string& base) {
             return link_of(OTHER, "../victim/private.mid", base + "/theirs/song.mid");
         },
         ""},
    };
    for (const auto& [test, settings] : each_case_at_each_link_setting(cases)) {
        SCOPED_TRACE(test.name + std::string(", ") + describe(settings));
        const KernelLinkSettings set(settings);
        const std::string base = make_temp_folder();
        for (const auto& [name, mode] : std::map<std::string, mode_t>{
                 {"sticky", 01777}, {"group", 02775}, {"theirs", 0755}, {"victim", 0700}}) {
            ASSERT_TRUE(fs::create_directory(base + "/" + name));
            ASSERT_EQ(chmod((base + "/" + name).c_str(), mode), 0);
        }
        ASSERT_EQ(chown((base + "/group").c_str(), 0, OTHER), 0);
        ASSERT_EQ(chown((base + "/theirs").c_str(), OTHER, OTHER), 0);
        write_file(base + "/victim/private.mid", midi_file(480, {{{0, note_on(60)}}}));
        const std::string path = test.lay_out(base);
        const std::string cues = make_temp_folder();

        const GuardedRun run = run_guarded({path, cues, {cues, cues + "/settings.json"}});

        ASSERT_TRUE(run.finished) << run.details;
        const std::string sheet = cues + "/" + cue_sheet_name(path);
        if (!test.refusal.empty()) {
            std::string refusal = test.refusal;
            if (const std::size_t at = refusal.find("{base}"); at != std::string::npos) {
                refusal.replace(at, 6, base);
            }
            EXPECT_EQ(run.outcome.line, READ_FAILED + "cannot read " + path + ": " + refusal);
            EXPECT_EQ(run.outcome.status, 1);
            EXPECT_FALSE(fs::exists(sheet));
        } else {
            EXPECT_EQ(run.outcome.line, EXPORTED + sheet);
            EXPECT_EQ(run.outcome.status, 0);
        }
    }
}

#endif

}  // namespace
}  // namespace cuewright
