#include "app/run_sequence.hpp"

#include <filesystem>
#include <new>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "convert/cue_sheet.hpp"
#include "convert/note_timeline.hpp"
#include "settings/settings.hpp"

namespace cuewright {

namespace {

constexpr int EXIT_WRITTEN = 0;
constexpr int EXIT_STOPPED = 1;

int report(std::ostream& out, std::string_view line, int status) {
    out << line << '\n';
    out.flush();
    return status;
}

// A reason always fits on its one line: control characters (a line feed in a path, say)
// show as "?".
std::string one_line(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return text;
}

std::string describe(const std::exception& error) {
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) {
        return "not enough memory";
    }
    return one_line(error.what());
}

bool is_folder(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

}  // namespace

std::string initial_output_folder(const std::string& remembered, const std::string& home) {
    std::filesystem::path folder(remembered);
    if (is_folder(folder)) {
        return folder.string();
    }
    // Gone: its nearest existing parent, short of the root.
    for (;;) {
        const std::filesystem::path parent = folder.parent_path();
        if (parent.empty() || parent == folder || parent == parent.root_path()) {
            return home;
        }
        if (is_folder(parent)) {
            return parent.string();
        }
        folder = parent;
    }
}

int run_conversion(const RunDialogs& dialogs, const RunPlaces& places, std::ostream& out) {
    const std::string file_path = dialogs.choose_midi_file();
    if (file_path.empty()) {
        return report(out, NO_FILE_MESSAGE, EXIT_STOPPED);
    }

    const std::optional<std::string> remembered = load_last_output_folder(places.config_file);
    const std::string initial_folder = remembered && !remembered->empty()
                                           ? initial_output_folder(*remembered, places.home_folder)
                                           : places.home_folder;
    const std::string output_folder = dialogs.choose_output_folder(initial_folder);
    if (output_folder.empty()) {
        return report(out, NO_FOLDER_MESSAGE, EXIT_STOPPED);
    }
    save_last_output_folder(output_folder, places.config_file);

    std::vector<NoteEvent> note_events;
    try {
        note_events = read_note_events(file_path);
    } catch (const std::exception& error) {
        return report(out, std::string(READ_FAILED_PREFIX) + describe(error), EXIT_STOPPED);
    }
    if (note_events.empty()) {
        return report(out, NO_NOTES_MESSAGE, EXIT_STOPPED);
    }

    std::string output_path;
    try {
        std::vector<CueRow> csv_rows = build_cue_rows(note_events);
        note_events = std::vector<NoteEvent>();  // not needed any more; give the memory back
        output_path = write_cue_sheet(csv_rows, file_path, output_folder);
    } catch (const std::exception& error) {
        return report(out, std::string(WRITE_FAILED_PREFIX) + describe(error), EXIT_STOPPED);
    }
    return report(out, std::string(EXPORTED_PREFIX) + output_path, EXIT_WRITTEN);
}

}  // namespace cuewright
