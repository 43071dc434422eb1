// One run of the program: choose a MIDI file and a folder, convert, report.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

namespace cuewright {

// The two questions the run asks. Each returns a path, or an empty text for no choice.
struct RunDialogs {
    std::function<std::string()> choose_midi_file;
    std::function<std::string(const std::string& initial_folder)> choose_output_folder;
};

// Where the run finds the home folder and the settings file.
struct RunPlaces {
    std::string home_folder;
    std::string config_file;
};

inline constexpr std::string_view NO_FILE_MESSAGE = "\u274C No file selected. Exiting.";
inline constexpr std::string_view NO_FOLDER_MESSAGE = "\u274C No output folder selected. Exiting.";
inline constexpr std::string_view NO_NOTES_MESSAGE = "\u26A0\uFE0F No valid note_on events found.";
inline constexpr std::string_view EXPORTED_PREFIX = "\u2705 CSV exported: ";
inline constexpr std::string_view READ_FAILED_PREFIX = "\u274C Could not read the MIDI file: ";
inline constexpr std::string_view WRITE_FAILED_PREFIX = "\u274C Could not write the CSV file: ";

// The folder the chooser opens at: the remembered one when it still exists, else its nearest
// existing parent folder (the root excluded), else the home folder. A text that cannot be a
// path (longer than any path, or holding a NUL) counts as no folder.
std::string initial_output_folder(const std::string& remembered, const std::string& home);

// Runs one conversion, writes its one line to out and returns the exit status: 0 after a
// written cue sheet, 1 for every stop.
int run_conversion(const RunDialogs& dialogs, const RunPlaces& places, std::ostream& out);

}  // namespace cuewright
