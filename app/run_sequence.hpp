// One run of the program: choose a MIDI file and a folder, convert, report.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace cuewright {

// The two questions the run asks, each returning a path or an empty text for no choice, and
// what it shows while it converts: show_progress, if given, is told the file being converted
// and the run's progress (done of total, which stays the same), now and then, and returns
// whether to go on (false: the user cancelled).
struct RunDialogs {
    std::function<std::string()> choose_midi_file;
    std::function<std::string(const std::string& initial_folder)> choose_output_folder;
    std::function<bool(const std::string& file_path, std::uint64_t done, std::uint64_t total)>
        show_progress = {};
};

// Where the run finds the home folder and the settings file.
struct RunPlaces {
    std::string home_folder;
    std::string config_file;
};

// What a run's line tells, shown by its leading symbol and, in the message box, by its icon.
enum class OutcomeKind {
    SUCCESS,  // a check mark: the cue sheet was written
    WARNING,  // a warning sign: the file holds no struck note
    FAILURE,  // a cross mark: no choice made, the conversion cancelled, or the file could not
              // be read or written
};

// How a run ended: its kind, its line's text after the symbol and the space, its exit status,
// after a written cue sheet its path byte for byte (the line shows it made safe for a
// terminal), and whether the user stopped it (no file, no folder, Cancel), so that nothing
// more need tell them what they just chose.
struct RunOutcome {
    OutcomeKind kind;
    std::string text;
    int status;
    std::string sheet_path = {};
    bool stopped_by_user = false;
};

inline constexpr std::string_view NO_FILE_TEXT = "No file selected. Exiting.";
inline constexpr std::string_view NO_FOLDER_TEXT = "No output folder selected. Exiting.";
inline constexpr std::string_view NO_NOTES_TEXT = "No valid note_on events found.";
inline constexpr std::string_view CANCELLED_TEXT = "Conversion cancelled.";
inline constexpr std::string_view EXPORTED_PREFIX = "CSV exported: ";
inline constexpr std::string_view READ_FAILED_PREFIX = "Could not read the MIDI file: ";
inline constexpr std::string_view WRITE_FAILED_PREFIX = "Could not write the CSV file: ";

// The run's one line, without its line feed: the kind's symbol (U+2705, U+26A0 U+FE0F or
// U+274C), a space and the text.
std::string outcome_line(const RunOutcome& outcome);

// What a line shows of a text (a path, a cause): each control character, C0, DEL or C1 (a line
// feed, an escape, a CSI), each character that would move text off its line or out of its
// order (the line and paragraph separators, the bidirectional marks and controls) and each
// byte that is not UTF-8 shows as "?", so that the text stays on its one line, in its order,
// and cannot drive the terminal it is printed on. Right-to-left letters show as they are.
std::string terminal_safe(std::string_view text);

// The folder the chooser opens at: the remembered one when it still exists, else its nearest
// existing parent folder (the root excluded), else the home folder. A text that cannot be a
// path (longer than any path, or holding a NUL) counts as no folder.
std::string initial_output_folder(const std::string& remembered, const std::string& home);

// Runs one conversion and tells how it ended: status 0 after a written cue sheet, 1 for every
// stop. Cancelled, it has written nothing (an old sheet stays as it was) and keeps the folder
// it remembered for next time.
RunOutcome run_conversion(const RunDialogs& dialogs, const RunPlaces& places);

}  // namespace cuewright
