// The whole conversion without the dialogs, for timing it:
//   convert_cli [--small-pages] INPUT.mid OUTPUT_FOLDER
// reads the notes, builds the rows, frees the notes and writes the cue sheet, as the run
// does, and prints the cue sheet's path. --small-pages turns transparent huge pages off for
// the process (Linux), to show what the conversion's request for them is worth.
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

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

}  // namespace

int main(int argc, char** argv) {
    const bool small_pages = argc == 4 && std::strcmp(argv[1], "--small-pages") == 0;
    if (argc != (small_pages ? 4 : 3)) {
        std::fprintf(stderr, "usage: convert_cli [--small-pages] INPUT.mid OUTPUT_FOLDER\n");
        return 2;
    }
    if (small_pages) {
#if defined(__linux__) && defined(PR_SET_THP_DISABLE)
        if (prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
            std::perror("convert_cli: PR_SET_THP_DISABLE");
            return 2;
        }
#endif
    }
    try {
        std::printf("%s\n", convert(argv[argc - 2], argv[argc - 1]).c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "convert_cli: %s\n", error.what());
        return 1;
    }
    return 0;
}
