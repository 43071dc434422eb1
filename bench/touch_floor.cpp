// The memory floor of a conversion: fresh memory for 64 bytes per note (a NoteEvent and a
// CueRow each, which the conversion's interface has alive together), written once per page.
//   touch_floor NOTE_COUNT
#include <cstddef>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "convert/cue_sheet.hpp"
#include "convert/note_timeline.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: touch_floor NOTE_COUNT\n");
        return 2;
    }
    constexpr std::size_t PAGE = 4096;
    try {
        const std::size_t notes = std::stoull(argv[1]);
        const std::size_t size = notes * (sizeof(cuewright::NoteEvent) + sizeof(cuewright::CueRow));
        const std::unique_ptr<unsigned char[]> memory(new unsigned char[size]);
        for (std::size_t i = 0; i < size; i += PAGE) {
            memory[i] = 1;
        }
        unsigned sum = 0;
        for (std::size_t i = 0; i < size; i += PAGE) {
            sum += memory[i];
        }
        std::printf("%u pages\n", sum);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "touch_floor: %s\n", error.what());
        return 1;
    }
    return 0;
}
