// One run with scripted dialogs: its one line, its exit status, which dialogs it shows and
// which files it touches.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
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

TEST_F(RunSequence, EveryOutcomeHasItsOneLineAndStatus) {
    write_file(music + "/silent.mid",
               midi_file(480, {{{0, note_off(60)}, {10, note_on(61, 0)}}, {{0, note_on(62, 0)}}}));
    write_file(music + "/notes.txt", {'h', 'e', 'l', 'l', 'o'});
    write_file(root + "/plain-file", {'x'});
    struct Case {
        const char* name;
        std::string file_choice;
        std::string folder_choice;
        int status;
        std::string line_start;  // the whole line when cause is empty
        std::string cause;       // part of the reason after line_start
        std::vector<std::string> cue_folder;
    };
    const std::vector<Case> cases = {
        {"success",
         song,
         cues,
         0,
         EXPORTED + cues + "/song_timecode.csv",
         "",
         {"song_timecode.csv"}},
        {"success, folder with a trailing slash",
         song,
         cues + "/",
         0,
         EXPORTED + cues + "/song_timecode.csv",
         "",
         {"song_timecode.csv"}},
        {"no file chosen", "", cues, 1, NO_FILE_LINE, "", {}},
        {"no folder chosen", song, "", 1, NO_FOLDER_LINE, "", {}},
        {"no struck notes", music + "/silent.mid", cues, 1, NO_NOTES_LINE, "", {}},
        {"missing MIDI file",
         music + "/gone.mid",
         cues,
         1,
         READ_FAILED,
         "No such file or directory",
         {}},
        {"not a MIDI file",
         music + "/notes.txt",
         cues,
         1,
         READ_FAILED,
         "not a Standard MIDI File",
         {}},
        {"a folder as the MIDI file", music, cues, 1, READ_FAILED, "folder", {}},
        {"missing output folder",
         song,
         root + "/gone",
         1,
         WRITE_FAILED,
         "No such file or directory",
         {}},
        {"a file as the output folder",
         song,
         root + "/plain-file",
         1,
         WRITE_FAILED,
         "Not a directory",
         {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        remove_folder(cues);
        ASSERT_EQ(mkdir(cues.c_str(), 0755), 0);
        EXPECT_EQ(run(test.file_choice, test.folder_choice), test.status);
        if (test.cause.empty()) {
            EXPECT_EQ(out, test.line_start);
        } else {
            EXPECT_EQ(out.rfind(test.line_start, 0), 0u) << out;
            EXPECT_NE(out.find(test.cause, test.line_start.size()), std::string::npos) << out;
        }
        EXPECT_TRUE(is_one_line(out)) << out;
        EXPECT_EQ(folder_entries(cues), test.cue_folder);
        EXPECT_EQ(read_file(root + "/plain-file"), "x");
    }
}

TEST_F(RunSequence, SuccessWritesTheExampleCueSheet) {
    EXPECT_EQ(run(song, cues), 0);
    EXPECT_EQ(read_file(cues + "/song_timecode.csv"), EXAMPLE_SHEET);
    EXPECT_EQ(dialogs, (std::vector<std::string>{"file", "folder " + home}));
}

TEST_F(RunSequence, CancelledFileDialogNeverShowsTheFolderChooser) {
    EXPECT_EQ(run("", cues), 1);
    EXPECT_EQ(out, NO_FILE_LINE);
    EXPECT_EQ(dialogs, std::vector<std::string>{"file"});
}

// A MIDI file that is not there: had the run tried to read it, it would say so.
TEST_F(RunSequence, CancelledFolderChooserNeverOpensTheMidiFile) {
    EXPECT_EQ(run(music + "/gone.mid", ""), 1);
    EXPECT_EQ(out, NO_FOLDER_LINE);
    EXPECT_EQ(dialogs, (std::vector<std::string>{"file", "folder " + home}));
    EXPECT_TRUE(folder_entries(cues).empty());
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
