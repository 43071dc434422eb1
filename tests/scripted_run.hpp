// One run of the program with scripted dialogs, in folders of its own, for the tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/run_sequence.hpp"
#include "tests/midi_fixtures.hpp"

namespace cuewright::fixtures {

// The lines, byte for byte: U+274C, U+26A0 U+FE0F and U+2705, each followed by a space.
inline const std::string NO_FILE_LINE = "\xE2\x9D\x8C No file selected. Exiting.\n";
inline const std::string NO_FOLDER_LINE = "\xE2\x9D\x8C No output folder selected. Exiting.\n";
inline const std::string NO_NOTES_LINE =
    "\xE2\x9A\xA0\xEF\xB8\x8F No valid note_on events found.\n";
inline const std::string EXPORTED = "\xE2\x9C\x85 CSV exported: ";
inline const std::string READ_FAILED = "\xE2\x9D\x8C Could not read the MIDI file: ";
inline const std::string WRITE_FAILED = "\xE2\x9D\x8C Could not write the CSV file: ";

// What the scripted dialogs were asked, in order.
struct DialogLog {
    std::vector<std::string> calls;  // "file", then "folder <initial folder>"
    int file_dialogs = 0;
    std::vector<std::string> initial_folders;
};

inline RunDialogs scripted(DialogLog& log, const std::string& file_choice,
                           const std::string& folder_choice) {
    return RunDialogs{[&log, file_choice] {
                          log.calls.push_back("file");
                          ++log.file_dialogs;
                          return file_choice;
                      },
                      [&log, folder_choice](const std::string& initial_folder) {
                          log.calls.push_back("folder " + initial_folder);
                          log.initial_folders.push_back(initial_folder);
                          return folder_choice;
                      }};
}

// A home folder (with the settings file's place in it), a folder for cue sheets and one for
// MIDI files, under a temporary root removed after the test.
class ScriptedRun : public testing::Test {
protected:
    void SetUp() override {
        root = make_temp_folder();
        home = root + "/home";
        cues = root + "/cues";
        music = root + "/music";
        for (const std::string& folder : {home, cues, music}) {
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        }
        places = RunPlaces{home, home + "/.cuewright_config.json"};
    }
    void TearDown() override { remove_folder(root); }

    // Runs once with the given answers; the line goes to out.
    int run(const std::string& file_choice, const std::string& folder_choice) {
        std::ostringstream stream;
        const int status =
            run_conversion(scripted(log, file_choice, folder_choice), places, stream);
        out = stream.str();
        return status;
    }

    std::string root, home, cues, music;
    RunPlaces places;
    DialogLog log;
    std::string out;
};

}  // namespace cuewright::fixtures
