// The cue sheet: row names and colours, the frame timecode, and the file's content, name and
// place. What a failed write leaves behind is in faults_cue_sheet_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert/cue_sheet.hpp"
#include "convert/note_timeline.hpp"
#include "files/posix_file.hpp"
#include "tests/midi_fixtures.hpp"
#include "tests/test_support.hpp"

namespace cuewright {
namespace {
using namespace fixtures;

__extension__ typedef unsigned __int128 uint128;

// --- A model of the timecode, in exact arithmetic ---------------------------------------------

// "HH:MM:SS:FF" of whole seconds and frames, frames of a whole second carried on up.
std::string timecode_text(std::uint64_t whole, unsigned frames, int fps) {
    if (frames == static_cast<unsigned>(fps)) {
        frames = 0;
        ++whole;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu:%02u",
                  static_cast<unsigned long long>(whole / 3600),
                  static_cast<unsigned long long>(whole % 3600 / 60),
                  static_cast<unsigned long long>(whole % 60), frames);
    return text;
}

int bit_length(uint128 value) {
    int length = 0;
    for (; value != 0; value >>= 1) {
        ++length;
    }
    return length;
}

// What the timecode of a time may be: the frames are the exact fraction of the double below its
// whole seconds, times fps, rounded to the nearest whole frame, ties to even. When that exact
// product lies off a half frame by no more than half a unit in the last place of a double
// there, the program's floating-point product is that half frame, and which neighbour it gives
// is the double's rounding, not the model's: either is allowed here (or_else), and the tests
// of KnownTimes say which one it is.
struct ModelTimecode {
    std::string timecode;
    std::string or_else;  // empty but near a half frame
};

ModelTimecode model_timecode(double seconds, int fps) {
    if (seconds < 0x1p-12) {
        return {"00:00:00:00", ""};  // under a quarter of a frame at up to 999 frames per second
    }
    int exponent = 0;
    const double fraction = std::frexp(seconds, &exponent);
    const uint128 mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    exponent -= 53;  // seconds = mantissa * 2^exponent, exponent from -65 to 11
    const int below_bits = exponent < 0 ? -exponent : 0;
    const uint128 whole = exponent < 0 ? mantissa >> below_bits : mantissa << exponent;
    const uint128 below = exponent < 0 ? mantissa - (whole << below_bits) : 0;
    // The product is product / 2^below_bits; frames is its whole part, and it lies off the half
    // frame above that by off_half / 2^(below_bits + 1).
    const uint128 product = below * static_cast<unsigned>(fps);
    const uint128 one = uint128{1} << below_bits;
    auto frames = static_cast<unsigned>(product / one);
    const uint128 twice_rest = 2 * (product - frames * one);
    const bool above_half = twice_rest > one || (twice_rest == one && frames % 2 == 1);
    const auto w = static_cast<std::uint64_t>(whole);
    ModelTimecode model{timecode_text(w, frames + (above_half ? 1 : 0), fps), ""};
    // A double at the half frame (2 frames + 1) / 2 has a unit in the last place of
    // 2^(bit_length(2 frames + 1) - 54).
    const uint128 off_half = twice_rest > one ? twice_rest - one : one - twice_rest;
    const int half_unit_shift = below_bits + bit_length(2 * frames + 1) - 54;
    if (off_half != 0 && half_unit_shift >= 0 && off_half <= (uint128{1} << half_unit_shift)) {
        model.or_else = timecode_text(w, frames + (above_half ? 0 : 1), fps);
    }
    return model;
}

testing::AssertionResult matches_model(double seconds, int fps, const std::string& timecode) {
    const ModelTimecode model = model_timecode(seconds, fps);
    if (timecode == model.timecode || (!model.or_else.empty() && timecode == model.or_else)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << std::hexfloat << seconds << " s at " << fps << " fps gives " << timecode << ", not "
           << model.timecode << (model.or_else.empty() ? "" : " or " + model.or_else);
}

// --- The example sheet and the whole file -----------------------------------------------------

class CueSheetFolder : public testing::Test {
protected:
    void SetUp() override { folder = make_temp_folder(); }
    void TearDown() override { remove_folder(folder); }
    std::string folder;
};

TEST(ExampleSheet, GivesTheExactFileWhereverItComesFromAndGoes) {
    struct Case {
        const char* name;
        bool from_midi_file;  // else from the timeline
        const char* folder_end;
        bool older_sheet;  // a longer one of the same name there already: no tail may remain
    };
    const std::vector<Case> cases = {
        {"from the timeline", false, "", false},
        {"from the MIDI file", true, "", false},
        {"into a folder given with a trailing slash", false, "/", false},
        {"over an older, longer cue sheet", false, "", true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string music = make_temp_folder();
        const std::string out = make_temp_folder();
        const std::string midi_path = music + "/song.mid";
        write_file(midi_path, example_midi());
        if (test.older_sheet) {
            write_file(out + "/song_timecode.csv", Bytes(5000, 'x'));
        }
        const std::vector<NoteEvent> notes =
            test.from_midi_file ? read_note_events(midi_path) : EXAMPLE_NOTES;
        const std::string path =
            write_cue_sheet(build_cue_rows(notes), midi_path, out + test.folder_end);
        EXPECT_EQ(path, out + "/song_timecode.csv");
        EXPECT_EQ(read_file(out + "/song_timecode.csv"), EXAMPLE_SHEET);
        EXPECT_EQ(folder_entries(out), std::vector<std::string>{"song_timecode.csv"});
        EXPECT_EQ(folder_entries(music), std::vector<std::string>{"song.mid"});
    }
}

// The cue sheet of a timeline, built here line by line from the notes: for each line the text
// it must be, or the two it may be (a time near a half frame, see model_timecode).
std::vector<std::vector<std::string>> lines_built_from(const std::vector<NoteEvent>& events) {
    int lowest_note = 128;
    for (const NoteEvent& event : events) {
        lowest_note = std::min(lowest_note, event.note);
    }
    int lowest_hit_note = 128;
    for (const NoteEvent& event : events) {
        if (event.note > lowest_note) {
            lowest_hit_note = std::min(lowest_hit_note, event.note);
        }
    }
    std::vector<std::vector<std::string>> lines = {{"#,Name,Start,Color"}};
    for (std::size_t i = 0; i < events.size(); ++i) {
        const bool lighting = events[i].note == lowest_note;
        const std::string head =
            std::to_string(i + 1) + "," +
            (lighting ? "Lighting"
                      : "Hit " + std::to_string(events[i].note - lowest_hit_note + 1)) +
            ",";
        const std::string tail = lighting ? ",40FF80" : ",FFFF59";
        const ModelTimecode model = model_timecode(events[i].seconds, 30);
        lines.push_back({head + model.timecode + tail});
        if (!model.or_else.empty()) {
            lines.back().push_back(head + model.or_else + tail);
        }
    }
    return lines;
}

TEST_F(CueSheetFolder, LargeTimelineGivesTheFileBuiltLineByLine) {
    // Many times the writer's buffer, with hours of two, three and many digits at the end.
    std::mt19937_64 random(5);
    std::vector<NoteEvent> events;
    double seconds = 0;
    for (int i = 0; i < 150000; ++i) {
        seconds += static_cast<double>(random() % 1000) / 997.0;
        if (i == 140000 || i == 149000) {
            seconds *= 1e4;
        }
        events.push_back({static_cast<int>(30 + random() % 60), seconds});
    }
    const std::string text =
        read_file(write_cue_sheet(build_cue_rows(events), "/m/long.mid", folder));
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    const std::vector<std::vector<std::string>> expected = lines_built_from(events);
    std::istringstream lines(text);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_LT(count, expected.size()) << "more lines than rows";
        const std::vector<std::string>& allowed = expected[count];
        ASSERT_NE(std::find(allowed.begin(), allowed.end(), line), allowed.end())
            << "line " << count + 1 << ": " << line << ", not " << allowed[0];
    }
    EXPECT_EQ(count, expected.size());
}

// A row's three texts, and the line the writer makes of it, for rows that build_cue_rows never
// makes but other code may: every label and colour, the longest timecodes, and lines long
// enough to meet the end of the writer's buffer anywhere.
TEST(CueRowText, EachColumnComesFromTheRowsFields) {
    struct Case {
        CueRow row;
        const char* label;
        const char* color;
        const char* timecode;
    };
    const std::vector<Case> cases = {
        {{0, 1, 0, 0}, "Lighting", "40FF80", "00:00:00:00"},
        {{59, 2, 29, 1}, "Hit 1", "FFFF59", "00:00:59:29"},
        {{3600 * 25 + 61, 3, 15, 9}, "Hit 9", "FFFF59", "25:01:01:15"},
        {{3600 * 100, 4, 7, 10}, "Hit 10", "FFFF59", "100:00:00:07"},
        {{0, 5, 999, 127}, "Hit 127", "FFFF59", "00:00:00:999"},
        {{~std::uint64_t{0}, 6, 65535, 255}, "Hit 255", "FFFF59", "5124095576030431:00:15:65535"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.timecode);
        EXPECT_EQ(cue_label(test.row), test.label);
        EXPECT_EQ(cue_color(test.row), test.color);
        EXPECT_EQ(cue_timecode(test.row), test.timecode);
    }
}

TEST_F(CueSheetFolder, RowsOfAnyShapeAreWrittenAsTheyRead) {
    std::mt19937_64 random(23);
    std::vector<CueRow> rows;
    std::string expected = "#,Name,Start,Color\n";
    for (int i = 0; i < 40000; ++i) {
        CueRow row{};
        row.number = i % 3 == 0 ? std::numeric_limits<int>::max() - i : 1 + i;
        row.hit_index = static_cast<std::uint8_t>(random() % 256);
        row.seconds = i % 2 == 0 ? ~std::uint64_t{0} - random() % 100000 : random();
        row.frames = static_cast<std::uint16_t>(
            i % 5 == 0 ? static_cast<std::uint64_t>(65535 - i % 7) : random() % 30);
        rows.push_back(row);
        char line[128];
        std::snprintf(
            line, sizeof line, "%d,%s,%02llu:%02llu:%02llu:%02u,%s\n", row.number,
            row.hit_index == 0 ? "Lighting" : ("Hit " + std::to_string(row.hit_index)).c_str(),
            static_cast<unsigned long long>(row.seconds / 3600),
            static_cast<unsigned long long>(row.seconds / 60 % 60),
            static_cast<unsigned long long>(row.seconds % 60), unsigned{row.frames},
            row.hit_index == 0 ? "40FF80" : "FFFF59");
        expected += line;
    }
    const std::string path = write_cue_sheet(rows, "/m/any.mid", folder);
    EXPECT_TRUE(read_file(path) == expected) << "the cue sheet differs from its rows' texts";
}

// --- The rows ---------------------------------------------------------------------------------

TEST(BuildCueRows, NamesAndColoursFollowTheNoteNumbers) {
    struct Case {
        const char* name;
        std::vector<int> notes;
        std::vector<std::string> labels;
    };
    const std::vector<Case> cases = {
        {"one note number gives only Lighting rows",
         {50, 50, 50},
         {"Lighting", "Lighting", "Lighting"}},
        {"a single note", {0}, {"Lighting"}},
        {"hit index is the semitone distance from the lowest hit note",
         {36, 38, 40, 45},
         {"Lighting", "Hit 1", "Hit 3", "Hit 8"}},
        {"the lowest note is found wherever it stands",
         {45, 40, 38, 36, 38},
         {"Hit 8", "Hit 3", "Hit 1", "Lighting", "Hit 1"}},
        {"neighbouring notes", {61, 60}, {"Hit 1", "Lighting"}},
        {"the full note range", {0, 1, 127}, {"Lighting", "Hit 1", "Hit 127"}},
        {"a lone hit at the top", {127, 0}, {"Hit 1", "Lighting"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<NoteEvent> events;
        for (std::size_t i = 0; i < test.notes.size(); ++i) {
            events.push_back({test.notes[i], 0.5 * static_cast<double>(i)});
        }
        const std::vector<CueRow> rows = build_cue_rows(events);
        ASSERT_EQ(rows.size(), test.labels.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rows[i].number, static_cast<int>(i + 1));
            EXPECT_EQ(cue_label(rows[i]), test.labels[i]);
            EXPECT_EQ(cue_color(rows[i]), test.labels[i] == "Lighting" ? "40FF80" : "FFFF59");
            EXPECT_EQ(rows[i].seconds, i / 2);  // at 0.5 s steps
            EXPECT_EQ(rows[i].frames, i % 2 == 0 ? 0 : 15);
        }
    }
}

// A key number outside 0 to 127 has no name: it is refused, wherever it stands, not folded
// onto another note.
TEST(BuildCueRows, RefusesKeyNumbersOutsideTheNoteRange) {
    for (const int note : {128, 129, -1, 255, 256, std::numeric_limits<int>::min()}) {
        SCOPED_TRACE(note);
        EXPECT_THROW(build_cue_rows({{note, 0.0}}), std::invalid_argument);
        EXPECT_THROW(build_cue_rows({{60, 0.0}, {61, 0.5}, {note, 1.0}}), std::invalid_argument);
    }
}

TEST(BuildCueRows, StartIsTheWholeSecondsAndTheFramesAfterThem) {
    struct Case {
        double seconds;
        std::uint64_t whole;
        std::uint16_t frames;
    };
    const std::vector<Case> cases = {
        {0.25, 0, 8},
        {0.75, 0, 22},
        {59.99, 60, 0},
        {3599.99, 3600, 0},
        {1e6 + 0.5, 1000000, 15},
        {std::nextafter(18446744073709551616.0, 0.0), 18446744073709549568u, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << test.seconds);
        const std::vector<CueRow> rows = build_cue_rows({{60, test.seconds}});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].seconds, test.whole);
        EXPECT_EQ(rows[0].frames, test.frames);
    }
}

// --- The timecode -----------------------------------------------------------------------------

TEST(SecondsToTimecode, KnownTimes) {
    ASSERT_EQ(FPS, 30);
    struct Case {
        double seconds;
        int fps;
        const char* timecode;
    };
    const std::vector<Case> cases = {
        {0.0, 30, "00:00:00:00"},
        {0.25, 30, "00:00:00:08"},        // 7.5 frames: ties to even, up
        {0.75, 30, "00:00:00:22"},        // 22.5 frames: ties to even, down
        {2.75, 30, "00:00:02:22"},        //
        {1.25, 30, "00:00:01:08"},        //
        {1.0 / 30.0, 30, "00:00:00:01"},  //
        {0.016, 30, "00:00:00:00"},       // 0.48 frames
        {0.017, 30, "00:00:00:01"},       // 0.51 frames
        {59.5, 30, "00:00:59:15"},        //
        {59.99, 30, "00:01:00:00"},       // frames round to 30 and carry into the minutes
        {119.99, 30, "00:02:00:00"},      //
        {3599.99, 30, "01:00:00:00"},     // ... and through the minutes into the hours
        {7199.99, 30, "02:00:00:00"},     //
        {3600.0, 30, "01:00:00:00"},      //
        {3661.5, 30, "01:01:01:15"},      //
        {86399.99, 30, "24:00:00:00"},    // hours do not wrap at 24
        {25 * 3600.0 + 61.5, 30, "25:01:01:15"},
        {99 * 3600.0 + 3599.99, 30, "100:00:00:00"},  // a third digit from 100 hours on
        {1000 * 3600.0 + 61.5, 30, "1000:01:01:15"},
        {std::nextafter(3600.0, 0.0), 30, "01:00:00:00"},  // the largest double below an hour
        {0.5, 25, "00:00:00:12"},                          // 12.5 frames: ties to even
        {1.5, 24, "00:00:01:12"},
        {0.5, 1, "00:00:00:00"},       // half a frame at the lowest rate: ties to even
        {0.75, 1, "00:00:01:00"},      // ... and a carry from it
        {1.5, 999, "00:00:01:500"},    // 499.5 frames: ties to even; frames of three digits
        {0.9995, 999, "00:00:01:00"},  // 998.5005 frames carry at the highest rate
        // Times a MIDI file gives (480 ticks a beat at the default tempo) whose frames the
        // rounding of a double decides: the time's double lies just off a half frame, and the
        // product of its fraction with 30 rounds to exactly that half frame, which ties to even.
        // Exact arithmetic on the double would give the other neighbour (17, 13 and 5 frames).
        {528 / 960.0, 30, "00:00:00:16"},  // tick 528: 0.55 s, just above 16.5 frames
        {400 / 960.0, 30, "00:00:00:12"},  // tick 400: just above 12.5 frames
        {176 / 960.0, 30, "00:00:00:06"},  // tick 176: just below 5.5 frames
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << test.seconds << " s at " << test.fps << " fps");
        EXPECT_EQ(seconds_to_timecode(test.seconds, test.fps), test.timecode);
    }
}

TEST(SecondsToTimecode, WholeHoursAndMinutesAreExactNearEveryBoundary) {
    std::vector<double> times;
    const std::vector<double> hour_counts = {
        1,    2,     23,      24,        99,           100,           101,    999,
        4096, 65535, 1 << 20, 123456789, 2147483648.0, 68719476736.0, 2.5e12, 2501999792983.0,
        1e13, 1e14,  1e15,    2.0e15,    4.5e15};
    for (double hours : hour_counts) {
        for (double minutes : {0.0, 1.0, 59.0}) {
            const double boundary = hours * 3600 + minutes * 60;
            times.push_back(boundary);
            times.push_back(std::nextafter(boundary, 0.0));
            times.push_back(std::nextafter(boundary, 1e300));
        }
    }
    // Within one hour, every minute boundary and its neighbours.
    for (int minute = 1; minute <= 60; ++minute) {
        times.push_back(std::nextafter(60.0 * minute, 0.0));
        times.push_back(std::nextafter(60.0 * minute, 1e300));
    }
    // Whole numbers of seconds beyond 2^53 and the largest time accepted.
    times.push_back(9007199254740992.0);
    times.push_back(9007199254740994.0 * 1024);
    times.push_back(std::nextafter(18446744073709551616.0, 0.0));
    for (double seconds : times) {
        EXPECT_TRUE(matches_model(seconds, 30, seconds_to_timecode(seconds, 30)));
    }
}

// The time and its three floating-point neighbours on either side.
void add_with_neighbours(std::vector<double>& times, double seconds) {
    double below = seconds;
    double above = seconds;
    times.push_back(seconds);
    for (int step = 0; step < 3; ++step) {
        below = std::nextafter(below, 0.0);
        above = std::nextafter(above, std::numeric_limits<double>::infinity());
        times.push_back(below);
        times.push_back(above);
    }
}

TEST(SecondsToTimecode, FramesAreExactNearEveryFrameEdgeAndAtRandom) {
    // Around every frame and half frame (where the rounding turns) of two minutes, at the start
    // and hours into a show, and far out.
    std::vector<double> times;
    for (const double start : {0.0, 36000.0, 1073741824.0, 3.6e9}) {
        for (int frame = 0; frame < 30 * 120; ++frame) {
            add_with_neighbours(times, start + frame / 30.0);
            add_with_neighbours(times, start + (frame + 0.5) / 30.0);
        }
    }
    // Exact ties: every odd half frame of the first seconds.
    for (int half = 1; half < 2 * 30 * 4; half += 2) {
        times.push_back(half / 60.0);
    }
    // Show times of up to a day with any fraction, then any bit pattern of a finite double
    // below 2^64, which covers every binary order of magnitude.
    std::mt19937_64 random(11);
    for (int i = 0; i < 200000; ++i) {
        times.push_back(static_cast<double>(random() % 86400000000ull) / 1e6 +
                        static_cast<double>(random() % 1000) / 1e9);
        times.push_back(std::bit_cast<double>(random() % 0x43F0000000000000));
    }
    for (const double seconds : times) {
        ASSERT_TRUE(matches_model(seconds, FPS, seconds_to_timecode(seconds, FPS)));
    }
    for (const int fps : {1, 24, 25, 29, 60, 120, 999}) {
        for (int i = 0; i < 20000; ++i) {
            const double seconds = static_cast<double>(random() % 360000000) / 1000.0 +
                                   std::ldexp(static_cast<double>(random() % 1024), -20);
            ASSERT_TRUE(matches_model(seconds, fps, seconds_to_timecode(seconds, fps)));
        }
    }
}

TEST(SecondsToTimecode, RefusesTimesAndRatesWithNoTimecode) {
    struct Case {
        double seconds;
        int fps;
    };
    const std::vector<Case> cases = {
        {-1.0, 30},
        {-0.0 - 1e-300, 30},
        {std::numeric_limits<double>::quiet_NaN(), 30},
        {std::numeric_limits<double>::infinity(), 30},
        {18446744073709551616.0, 30},
        {1.0, 0},
        {1.0, 1000},
        {1.0, -30},
        {1.0, std::numeric_limits<int>::min()},
        {1.0, std::numeric_limits<int>::max()},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << test.seconds << " s at " << test.fps << " fps");
        EXPECT_THROW(seconds_to_timecode(test.seconds, test.fps), std::invalid_argument);
    }
}

// --- The file's name and place ----------------------------------------------------------------

TEST(CueSheetName, BaseNameLessItsExtensionThenSuffix) {
    struct Case {
        const char* file_path;
        const char* name;
    };
    const std::vector<Case> cases = {
        {"song.mid", "song_timecode.csv"},
        {"take.1.mid", "take.1_timecode.csv"},
        {"song", "song_timecode.csv"},
        {".mid", ".mid_timecode.csv"},
        {"x.", "x_timecode.csv"},
        {"Song.MID", "Song_timecode.csv"},
        {"..mid", "..mid_timecode.csv"},
        {"...", "..._timecode.csv"},
        {"..x.mid", "..x_timecode.csv"},
        {".hidden.mid", ".hidden_timecode.csv"},
        {"a..b", "a._timecode.csv"},
        {"song.tar.gz", "song.tar_timecode.csv"},
        {"/Users/me/Music/song.mid", "song_timecode.csv"},
        {"/Users/me/My.Songs/song", "song_timecode.csv"},
        {"/Users/me/My.Songs/.mid", ".mid_timecode.csv"},
        {"/Users/me/caf\xC3\xA9 set.mid", "caf\xC3\xA9 set_timecode.csv"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.file_path);
        EXPECT_EQ(cue_sheet_name(test.file_path), test.name);
    }
}

TEST(JoinPath, OneSlashBetweenFolderAndName) {
    EXPECT_EQ(join_path("/Users/me/Cues", "a.csv"), "/Users/me/Cues/a.csv");
    EXPECT_EQ(join_path("/Users/me/Cues/", "a.csv"), "/Users/me/Cues/a.csv");
    EXPECT_EQ(join_path("/", "a.csv"), "/a.csv");
}

}  // namespace
}  // namespace cuewright
