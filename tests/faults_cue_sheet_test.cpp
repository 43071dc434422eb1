// A cue sheet that cannot be written: the output folder missing or a file, the cue sheet's
// name taken by a folder, the disk full, memory running out, a name as long as the file
// system allows. Each failure must be a clear error (status 1 and one line for a run) that
// leaves the output folder exactly as it was: an older cue sheet keeps its bytes and no
// temporary file stays behind.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

constexpr const char* MIDI_NAME = "song.mid";
constexpr const char* SHEET_NAME = "song_timecode.csv";
const std::string OLDER_SHEET = "#,Name,Start,Color\n1,Lighting,00:00:00:00,40FF80\n";

// A timeline long enough that its cue sheet (1.2 MB) takes more than one of the writer's
// writes (1 MiB each): notes 36 to 47 over and over, a quarter of a second apart.
constexpr int MANY_NOTES = 40000;
const Bytes MANY_NOTES_FILE = [] {
    std::vector<TrackEvent> events;
    for (int i = 0; i < MANY_NOTES; ++i) {
        events.push_back({48, note_on(36 + i % 12)});  // 96 ticks a beat, 120 beats a minute
    }
    return midi_file(96, {events});
}();

std::vector<CueRow> many_rows() {
    return build_cue_rows(parse_note_events(MANY_NOTES_FILE.data(), MANY_NOTES_FILE.size()));
}

// Its cue sheet, line by line: row n at n / 4 seconds, which is 0, 7.5, 15 or 22.5 frames
// past the whole seconds (the halves to even); note 36 is Lighting, note 36 + k is Hit k.
std::string many_notes_sheet() {
    std::string sheet = "#,Name,Start,Color\n";
    const int frames[4] = {0, 8, 15, 22};
    for (int n = 1; n <= MANY_NOTES; ++n) {
        const int hit = (n - 1) % 12;
        const int seconds = n / 4;
        char line[64];
        std::snprintf(line, sizeof line, "%d,%s,%02d:%02d:%02d:%02d,%s\n", n,
                      hit == 0 ? "Lighting" : ("Hit " + std::to_string(hit)).c_str(),
                      seconds / 3600, seconds / 60 % 60, seconds % 60, frames[n % 4],
                      hit == 0 ? "40FF80" : "FFFF59");
        sheet += line;
    }
    return sheet;
}

// Whether text is that cue sheet, told by its first line that differs: a diff of two texts of
// 40000 lines, which EXPECT_EQ would print, takes gigabytes.
testing::AssertionResult is_many_notes_sheet(const std::string& text) {
    static const std::string expected = many_notes_sheet();
    if (text == expected) {
        return testing::AssertionSuccess();
    }
    const auto differs = std::mismatch(text.begin(), text.end(), expected.begin(), expected.end());
    const auto at = static_cast<std::size_t>(differs.first - text.begin());
    const std::size_t start = at == 0 ? 0 : text.rfind('\n', at - 1) + 1;
    const auto line = [&](const std::string& whole) {
        return whole.substr(start, whole.find('\n', start) - start);
    };
    return testing::AssertionFailure()
           << "line " << std::count(text.begin(), text.begin() + static_cast<long>(start), '\n') + 1
           << " reads \"" << line(text) << "\", not \"" << line(expected) << "\"";
}

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& param_info) {
    return param_info.param.name;
}

// Keeps writes beyond size bytes from happening, as a full disk would. SIGXFSZ is left at its
// default, which ends the process: the write must fail with EFBIG all the same.
void limit_file_size(rlim_t size) {
    const rlimit limit{size, size};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        throw std::runtime_error("cannot set RLIMIT_FSIZE");
    }
}

struct WriteFault {
    const char* name;
    // Lays out the trouble under base, which already holds out/ with an older cue sheet, and
    // returns the output folder to write into.
    std::function<std::string(const std::string& base)> make;
    const char* reason;                      // part of the message that tells the cause
    rlim_t file_size_limit = RLIM_INFINITY;  // bytes a file may take
};

void PrintTo(const WriteFault& param, std::ostream* out) {
    *out << param.name;
}

const std::vector<WriteFault>& write_faults() {
    static const std::vector<WriteFault> cases = {
        {"output_folder_missing", [](const std::string& base) { return base + "/missing"; },
         "No such file or directory"},
        {"file_in_place_of_folder",
         [](const std::string& base) {
             write_text(base + "/not-a-folder", "notes\n");
             return base + "/not-a-folder";
         },
         "Not a directory"},
        {"folder_under_a_file",
         [](const std::string& base) {
             write_text(base + "/not-a-folder", "notes\n");
             return base + "/not-a-folder/cues";
         },
         "Not a directory"},
        {"name_taken_by_a_folder",
         [](const std::string& base) {
             fs::create_directory(base + "/taken");
             fs::create_directory(base + "/taken/" + SHEET_NAME);
             write_text(base + "/taken/" + SHEET_NAME + "/keep.txt", "keep\n");
             return base + "/taken";
         },
         "Is a directory"},
        {"disk_full", [](const std::string& base) { return base + "/out"; }, "File too large",
         4096},
        {"disk_full_before_the_first_byte", [](const std::string& base) { return base + "/out"; },
         "File too large", 0},
        {"disk_full_at_the_first_byte", [](const std::string& base) { return base + "/out"; },
         "File too large", 1},
        {"disk_full_at_byte_100", [](const std::string& base) { return base + "/out"; },
         "File too large", 100},
        {"disk_full_in_a_later_write", [](const std::string& base) { return base + "/out"; },
         "File too large", 1100 * 1024},
        {"disk_full_with_a_hard_linked_sheet",
         [](const std::string& base) {
             fs::create_hard_link(base + "/out/" + SHEET_NAME, base + "/out/copy.csv");
             return base + "/out";
         },
         "File too large", 4096},
        {"name_links_in_a_loop",
         [](const std::string& base) {
             fs::create_directory(base + "/loop");
             fs::create_symlink("other.csv", base + "/loop/" + SHEET_NAME);
             fs::create_symlink(SHEET_NAME, base + "/loop/other.csv");
             return base + "/loop";
         },
         "Too many levels of symbolic links"},
        {"name_links_into_a_missing_folder",
         [](const std::string& base) {
             fs::create_directory(base + "/dangling");
             fs::create_symlink("../gone/" + std::string(SHEET_NAME),
                                base + "/dangling/" + SHEET_NAME);
             return base + "/dangling";
         },
         "No such file or directory"},
    };
    return cases;
}

// A fresh base folder holding out/ with an older cue sheet of the name the writes use.
std::string make_base() {
    const std::string base = make_temp_folder();
    fs::create_directory(base + "/out");
    write_text(base + "/out/" + SHEET_NAME, OLDER_SHEET);
    return base;
}

class CueSheetWriteFault : public testing::TestWithParam<WriteFault> {};

// write_cue_sheet throws a std::runtime_error that names the cue sheet and the cause.
TEST_P(CueSheetWriteFault, WriteThrowsAndLeavesEverythingAsItWas) {
    const WriteFault& fault = GetParam();
    const std::string base = make_base();
    const std::string output_folder = fault.make(base);
    const auto before = snapshot(base);
    const std::vector<CueRow> rows = many_rows();

    const ChildOutcome child = run_in_child([&] {
        if (fault.file_size_limit != RLIM_INFINITY) {
            limit_file_size(fault.file_size_limit);
        }
        try {
            return "returned " +
                   write_cue_sheet(rows, "/music/" + std::string(MIDI_NAME), output_folder);
        } catch (const std::runtime_error& error) {
            return std::string("threw ") + error.what();
        }
    });

    ASSERT_TRUE(child.finished && child.exit_code == 0) << describe(child);
    EXPECT_EQ(child.output.rfind("threw ", 0), 0u) << child.output;
    EXPECT_NE(child.output.find(output_folder + "/" + SHEET_NAME), std::string::npos)
        << child.output;
    EXPECT_NE(child.output.find(fault.reason), std::string::npos) << child.output;
    EXPECT_EQ(snapshot(base), before);
}

// The run stops with status 1 and one line with the cause, after the folder was remembered.
TEST_P(CueSheetWriteFault, RunStopsWithOneLineAndLeavesEverythingAsItWas) {
    const WriteFault& fault = GetParam();
    const std::string base = make_base();
    const std::string output_folder = fault.make(base);
    const auto before = snapshot(base);
    const std::string midi_folder = make_temp_folder();
    write_file(midi_folder + "/" + MIDI_NAME, MANY_NOTES_FILE);

    const GuardedRun run = run_guarded({midi_folder + "/" + MIDI_NAME,
                                        output_folder,
                                        {midi_folder, midi_folder + "/settings.json"}},
                                       [&] {
                                           if (fault.file_size_limit != RLIM_INFINITY) {
                                               limit_file_size(fault.file_size_limit);
                                           }
                                       });

    ASSERT_TRUE(run.finished) << run.details;
    EXPECT_EQ(run.outcome.status, 1);
    EXPECT_TRUE(is_one_line(run.outcome.line)) << run.outcome.line;
    EXPECT_EQ(run.outcome.line.rfind(WRITE_FAILED, 0), 0u) << run.outcome.line;
    EXPECT_NE(run.outcome.line.find(fault.reason), std::string::npos) << run.outcome.line;
    EXPECT_EQ(snapshot(base), before);
}

INSTANTIATE_TEST_SUITE_P(Faults, CueSheetWriteFault, testing::ValuesIn(write_faults()),
                         case_name<WriteFault>);

// Memory running out at any single allocation while the cue sheet is written: the write either
// succeeds in full or fails leaving the folder as it was, with no temporary file. With the
// older sheet hard-linked, the write takes the in-place way.
void check_every_failed_allocation(bool hard_linked) {
    const std::string base = make_base();
    const std::string output_folder = base + "/out";
    const auto lay_out = [&] {
        if (hard_linked) {
            fs::create_hard_link(output_folder + "/" + SHEET_NAME, output_folder + "/copy.csv");
        }
    };
    lay_out();
    const std::vector<CueRow> rows = many_rows();
    const auto before = snapshot(base);

    std::string left_behind;  // the allocations whose failure left the folder changed
    bool finished_without_failure = false;
    for (long allocation = 1; allocation <= 1000 && !finished_without_failure; ++allocation) {
        std::string outcome = "written";
        allocation_failure = {allocation, 0};
        try {
            write_cue_sheet(rows, "/music/" + std::string(MIDI_NAME), output_folder);
        } catch (const std::exception& error) {
            outcome = error.what();
        }
        finished_without_failure = allocation_failure.countdown > 0;
        allocation_failure = {};
        if (outcome == "written") {
            EXPECT_TRUE(is_many_notes_sheet(read_file(output_folder + "/" + SHEET_NAME)))
                << "allocation " << allocation;
            if (hard_linked) {
                EXPECT_TRUE(is_many_notes_sheet(read_file(output_folder + "/copy.csv")))
                    << "allocation " << allocation;
            }
        } else if (snapshot(base) != before) {
            left_behind += " " + std::to_string(allocation) + " (" + outcome + ")";
        }
        fs::remove_all(output_folder);
        fs::create_directory(output_folder);
        write_text(output_folder + "/" + SHEET_NAME, OLDER_SHEET);
        lay_out();
    }
    EXPECT_TRUE(finished_without_failure) << "still allocating after 1000 allocations";
    EXPECT_EQ(left_behind, "") << "a failure at these allocations changed the output folder";
}

TEST(CueSheetOutOfMemory, AnyFailedAllocationLeavesTheFolderAsItWas) {
    check_every_failed_allocation(false);
}

TEST(CueSheetOutOfMemory, AnyFailedAllocationLeavesAHardLinkedSheetAsItWas) {
    check_every_failed_allocation(true);
}

// A MIDI file name as long as the cue sheet name can be (the file system's longest file name,
// "_timecode.csv" included) still gets its cue sheet, and nothing else is left in the folder.
TEST(CueSheetLongName, LongestPossibleNameIsWritten) {
    const std::string base = make_base();
    const std::string output_folder = base + "/out";
    const long longest = pathconf(output_folder.c_str(), _PC_NAME_MAX);
    ASSERT_GT(longest, static_cast<long>(CUE_SHEET_SUFFIX.size()));
    const std::string name(static_cast<std::size_t>(longest) - CUE_SHEET_SUFFIX.size(), 'n');
    const std::string sheet_name = name + std::string(CUE_SHEET_SUFFIX);

    std::string written;
    try {
        written = write_cue_sheet(many_rows(), "/music/" + name + ".mid", output_folder);
    } catch (const std::runtime_error& error) {
        FAIL() << error.what();
    }
    EXPECT_EQ(written, output_folder + "/" + sheet_name);
    auto after = snapshot(base);
    EXPECT_EQ(after.size(), 3u) << "out/, the older sheet and the new one, nothing else";
    EXPECT_EQ(after["out/" + std::string(SHEET_NAME)], OLDER_SHEET);
    EXPECT_TRUE(is_many_notes_sheet(after["out/" + sheet_name]));
}

// A cue sheet name that is a link (into a show's folder, say): the run writes the new sheet
// where the link leads, the link stays, and the success line names the folder and the name.
TEST(CueSheetLinkedName, RunWritesThroughTheLinkAndReportsTheChosenPath) {
    const std::string base = make_base();
    const std::string output_folder = base + "/out";
    fs::create_directory(base + "/show");
    write_text(base + "/show/" + SHEET_NAME, OLDER_SHEET);
    fs::remove(output_folder + "/" + SHEET_NAME);
    fs::create_symlink("../show/" + std::string(SHEET_NAME), output_folder + "/" + SHEET_NAME);
    const std::string midi_folder = make_temp_folder();
    write_file(midi_folder + "/" + MIDI_NAME, MANY_NOTES_FILE);

    const GuardedRun run = run_guarded({midi_folder + "/" + MIDI_NAME,
                                        output_folder,
                                        {midi_folder, midi_folder + "/settings.json"}});

    ASSERT_TRUE(run.finished) << run.details;
    EXPECT_EQ(run.outcome.status, 0);
    EXPECT_EQ(run.outcome.line, EXPORTED + output_folder + "/" + SHEET_NAME);
    auto after = snapshot(base);
    EXPECT_EQ(after.size(), 4u) << "out/, the link, show/ and the new sheet, nothing else";
    EXPECT_EQ(after["out/" + std::string(SHEET_NAME)],
              "<symlink to ../show/" + std::string(SHEET_NAME) + ">");
    EXPECT_TRUE(is_many_notes_sheet(after["show/" + std::string(SHEET_NAME)]));
}

}  // namespace
}  // namespace cuewright
