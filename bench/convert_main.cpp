// The whole conversion without the dialogs, for timing it:
//   convert_cli [--small-pages] [--progress] INPUT.mid OUTPUT_FOLDER
// reads the notes, builds the rows, frees the notes and writes the cue sheet, as the run
// does, and prints the cue sheet's path. --small-pages turns transparent huge pages off for
// the process (Linux), to show what the conversion's request for them is worth; --progress
// passes a progress function, as the program's window does (it keeps the last figure and
// goes on), to show what telling the progress costs the core.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "convert/conversion_steps.hpp"
#include "convert/cue_sheet.hpp"
#include "convert/note_timeline.hpp"

namespace {

std::string convert(const std::string& file_path, const std::string& output_folder,
                    const cuewright::Progress& progress) {
    std::vector<cuewright::NoteEvent> note_events =
        cuewright::read_note_events(file_path, progress);
    if (note_events.empty()) {
        throw std::runtime_error("no struck notes");
    }
    const std::vector<cuewright::CueRow> csv_rows =
        cuewright::build_cue_rows(note_events, progress);
    note_events = std::vector<cuewright::NoteEvent>();
    return cuewright::write_cue_sheet(csv_rows, file_path, output_folder, progress);
}

}  // namespace

int main(int argc, char** argv) {
    bool small_pages = false;
    bool with_progress = false;
    int first = 1;  // the first argument that is not an option
    for (; first < argc - 2; ++first) {
        if (std::strcmp(argv[first], "--small-pages") == 0) {
            small_pages = true;
        } else if (std::strcmp(argv[first], "--progress") == 0) {
            with_progress = true;
        } else {
            break;
        }
    }
    if (argc < 3 || first != argc - 2) {
        std::fprintf(stderr,
                     "usage: convert_cli [--small-pages] [--progress] INPUT.mid OUTPUT_FOLDER\n");
        return 2;
    }
    std::uint64_t last_figure = 0;
    cuewright::Progress progress;
    if (with_progress) {
        progress = [&last_figure](std::uint64_t done, std::uint64_t) {
            last_figure = done;
            return true;
        };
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
        std::printf("%s\n", convert(argv[argc - 2], argv[argc - 1], progress).c_str());
        if (with_progress && last_figure != cuewright::WHOLE_RUN) {
            std::fprintf(stderr, "convert_cli: the progress ended at %llu\n",
                         static_cast<unsigned long long>(last_figure));
            return 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "convert_cli: %s\n", error.what());
        return 1;
    }
    return 0;
}
