// The whole conversion without the dialogs, for timing it:
//   convert_cli [--reference] INPUT.mid OUTPUT_FOLDER
// reads the notes, builds the rows, frees the notes and writes the cue sheet, as the run
// does, and prints the cue sheet's path. --reference runs the untuned code instead.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "app/large_pages.hpp"
#include "bench/reference/reference_convert.hpp"
#include "convert/cue_sheet.hpp"
#include "convert/note_timeline.hpp"

namespace {

std::string convert(const std::string& file_path, const std::string& output_folder) {
    std::vector<cuewright::NoteEvent> note_events = cuewright::read_note_events(file_path);
    if (note_events.empty()) {
        throw std::runtime_error("no struck notes");
    }
    const std::vector<cuewright::CueRow> csv_rows = cuewright::build_cue_rows(note_events);
    note_events = std::vector<cuewright::NoteEvent>();
    return cuewright::write_cue_sheet(csv_rows, file_path, output_folder);
}

std::string convert_reference(const std::string& file_path, const std::string& output_folder) {
    namespace reference = cuewright::reference;
    std::vector<cuewright::NoteEvent> note_events = reference::read_note_events(file_path);
    if (note_events.empty()) {
        throw std::runtime_error("no struck notes");
    }
    const std::vector<cuewright::CueRow> csv_rows = reference::build_cue_rows(note_events);
    note_events = std::vector<cuewright::NoteEvent>();
    return reference::write_cue_sheet(csv_rows, file_path, output_folder);
}

}  // namespace

int main(int argc, char** argv) {
    const bool use_reference = argc == 4 && std::strcmp(argv[1], "--reference") == 0;
    if (argc != (use_reference ? 4 : 3)) {
        std::fprintf(stderr, "usage: convert_cli [--reference] INPUT.mid OUTPUT_FOLDER\n");
        return 2;
    }
    // As the program does it.
    cuewright::large_block_advice = cuewright::ask_for_large_pages;
    const std::string file_path = argv[argc - 2];
    const std::string output_folder = argv[argc - 1];
    try {
        const std::string output_path = use_reference ? convert_reference(file_path, output_folder)
                                                      : convert(file_path, output_folder);
        std::printf("%s\n", output_path.c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "convert_cli: %s\n", error.what());
        return 1;
    }
    return 0;
}
