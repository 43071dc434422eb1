// One run with scripted dialogs: its one line, its exit status, which dialogs it shows and
// which files it touches.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/run_sequence.hpp"
#include "settings/settings.hpp"
#include "tests/midi_fixtures.hpp"
#include "tests/test_support.hpp"

namespace cuewright {
namespace {
using namespace fixtures;

class RunSequence : public RunFolders {
protected:
    void SetUp() override {
        RunFolders::SetUp();
        song = music + "/song.mid";
        write_file(song, example_midi());
    }

    std::string song;
};

// The ways a run fails to read or write are in the fault tests (faults_midi_test.cpp and
// faults_cue_sheet_test.cpp), each with the run's line.
TEST_F(RunSequence, EveryOutcomeHasItsOneLineStatusAndDialogs) {
    write_file(music + "/silent.mid",
               midi_file(480, {{{0, note_off(60)}, {10, note_on(61, 0)}}, {{0, note_on(62, 0)}}}));
    const std::vector<std::string> both_dialogs = {"file", "folder " + home};
    struct Case {
        const char* name;
        std::string file_choice;
        std::string folder_choice;
        int status;
        std::string line;
        std::vector<std::string> dialogs;
        std::string sheet;  // the cue sheet's content, when one is written
    };
    const std::vector<Case> cases = {
        {"success", song, cues, 0, EXPORTED + cues + "/song_timecode.csv", both_dialogs,
         EXAMPLE_SHEET},
        {"success, folder with a trailing slash", song, cues + "/", 0,
         EXPORTED + cues + "/song_timecode.csv", both_dialogs, EXAMPLE_SHEET},
        {"no file chosen: the folder chooser never shows", "", cues, 1, NO_FILE_LINE, {"file"}, ""},
        {"no folder chosen", song, "", 1, NO_FOLDER_LINE, both_dialogs, ""},
        // Had the run tried to read the missing file, it would say so.
        {"no folder chosen: the MIDI file is never opened", music + "/gone.mid", "", 1,
         NO_FOLDER_LINE, both_dialogs, ""},
        {"no struck notes", music + "/silent.mid", cues, 1, NO_NOTES_LINE, both_dialogs, ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        remove_folder(cues);
        ASSERT_EQ(mkdir(cues.c_str(), 0755), 0);
        dialogs.clear();
        std::remove(places.config_file.c_str());  // no folder remembered from the case before
        EXPECT_EQ(run(test.file_choice, test.folder_choice), test.status);
        EXPECT_EQ(out, test.line);
        EXPECT_TRUE(is_one_line(out)) << out;
        EXPECT_EQ(dialogs, test.dialogs);
        if (test.sheet.empty()) {
            EXPECT_EQ(folder_entries(cues), std::vector<std::string>{});
        } else {
            EXPECT_EQ(folder_entries(cues), std::vector<std::string>{"song_timecode.csv"});
            EXPECT_EQ(read_file(cues + "/song_timecode.csv"), test.sheet);
        }
    }
}

// The window's function is told the file and the run's figures; when it says to stop (the user
// cancelled), the run ends with its own line and status 1, not a failure's, the old sheet
// keeps its bytes, and the chosen folder is remembered all the same. Left alone it runs to the
// end, the last figure the whole.
TEST_F(RunSequence, ACancelledRunSaysSoAndKeepsTheOldSheetAndTheFolder) {
    const std::string old_sheet = "#,Name,Start,Color\nold\n";
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "left alone");
        write_text(cues + "/song_timecode.csv", old_sheet);
        std::remove(places.config_file.c_str());
        std::vector<std::string> told_files;
        std::uint64_t last_done = 0;
        std::uint64_t last_total = 0;
        const RunDialogs watched{
            [&] { return song; }, [&](const std::string&) { return cues; },
            [&](const std::string& file_path, std::uint64_t done, std::uint64_t total) {
                told_files.push_back(file_path);
                last_done = done;
                last_total = total;
                return !cancel;
            }};
        const RunOutcome outcome = run_conversion(watched, places);
        ASSERT_FALSE(told_files.empty());
        EXPECT_EQ(told_files, std::vector<std::string>(told_files.size(), song));
        EXPECT_EQ(load_last_output_folder(places.config_file), cues);
        EXPECT_EQ(folder_entries(cues), std::vector<std::string>{"song_timecode.csv"});
        if (cancel) {
            EXPECT_EQ(told_files.size(), 1u);
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome_line(outcome), "\xE2\x9D\x8C Conversion cancelled.");
            EXPECT_EQ(read_file(cues + "/song_timecode.csv"), old_sheet);
        } else {
            EXPECT_EQ(outcome.status, 0);
            EXPECT_EQ(last_done, last_total);
            EXPECT_EQ(read_file(cues + "/song_timecode.csv"), EXAMPLE_SHEET);
        }
    }
}

// A file of a million notes (3 MB): the timeline and the rows take 16 bytes a note each.
constexpr std::size_t MANY_NOTES = 1000000;

void write_many_notes(const std::string& path) {
    Bytes body = concat({quantity(0), note_on(60)});
    for (std::size_t i = 1; i < MANY_NOTES; ++i) {
        body.insert(body.end(), {0, 60, 100});  // running status
    }
    body = concat({body, quantity(0), end_of_track()});
    write_file(path, concat({header_chunk(0, 1, 480), track_chunk_raw(body)}));
}

// Memory running out at each large allocation of a run of that file in turn (1 MiB or more:
// the file's bytes, the timeline, the rows, the write's buffers), by the test program's own
// operator new, whatever the allocator does with them: the run stops with status 1 and its "not
// enough memory" line, the reading's for the first ones and then the writing's, and leaves the
// folder empty; past the last one it writes the sheet.
TEST_F(RunSequence, RunningOutOfMemoryAtAnyLargeAllocationStopsWithItsLine) {
    write_many_notes(music + "/big.mid");
    const std::string read_line = READ_FAILED + "not enough memory";
    const std::string write_line = WRITE_FAILED + "not enough memory";
    std::string lines;  // "r" for the reading's line, "w" for the writing's, one a failure
    bool written = false;
    for (long allocation = 1; allocation <= 100 && !written; ++allocation) {
        SCOPED_TRACE("large allocation " + std::to_string(allocation));
        const GuardedRun run = run_guarded({music + "/big.mid", cues, places}, [&] {
            allocation_failure = {allocation, 1 << 20};
        });
        ASSERT_TRUE(run.finished) << run.details;
        if (run.outcome.status == 0) {
            written = true;
            EXPECT_EQ(folder_entries(cues), std::vector<std::string>{"big_timecode.csv"});
            continue;
        }
        EXPECT_EQ(run.outcome.status, 1);
        lines += run.outcome.line == read_line ? "r" : run.outcome.line == write_line ? "w" : "?";
        EXPECT_EQ(folder_entries(cues), std::vector<std::string>{});
    }
    EXPECT_TRUE(written) << "still failing after 100 large allocations";
    // At least one of each, the reading's first, nothing else.
    EXPECT_EQ(lines.find_first_not_of("rw"), std::string::npos) << lines;
    EXPECT_EQ(lines.front(), 'r') << lines;
    EXPECT_EQ(lines.back(), 'w') << lines;
    EXPECT_EQ(lines.find("wr"), std::string::npos) << lines;
}

// The same from outside the program: with the address space held to 8 MB above what the test
// program holds, the file's 3 MB fit but the timeline's 16 MB cannot, however the allocator
// maps them, so the reading stops with its line. AddressSanitizer reserves far more address
// space than that for itself.
TEST_F(RunSequence, RunningOutOfAddressSpaceStopsTheReadingWithItsLine) {
    if (CUEWRIGHT_UNDER_ASAN) {
        GTEST_SKIP() << "AddressSanitizer cannot run under RLIMIT_AS";
    }
    write_many_notes(music + "/big.mid");
    const GuardedRun run = run_guarded({music + "/big.mid", cues, places}, [&] {
        if (!limit_address_space(8 * MANY_NOTES)) {
            throw std::runtime_error("cannot limit the address space");
        }
    });
    ASSERT_TRUE(run.finished) << run.details;
    EXPECT_EQ(run.outcome.status, 1);
    EXPECT_EQ(run.outcome.line, READ_FAILED + "not enough memory");
    EXPECT_EQ(folder_entries(cues), std::vector<std::string>{});
}

TEST_F(RunSequence, SuccessOpensTheMidiFileOnceAndWritesOnlyTheCueSheet) {
    const int watcher = start_watching();
    const int song_watch = watch_path(watcher, song);
    EXPECT_EQ(run(song, cues), 0);
    const std::vector<WatchEvent> events = take_watch_events(watcher);
    stop_watching(watcher);
    const auto opens = std::count_if(events.begin(), events.end(), [&](const WatchEvent& event) {
        return event.watch == song_watch && (event.mask & IN_OPEN) != 0;
    });
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(folder_entries(cues), std::vector<std::string>{"song_timecode.csv"});
    EXPECT_EQ(folder_entries(music), std::vector<std::string>{"song.mid"});
}

// Whether a line holds nothing that drives a terminal or moves text: no C0 control, DEL or C1
// control (in UTF-8, 0xC2 followed by 0x80 to 0x9F), no line or paragraph separator and no
// bidirectional mark or control (0xD8 0x9C; 0xE2 0x80 0x8E and 0x8F; 0xE2 0x80 0xA8 to 0xAE,
// the separators and then the embeddings and overrides; 0xE2 0x81 0xA6 to 0xA9).
bool drives_no_terminal(const std::string& line) {
    for (std::size_t at = 0; at < line.size(); ++at) {
        const auto byte = static_cast<unsigned char>(line[at]);
        const auto next = at + 1 < line.size() ? static_cast<unsigned char>(line[at + 1]) : 0;
        const auto third = at + 2 < line.size() ? static_cast<unsigned char>(line[at + 2]) : 0;
        if (byte < 0x20 || byte == 0x7F || (byte == 0xC2 && next >= 0x80 && next <= 0x9F) ||
            (byte == 0xD8 && next == 0x9C) ||
            (byte == 0xE2 && next == 0x80 && (third == 0x8E || third == 0x8F)) ||
            (byte == 0xE2 && next == 0x80 && third >= 0xA8 && third <= 0xAE) ||
            (byte == 0xE2 && next == 0x81 && third >= 0xA6 && third <= 0xA9)) {
            return false;
        }
    }
    return true;
}

// A MIDI file or a folder whose name holds escape sequences, C1 controls, line or paragraph
// separators, bidirectional marks and controls or bytes that are not UTF-8 cannot set the
// terminal's title, clear it, print a fake line or turn its text around: each such character or
// byte shows as "?", in the success line and in the failure line alike. Accented letters, other
// scripts and the characters beside those code points print as they are.
TEST_F(RunSequence, NamesThatWouldDriveTheTerminalShowAsQuestionMarks) {
    struct Case {
        const char* name;
        std::string stem;   // of the MIDI file, and the end of a missing folder's name
        std::string shown;  // how the lines show it
    };
    // Code points beside those shown as "?": U+200D (a zero width joiner, within an emoji),
    // then U+2027, U+202F, U+061B, U+2065 and U+206A, each between two letters.
    const std::string NEIGHBOURS =
        "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x94\xA7"
        "a\xE2\x80\xA7"
        "b\xE2\x80\xAF"
        "c\xD8\x9B"
        "d\xE2\x81\xA5"
        "e\xE2\x81\xAA"
        "f";
    const std::vector<Case> cases = {
        {"title, clear screen and a fake line",
         "x\x1B]0;pwned\x07\x1B[2J\x1B[1;31mFAKE\x1B[0m\rsong",
         "x?]0;pwned??[2J?[1;31mFAKE?[0m?song"},
        {"CSI and NEL, C1 controls",
         "a\xC2\x9B"
         "2Jb\xC2\x85",
         "a?2Jb?"},
        {"DEL and the last C1 control, beside a no-break space",
         "a\x7F"
         "b\xC2\x9F"
         "c\xC2\xA0"
         "d",
         "a?b?c\xC2\xA0"
         "d"},
        {"not UTF-8: Latin-1, a stray byte, an overlong slash, a surrogate, a cut sequence",
         "caf\xE9\xFF\xC0\xAF\xED\xA0\x80\xE2\x9C", "caf?????????"},
        {"line and paragraph separators around a fake failure line",
         "song\xE2\x80\xA8"
         "Could not write the CSV file: disk on fire\xE2\x80\xA8x\xE2\x80\xA9y",
         "song?Could not write the CSV file: disk on fire?x?y"},
        {"direction embeddings, overrides and isolates, the first and last of each run",
         "a\xE2\x80\xAA"
         "b\xE2\x80\xAE"
         "lmth.exe\xE2\x81\xA6"
         "c\xE2\x81\xA9"
         "d",
         "a?b?lmth.exe?c?d"},
        {"the marks: Arabic letter, left-to-right and right-to-left",
         "a\xD8\x9C"
         "b\xE2\x80\x8E"
         "c\xE2\x80\x8F"
         "d",
         "a?b?c?d"},
        {"their neighbours stay: a joined emoji, U+2027, U+202F, U+061B, U+2065, U+206A",
         NEIGHBOURS, NEIGHBOURS},
        {"right-to-left letters, Hebrew and Arabic",
         "\xD7\xA9\xD7\x99\xD7\xA8 \xD8\xA3\xD8\xBA\xD9\x86\xD9\x8A\xD8\xA9",
         "\xD7\xA9\xD7\x99\xD7\xA8 \xD8\xA3\xD8\xBA\xD9\x86\xD9\x8A\xD8\xA9"},
        {"accented letters and other scripts",
         "Caf\xC3\xA9 \xE3\x82\xB7\xE3\x83\xA7\xE3\x83\xBC \xF0\x9F\x8E\xB5",
         "Caf\xC3\xA9 \xE3\x82\xB7\xE3\x83\xA7\xE3\x83\xBC \xF0\x9F\x8E\xB5"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string midi = music + "/" + test.stem + ".mid";
        write_file(midi, example_midi());

        EXPECT_EQ(run(midi, cues), 0);
        EXPECT_EQ(out, EXPORTED + cues + "/" + test.shown + "_timecode.csv");
        EXPECT_TRUE(drives_no_terminal(out)) << out;
        EXPECT_EQ(read_file(cues + "/" + test.stem + "_timecode.csv"), EXAMPLE_SHEET);

        const std::string missing = root + "/gone-" + test.stem;
        EXPECT_EQ(run(midi, missing), 1);
        EXPECT_EQ(out.rfind(WRITE_FAILED, 0), 0u) << out;
        EXPECT_NE(out.find(root + "/gone-" + test.shown + "/" + test.shown + "_timecode.csv"),
                  std::string::npos)
            << out;
        EXPECT_TRUE(drives_no_terminal(out)) << out;
    }
}

}  // namespace
}  // namespace cuewright
