// The remembered output folder: the settings file's exact bytes, what loading makes of any
// content, and how the run uses the file. Whatever else stands at the settings path, and the
// home folder, are in faults_settings_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "app/run_sequence.hpp"
#include "settings/settings.hpp"
#include "tests/midi_fixtures.hpp"
#include "tests/test_support.hpp"

namespace cuewright {
namespace {
using namespace fixtures;

// Tests the settings file on two levels. The SettingsFolder tests call the save, load and parse
// functions directly on one file in a temporary folder. The RunWithSettings tests go through whole
// runs with scripted answers and check which folder the chooser is offered, what the file holds
// afterwards and in which order files are touched. Both levels build their expected bytes with
// settings_for, which takes the value as finished JSON, so callers supply the quotes and escapes
// themselves and can also pass 5 or null. The tests that rely on file events are built on Linux
// only.
std::string settings_for(const std::string& json_string) {
    return "{\"last_output_folder\": " + json_string + "}";
}

// Gives each test a new temporary folder. config is only a path at first: no file stands there
// until a test writes or saves one.
class SettingsFolder : public testing::Test {
protected:
    void SetUp() override {
        folder = make_temp_folder();
        config = folder + "/.cuewright_config.json";
    }
    // Runs even when an ASSERT ends the test early, so the folder does not outlive it.
    void TearDown() override { remove_folder(folder); }
    std::string folder;
    std::string config;
};

// Checks each folder three ways: the bytes in the file, the text from settings_text, and the value
// loaded back. The cases share one file, so a shorter value after a longer one also shows that
// nothing of the old content is left behind.
TEST_F(SettingsFolder, WrittenBytesAndReadBack) {
    std::string printable;
    std::string printable_escaped;
    // Stops at 0x7E because DEL is escaped and has its own case below. A bound of 0x7F would also
    // never end where char is signed, since c would wrap to a negative value.
    for (char c = 0x20; c <= 0x7E; ++c) {
        printable += c;
        // Both branches must be std::string: adding a char to a bare literal would move a pointer
        // instead of joining text.
        printable_escaped += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    }
    struct Case {
        const char* name;
        std::string folder;
        // The expected value with its surrounding quotes.
        std::string json_string;
    };
    const std::vector<Case> cases = {
        {"plain path, slashes as they are", "/Users/me/Cues", "\"/Users/me/Cues\""},
        {"every printable ASCII character", printable, "\"" + printable_escaped + "\""},
        {"quotation mark", "/a\"b", "\"/a\\\"b\""},
        {"backslash", "/a\\b", "\"/a\\\\b\""},
        {"line feed", "/a\nb", "\"/a\\nb\""},
        {"carriage return", "/a\rb", "\"/a\\rb\""},
        {"tab", "/a\tb", "\"/a\\tb\""},
        {"backspace", "/a\bb", "\"/a\\bb\""},
        {"form feed", "/a\fb", "\"/a\\fb\""},
        {"U+0001", "/a\x01", "\"/a\\u0001\""},
        {"U+001F", "/a\x1F", "\"/a\\u001f\""},
        {"U+007F", "/a\x7F", "\"/a\\u007f\""},
        {"U+0080", "/a\xC2\x80", "\"/a\\u0080\""},
        {"accented letter", "/Users/me/Caf\xC3\xA9", "\"/Users/me/Caf\\u00e9\""},
        {"CJK character", "/\xE4\xB8\xAD", "\"/\\u4e2d\""},
        {"U+FFFD", "/\xEF\xBF\xBD", "\"/\\ufffd\""},
        {"emoji as a surrogate pair", "/\xF0\x9F\x8E\xB5", "\"/\\ud83c\\udfb5\""},
        {"first character above U+FFFF", "/\xF0\x90\x80\x80", "\"/\\ud800\\udc00\""},
        {"last Unicode character", "/\xF4\x8F\xBF\xBF", "\"/\\udbff\\udfff\""},
        {"empty folder", "", "\"\""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        save_last_output_folder(test.folder, config);
        const std::string written = read_file(config);
        EXPECT_EQ(written, settings_for(test.json_string));
        EXPECT_EQ(settings_text(test.folder), settings_for(test.json_string));
        for (char c : written) {
            // Without the cast, a byte such as 0xC3 would be negative where char is signed and
            // would pass as below 0x80.
            EXPECT_LT(static_cast<unsigned char>(c), 0x80) << "not plain ASCII";
        }
        // For the empty folder this expects a present but empty string, which is not the same as
        // no value.
        EXPECT_EQ(load_last_output_folder(config), std::optional<std::string>(test.folder));
    }
}

// Passes every content through the file and straight to the parser, so the two must agree on what
// counts as a remembered folder.
TEST_F(SettingsFolder, LoadingAnyContent) {
    struct Case {
        const char* name;
        std::string content;
        // nullopt when the content gives no folder; an empty string when it holds an empty one.
        std::optional<std::string> expected;
    };
    // Only a text value in a member of the outermost object counts. With the member twice the last
    // one decides even when it is unusable, so "/a" followed by 1 gives nothing rather than "/a".
    // The NUL bytes are added as counted strings because a literal converted to std::string would
    // end at the first one.
    const std::vector<Case> cases = {
        {"the program's own form", settings_for("\"/Users/me/Cues\""), "/Users/me/Cues"},
        {"an empty value", settings_for("\"\""), ""},
        {"spread over lines", "\n{\n  \"last_output_folder\" :\t\"/a\"\n}\n", "/a"},
        {"escapes read back", settings_for("\"/a\\u00e9\\ud83c\\udfb5\\/b\\n\""),
         "/a\xC3\xA9\xF0\x9F\x8E\xB5/b\n"},
        {"raw UTF-8", settings_for("\"/Users/me/Caf\xC3\xA9\""), "/Users/me/Caf\xC3\xA9"},
        {"extra members around it",
         "{\"a\": 1, \"x\": {\"y\": {}, \"z\": [1, {\"c\": 2}]}, \"last_output_folder\": \"/a\","
         " \"b\": [\"/no\"]}",
         "/a"},
        {"empty file", "", std::nullopt},
        {"not JSON", "last_output_folder=/a", std::nullopt},
        {"cut short", "{\"last_output_folder\": \"/a\"", std::nullopt},
        {"trailing garbage", settings_for("\"/a\"") + " x", std::nullopt},
        {"NUL bytes after the object", settings_for("\"/a\"") + std::string(2, '\0'), std::nullopt},
        {"a NUL byte, then more", settings_for("\"/a\"") + std::string(1, '\0') + "x",
         std::nullopt},
        {"invalid UTF-8 in the value", settings_for("\"/a\xFF\""), std::nullopt},
        {"a list", "[\"/a\"]", std::nullopt},
        {"a list holding the object", "[" + settings_for("\"/a\"") + "]", std::nullopt},
        {"a bare string", "\"/a\"", std::nullopt},
        {"an empty object", "{}", std::nullopt},
        {"other members only", "{\"folder\": \"/a\"}", std::nullopt},
        {"the member only in a nested object", "{\"x\": {\"last_output_folder\": \"/no\"}}",
         std::nullopt},
        {"the member only inside a list", "{\"x\": [{\"last_output_folder\": \"/no\"}]}",
         std::nullopt},
        {"a number", settings_for("5"), std::nullopt},
        {"null", settings_for("null"), std::nullopt},
        {"true", settings_for("true"), std::nullopt},
        {"a list value", settings_for("[\"/a\"]"), std::nullopt},
        {"an object value", settings_for("{\"last_output_folder\": \"/a\"}"), std::nullopt},
        {"the member twice: the last one",
         "{\"last_output_folder\": \"/a\", \"last_output_folder\": \"/b\"}", "/b"},
        {"the member twice, the last not text",
         "{\"last_output_folder\": \"/a\", \"last_output_folder\": 1}", std::nullopt},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        write_text(config, test.content);
        EXPECT_EQ(load_last_output_folder(config), test.expected);
        EXPECT_EQ(parse_last_output_folder(test.content), test.expected);
    }
}

TEST_F(SettingsFolder, SavingReplacesTheContentInPlace) {
    // The old content is longer than the new, so writing over it without emptying the file first
    // would leave a tail.
    write_text(
        config,
        "{\"a\": 1, \"last_output_folder\": \"/old/and/longer/than/the/new\", \"b\": [1, 2, 3]}");
    struct stat before {};
    ASSERT_EQ(stat(config.c_str(), &before), 0);
    EXPECT_EQ(load_last_output_folder(config),
              std::optional<std::string>("/old/and/longer/than/the/new"));
    save_last_output_folder("/new", config);
    EXPECT_EQ(read_file(config), settings_for("\"/new\""));  // the other members are dropped
    struct stat after {};
    ASSERT_EQ(stat(config.c_str(), &after), 0);
    // Writing a second file and renaming it over the first would normally show here as a different
    // inode number.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced, not emptied in place";
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{".cuewright_config.json"});

    // Saving must not depend on the old content being readable.
    write_text(config, "not json at all");
    save_last_output_folder("/again", config);
    EXPECT_EQ(read_file(config), settings_for("\"/again\""));
}

// Adds two MIDI files to the run's folders: song has two struck notes, while silent has a single
// note_on with velocity 0, which MIDI treats as a release, so a run on it finds nothing to export.
class RunWithSettings : public RunFolders {
protected:
    void SetUp() override {
        RunFolders::SetUp();
        song = music + "/song.mid";
        write_file(song, midi_file(480, {{{0, note_on(36)}, {240, note_on(38)}}}));
        silent = music + "/silent.mid";
        write_file(silent, midi_file(480, {{{0, note_on(36, 0)}}}));
    }

    // Takes the raw content rather than a folder, so that tests can also plant broken settings.
    void remember(const std::string& content) { write_text(places.config_file, content); }

    std::string song, silent;
};

// The empty folder answer ends each run right after the chooser, so the initial folder it was
// given is all that varies between cases.
TEST_F(RunWithSettings, FolderChooserOpensAtTheRememberedFolder) {
    ASSERT_EQ(mkdir((cues + "/show").c_str(), 0755), 0);
    write_file(cues + "/a-file", {'x'});
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no settings file
        std::string initial_folder;
    };
    // A missing folder is walked upwards: from show/gone/deeper past show/gone to show, which
    // exists. Reaching "/" that way gives home instead, yet a remembered "/" is kept. In the last
    // case the escape decodes to a real NUL; a C path would end there and name the existing cues
    // folder, so expecting home shows that the value is rejected whole.
    const std::vector<Case> cases = {
        {"no settings file", std::nullopt, home},
        {"the remembered folder", settings_for("\"" + cues + "/show\""), cues + "/show"},
        {"the remembered folder as written, trailing slash and all",
         settings_for("\"" + cues + "/show/\""), cues + "/show/"},
        {"an empty value", settings_for("\"\""), home},
        {"not JSON", "{oops", home},
        {"a list", "[\"" + cues + "\"]", home},
        {"a value that is not text", settings_for("42"), home},
        {"a folder that no longer exists: its nearest existing parent",
         settings_for("\"" + cues + "/show/gone/deeper\""), cues + "/show"},
        {"a missing folder written with a trailing slash", settings_for("\"" + cues + "/gone/\""),
         cues},
        {"a file where the folder was: its folder", settings_for("\"" + cues + "/a-file\""), cues},
        {"nothing but the root exists", settings_for("\"/cuewright-no-such-folder/a/b\""), home},
        {"the root folder itself", settings_for("\"/\""), "/"},
        {"a folder with a NUL inside: not a path", settings_for("\"" + cues + "\\u0000/x\""), home},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        remove_folder(places.config_file);
        if (test.content) {
            remember(*test.content);
        }
        // The log grows from run to run, so it must be emptied for the comparison below to cover
        // one run.
        dialogs.clear();
        EXPECT_EQ(run(song, ""), 1);
        EXPECT_EQ(out, NO_FOLDER_LINE);
        EXPECT_EQ(dialogs, (std::vector<std::string>{"file", "folder " + test.initial_folder}));
    }
}

TEST_F(RunWithSettings, FirstRunRemembersTheFolderForTheNext) {
    EXPECT_EQ(run(song, cues), 0);
    EXPECT_EQ(out, EXPORTED + cues + "/song_timecode.csv");
    EXPECT_EQ(read_file(places.config_file), settings_for("\"" + cues + "\""));
    EXPECT_EQ(run(song, cues), 0);
    // The log is not cleared between the two runs, so it shows home offered first and the saved
    // folder second.
    EXPECT_EQ(dialogs,
              (std::vector<std::string>{"file", "folder " + home, "file", "folder " + cues}));
}

TEST_F(RunWithSettings, ChosenFolderIsSavedWhateverTheConversionGives) {
    write_file(root + "/plain-file", {'x'});
    struct Case {
        const char* name;
        std::string file_choice;
        std::string folder_choice;
        int status;
    };
    // The choice is saved exactly as given: the trailing slash stays, and even a plain file named
    // as the folder is remembered although the run then fails.
    const std::vector<Case> cases = {
        {"written", song, cues, 0},
        {"no struck notes", silent, cues + "/", 1},
        {"missing MIDI file", music + "/gone.mid", root, 1},
        {"not a MIDI file", root + "/plain-file", music, 1},
        {"unwritable folder", song, root + "/plain-file", 1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Starts each case from content that no save produces, so a match below can only come from
        // this run.
        remember("[\"not an object\"]");
        EXPECT_EQ(run(test.file_choice, test.folder_choice), test.status);
        EXPECT_EQ(read_file(places.config_file), settings_for("\"" + test.folder_choice + "\""));
    }
}

#if defined(__linux__)
// Whether the settings file was last written before the MIDI file was first opened.
TEST_F(RunWithSettings, FolderIsSavedBeforeTheMidiFileIsOpened) {
    // One file that converts and one that ends without a cue sheet, so the order holds for both
    // outcomes.
    for (const std::string& file_choice : {song, silent}) {
        SCOPED_TRACE(file_choice);
        remove_folder(places.config_file);
        const int watcher = start_watching();
        // Watches the folder, not the file, because the settings file does not exist yet; events
        // are then told apart by name. Both folders share one watcher, so their events come in a
        // single order and their positions can be compared.
        const int home_watch = watch_path(watcher, home);
        const int music_watch = watch_path(watcher, music);
        run(file_choice, cues);
        const std::vector<WatchEvent> events = take_watch_events(watcher);
        stop_watching(watcher);
        // The last write is set against the first open, the strictest pairing; -1 means not seen.
        std::ptrdiff_t last_settings_write = -1;
        std::ptrdiff_t first_midi_open = -1;
        for (std::size_t i = 0; i < events.size(); ++i) {
            const WatchEvent& event = events[i];
            if (event.watch == home_watch && event.name == ".cuewright_config.json" &&
                (event.mask & IN_CLOSE_WRITE) != 0) {
                last_settings_write = static_cast<std::ptrdiff_t>(i);
            }
            if (event.watch == music_watch && (event.mask & IN_OPEN) != 0 && first_midi_open < 0) {
                first_midi_open = static_cast<std::ptrdiff_t>(i);
            }
        }
        // Needed before the comparison: a write that never happened would leave -1, which is less
        // than any position and would pass.
        ASSERT_GE(last_settings_write, 0) << "the settings file was never written";
        ASSERT_GE(first_midi_open, 0) << "the MIDI file was never opened";
        EXPECT_LT(last_settings_write, first_midi_open);
    }
}

TEST_F(RunWithSettings, CancellingLeavesTheSettingsFileUntouched) {
    // The trailing spaces are valid JSON but not what saving writes, so even saving the same
    // folder again would change the bytes.
    const std::string content = settings_for("\"" + cues + "\"") + "   ";
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    struct Case {
        const char* name;
        std::string file_choice;
        std::string out;
        bool may_read;  // the cancelled file dialog comes before the settings are read
    };
    const std::vector<Case> cases = {
        {"cancelled file dialog", "", NO_FILE_LINE, false},
        {"cancelled folder chooser", song, NO_FOLDER_LINE, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        remember(content);
        // Sets an old time so that a rewrite with identical bytes would still show. It must come
        // before the watch starts, since changing the times raises IN_ATTRIB itself.
        ASSERT_EQ(utimensat(AT_FDCWD, places.config_file.c_str(), old_times, 0), 0);
        const int watcher = start_watching();
        const int settings_watch = watch_path(watcher, places.config_file);
        EXPECT_EQ(run(test.file_choice, ""), 1);
        // Collected before the test reads the file below; otherwise its own open would count
        // against the run.
        const std::vector<WatchEvent> events = take_watch_events(watcher);
        stop_watching(watcher);
        EXPECT_EQ(out, test.out);
        EXPECT_EQ(read_file(places.config_file), content);
        struct stat status {};
        ASSERT_EQ(stat(places.config_file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mtim.tv_sec, 1000000000);
        EXPECT_EQ(status.st_mtim.tv_nsec, 0);
        for (const WatchEvent& event : events) {
            // IN_CLOSE_WRITE also catches a file opened for writing and closed with nothing
            // written.
            EXPECT_FALSE(event.watch == settings_watch &&
                         (event.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) != 0)
                << "the settings file was changed";
            if (!test.may_read) {
                EXPECT_FALSE(event.watch == settings_watch && (event.mask & IN_OPEN) != 0)
                    << "the settings file was opened";
            }
        }

        // The same cancellation with no settings file: home must stay empty, so not even a blank
        // file may appear.
        remove_folder(places.config_file);
        EXPECT_EQ(run(test.file_choice, ""), 1);
        EXPECT_TRUE(folder_entries(home).empty()) << "a settings file was created";
    }
}
#endif

}  // namespace
}  // namespace cuewright
