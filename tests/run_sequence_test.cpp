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

// Whether a line holds nothing that drives a terminal: no C0 control, DEL or C1 control (in
// UTF-8, 0xC2 followed by 0x80 to 0x9F).
bool drives_no_terminal(const std::string& line) {
    for (std::size_t at = 0; at < line.size(); ++at) {
        const auto byte = static_cast<unsigned char>(line[at]);
        const auto next = at + 1 < line.size() ? static_cast<unsigned char>(line[at + 1]) : 0;
        if (byte < 0x20 || byte == 0x7F || (byte == 0xC2 && next >= 0x80 && next <= 0x9F)) {
            return false;
        }
    }
    return true;
}

// A MIDI file or a folder whose name holds escape sequences, C1 controls or bytes that are not
// UTF-8 cannot set the terminal's title, clear it or print a fake line: each such character or
// byte shows as "?", in the success line and in the failure line alike. Accented letters and
// other scripts print as they are.
TEST_F(RunSequence, NamesThatWouldDriveTheTerminalShowAsQuestionMarks) {
    struct Case {
        const char* name;
        std::string stem;   // of the MIDI file, and the end of a missing folder's name
        std::string shown;  // how the lines show it
    };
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
