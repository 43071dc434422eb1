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

// A file of a million notes (3 MB), and too little memory left to convert it: the timeline (16
// bytes a note) does not fit while the file is read, or the rows (16 bytes a note more) do not
// while the cue sheet is made. Either way the run stops with its line, and writes nothing.
TEST_F(RunSequence, RunningOutOfMemoryStopsWithItsLine) {
    if (CUEWRIGHT_UNDER_ASAN) {
        GTEST_SKIP() << "AddressSanitizer cannot run under RLIMIT_AS";
    }
    constexpr std::size_t NOTES = 1000000;
    Bytes body = concat({quantity(0), note_on(60)});
    for (std::size_t i = 1; i < NOTES; ++i) {
        body.insert(body.end(), {0, 60, 100});  // running status
    }
    body = concat({body, quantity(0), end_of_track()});
    write_file(music + "/big.mid", concat({header_chunk(0, 1, 480), track_chunk_raw(body)}));
    struct Case {
        const char* name;
        std::size_t headroom;  // address space left above what the test program holds
        std::string line;
    };
    const std::vector<Case> cases = {
        {"the timeline does not fit", 8 * NOTES, READ_FAILED + "not enough memory"},
        {"the rows do not fit", 24 * NOTES, WRITE_FAILED + "not enough memory"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const GuardedRun run = run_guarded({music + "/big.mid", cues, places}, [&] {
            if (!limit_address_space(test.headroom)) {
                throw std::runtime_error("cannot limit the address space");
            }
        });
        ASSERT_TRUE(run.finished) << run.details;
        EXPECT_EQ(run.outcome.status, 1);
        EXPECT_EQ(run.outcome.line, test.line);
        EXPECT_EQ(folder_entries(cues), std::vector<std::string>{});
    }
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

}  // namespace
}  // namespace cuewright
