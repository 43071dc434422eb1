// The cue sheet: row names and colours, the frame timecode, the file's name and place, and
// what a failed write leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert/cue_sheet.hpp"
#include "convert/note_timeline.hpp"
#include "convert/posix_file.hpp"
#include "tests/midi_fixtures.hpp"
#include "tests/test_support.hpp"

namespace cuewright {
namespace {
using namespace fixtures;

__extension__ typedef unsigned __int128 uint128;

class CueSheetFolder : public testing::Test {
protected:
    void SetUp() override { folder = make_temp_folder(); }
    void TearDown() override { remove_folder(folder); }
    std::string folder;
};

TEST_F(CueSheetFolder, ExampleTimelineGivesTheExactFile) {
    const std::string path =
        write_cue_sheet(build_cue_rows(EXAMPLE_NOTES), "/Users/me/Music/song.mid", folder);
    EXPECT_EQ(path, folder + "/song_timecode.csv");
    EXPECT_EQ(read_file(path), EXAMPLE_SHEET);
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"song_timecode.csv"});
}

TEST_F(CueSheetFolder, ExampleMidiFileGivesTheExactFile) {
    const Bytes midi = example_midi();
    const std::string midi_path = folder + "/song.mid";
    write_file(midi_path, midi);
    const std::string out = folder + "/cues";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    const std::string path =
        write_cue_sheet(build_cue_rows(read_note_events(midi_path)), midi_path, out);
    EXPECT_EQ(read_file(path), EXAMPLE_SHEET);
}

std::string exact_timecode(double seconds, int fps, bool* product_rounding_counts = nullptr);

// The cue sheet of a timeline, built here line by line from the notes.
std::string sheet_built_line_by_line(const std::vector<NoteEvent>& events) {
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
    std::string text = "#,Name,Start,Color\n";
    for (std::size_t i = 0; i < events.size(); ++i) {
        const bool lighting = events[i].note == lowest_note;
        text += std::to_string(i + 1) + "," +
                (lighting ? "Lighting"
                          : "Hit " + std::to_string(events[i].note - lowest_hit_note + 1)) +
                "," + exact_timecode(events[i].seconds, 30) + "," +
                (lighting ? "40FF80" : "FFFF59") + "\n";
    }
    return text;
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
    const std::string path = write_cue_sheet(build_cue_rows(events), "/m/long.mid", folder);
    EXPECT_TRUE(read_file(path) == sheet_built_line_by_line(events)) << "the cue sheets differ";
}

TEST_F(CueSheetFolder, RowsOfAnyShapeAreWrittenAsTheyRead) {
    // Rows that build_cue_rows never makes but other code may: every label and colour, the
    // longest timecodes, and lines long enough to meet the end of the writer's buffer anywhere.
    std::mt19937_64 random(23);
    std::vector<CueRow> rows;
    std::string expected = "#,Name,Start,Color\n";
    for (int i = 0; i < 40000; ++i) {
        CueRow row{};
        row.number = i % 3 == 0 ? std::numeric_limits<int>::max() - i : 1 + i;
        row.label = CueLabel{static_cast<unsigned char>(random() % 256)};
        row.color = CueColor{static_cast<unsigned char>(random() % 3)};
        const std::uint64_t seconds = i % 2 == 0 ? ~std::uint64_t{0} - random() % 100000 : random();
        std::memcpy(row.timecode.seconds, &seconds, sizeof seconds);
        row.timecode.frames = static_cast<std::uint16_t>(
            i % 5 == 0 ? 65535 - i % 7 : static_cast<int>(random() % 30));
        rows.push_back(row);
        expected += std::to_string(row.number) + "," + std::string(std::string_view(row.label)) +
                    "," + std::string(row.timecode) + "," +
                    std::string(std::string_view(row.color)) + "\n";
    }
    const std::string path = write_cue_sheet(rows, "/m/any.mid", folder);
    EXPECT_TRUE(read_file(path) == expected) << "the cue sheet differs from its rows' texts";

    CueRow longest{};
    const std::uint64_t most = ~std::uint64_t{0};
    std::memcpy(longest.timecode.seconds, &most, sizeof most);
    longest.timecode.frames = 65535;
    EXPECT_EQ(std::string(longest.timecode), "5124095576030431:00:15:65535");
    EXPECT_EQ(CueLabel{0}, "Lighting");
    EXPECT_EQ(CueLabel{1}, "Hit 1");
    EXPECT_EQ(CueLabel{255}, "Hit 255");
    EXPECT_EQ(CueColor{0}, "40FF80");
    EXPECT_EQ(CueColor{1}, "FFFF59");
}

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
            EXPECT_EQ(std::string(rows[i].label), test.labels[i]);
            EXPECT_EQ(std::string(rows[i].color),
                      test.labels[i] == "Lighting" ? "40FF80" : "FFFF59");
            EXPECT_EQ(std::string(rows[i].timecode), seconds_to_timecode(events[i].seconds, 30));
        }
    }
}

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
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << test.seconds << " s at " << test.fps << " fps");
        EXPECT_EQ(seconds_to_timecode(test.seconds, test.fps), test.timecode);
    }
}

int bit_length(uint128 value) {
    int length = 0;
    for (; value != 0; value >>= 1) {
        ++length;
    }
    return length;
}

// value / 2^shift rounded to a whole number, ties to even.
uint128 round_half_even(uint128 value, int shift) {
    if (shift == 0) {
        return value;
    }
    const uint128 whole = value >> shift;
    const uint128 rest = value - (whole << shift);
    const uint128 half = uint128{1} << (shift - 1);
    return whole + ((rest > half || (rest == half && whole % 2 == 1)) ? 1 : 0);
}

// The timecode worked out in exact integer arithmetic from the double's binary value. The
// frames are what the program takes them to be: the time below the whole seconds times fps, a
// product rounded once to a double, then rounded to the nearest whole number, ties to even.
// Sets *product_rounding_counts when that one rounding changes the frames.
std::string exact_timecode(double seconds, int fps, bool* product_rounding_counts) {
    if (seconds < 0x1p-12) {
        return "00:00:00:00";  // under a quarter of a frame at up to 999 frames per second
    }
    int exponent = 0;
    const double fraction = std::frexp(seconds, &exponent);
    const uint128 mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    exponent -= 53;  // seconds = mantissa * 2^exponent, exponent from -65 to 11
    const int below_bits = exponent < 0 ? -exponent : 0;
    const uint128 whole = exponent < 0 ? mantissa >> below_bits : mantissa << exponent;
    const uint128 below = exponent < 0 ? mantissa - (whole << below_bits) : 0;
    const uint128 product = below * static_cast<unsigned>(fps);
    const int cut = std::max(bit_length(product) - 53, 0);
    const uint128 rounded_product = round_half_even(product, cut) << cut;
    auto frames = static_cast<unsigned>(round_half_even(rounded_product, below_bits));
    if (product_rounding_counts != nullptr &&
        frames != static_cast<unsigned>(round_half_even(product, below_bits))) {
        *product_rounding_counts = true;
    }
    auto hours = static_cast<std::uint64_t>(whole / 3600);
    auto minutes = static_cast<unsigned>(whole % 3600 / 60);
    auto secs = static_cast<unsigned>(whole % 60);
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
    char text[48];
    std::snprintf(text, sizeof text, "%02llu:%02u:%02u:%02u",
                  static_cast<unsigned long long>(hours), minutes, secs, frames);
    return text;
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
        SCOPED_TRACE(testing::Message() << std::hexfloat << seconds);
        EXPECT_EQ(seconds_to_timecode(seconds, 30), exact_timecode(seconds, 30));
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
    bool product_rounding_counts = false;
    for (const double seconds : times) {
        ASSERT_EQ(seconds_to_timecode(seconds, FPS),
                  exact_timecode(seconds, FPS, &product_rounding_counts))
            << std::hexfloat << seconds;
    }
    for (const int fps : {1, 24, 25, 29, 60, 120, 999}) {
        for (int i = 0; i < 20000; ++i) {
            const double seconds = static_cast<double>(random() % 360000000) / 1000.0 +
                                   std::ldexp(static_cast<double>(random() % 1024), -20);
            ASSERT_EQ(seconds_to_timecode(seconds, fps), exact_timecode(seconds, fps))
                << std::hexfloat << seconds << " at " << fps;
        }
    }
    // The cases must include times whose frames only that one rounding of the product decides.
    EXPECT_TRUE(product_rounding_counts);
}

TEST(SecondsToTimecode, RefusesTimesWithNoTimecode) {
    for (double seconds : {-1.0, -0.0 - 1e-300, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(), 18446744073709551616.0}) {
        SCOPED_TRACE(seconds);
        EXPECT_THROW(seconds_to_timecode(seconds, 30), std::invalid_argument);
    }
}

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

TEST_F(CueSheetFolder, FolderWithTrailingSlashGivesOneSlash) {
    const std::string path =
        write_cue_sheet(build_cue_rows(EXAMPLE_NOTES), "song.mid", folder + "/");
    EXPECT_EQ(path, folder + "/song_timecode.csv");
    EXPECT_EQ(read_file(folder + "/song_timecode.csv"), EXAMPLE_SHEET);
}

TEST_F(CueSheetFolder, ReplacesAnExistingCueSheet) {
    const std::string target = folder + "/song_timecode.csv";
    write_file(target, Bytes(5000, 'x'));  // longer than the new content: no tail may remain
    const std::string path = write_cue_sheet(build_cue_rows(EXAMPLE_NOTES), "/m/song.mid", folder);
    EXPECT_EQ(path, target);
    EXPECT_EQ(read_file(target), EXAMPLE_SHEET);
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"song_timecode.csv"});
}

// Many rows, so the content is larger than one write.
std::vector<CueRow> many_rows() {
    std::vector<NoteEvent> events;
    for (int i = 0; i < 70000; ++i) {
        events.push_back({36 + i % 12, 0.1 * i});
    }
    return build_cue_rows(events);
}

const std::string OLD_SHEET = "#,Name,Start,Color\n1,Lighting,00:00:00:00,40FF80\n";

struct WriteOutcome {
    bool threw;
    std::string message;
};

WriteOutcome try_write(const std::vector<CueRow>& rows, const std::string& output_folder) {
    try {
        write_cue_sheet(rows, "/m/song.mid", output_folder);
    } catch (const std::runtime_error& error) {
        return {true, error.what()};
    }
    return {false, ""};
}

TEST_F(CueSheetFolder, FailedWritesThrowAndLeaveTheFolderAsItWas) {
    const std::vector<CueRow> rows = build_cue_rows(EXAMPLE_NOTES);
    write_file(folder + "/plain-file", {'k', 'e', 'e', 'p'});
    ASSERT_EQ(mkdir((folder + "/taken").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder + "/taken/song_timecode.csv").c_str(), 0755), 0);
    write_file(folder + "/taken/song_timecode.csv/inside", {'i'});
    struct Case {
        const char* name;
        std::string output_folder;
        const char* cause;
    };
    const std::vector<Case> cases = {
        {"folder missing", folder + "/gone", "No such file or directory"},
        {"a file where the folder should be", folder + "/plain-file", "Not a directory"},
        {"a folder where the cue sheet should be", folder + "/taken", ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::vector<std::string> before = folder_entries(folder);
        const std::vector<std::string> before_inside = folder_entries(test.output_folder);
        const WriteOutcome outcome = try_write(rows, test.output_folder);
        EXPECT_TRUE(outcome.threw);
        EXPECT_NE(outcome.message.find(test.output_folder + "/song_timecode.csv"),
                  std::string::npos)
            << outcome.message;
        EXPECT_NE(outcome.message.find(test.cause), std::string::npos) << outcome.message;
        EXPECT_EQ(folder_entries(folder), before);
        EXPECT_EQ(folder_entries(test.output_folder), before_inside);
    }
    EXPECT_EQ(read_file(folder + "/plain-file"), "keep");
    EXPECT_EQ(folder_entries(folder + "/taken/song_timecode.csv"),
              std::vector<std::string>{"inside"});
}

TEST_F(CueSheetFolder, FullDiskLeavesNoPartFileAndTheOldCueSheetUntouched) {
    const std::vector<CueRow> rows = many_rows();
    const std::string target = folder + "/song_timecode.csv";
    // No byte, part of the first write, and part of a later write.
    for (rlim_t limit : {rlim_t{0}, rlim_t{100}, rlim_t{1536 * 1024}}) {
        SCOPED_TRACE(limit);
        write_file(target, Bytes(OLD_SHEET.begin(), OLD_SHEET.end()));
        const ChildOutcome outcome = run_in_child(
            [&] {
                signal(SIGXFSZ, SIG_IGN);
                const rlimit size_limit{limit, limit};
                if (setrlimit(RLIMIT_FSIZE, &size_limit) != 0) {
                    return std::string("setrlimit failed");
                }
                const WriteOutcome write = try_write(rows, folder);
                return write.threw ? "threw: " + write.message : std::string("returned");
            },
            std::chrono::seconds{60});
        ASSERT_TRUE(outcome.finished) << describe(outcome);
        EXPECT_EQ(outcome.output.rfind("threw: ", 0), 0u) << outcome.output;
        EXPECT_NE(outcome.output.find("File too large"), std::string::npos) << outcome.output;
        EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"song_timecode.csv"});
        EXPECT_EQ(read_file(target), OLD_SHEET);
    }
}

}  // namespace
}  // namespace cuewright
