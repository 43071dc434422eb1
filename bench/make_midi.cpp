// Writes a dense many-track MIDI file for the benchmarks:
//   make_midi OUTPUT NOTE_COUNT [SEED [NOTE_TRACKS [falling]]]
// with 16 note tracks unless told otherwise, and with "falling" a tempo that falls halfway
// through each note track.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "bench/dense_midi.hpp"

int main(int argc, char** argv) {
    const bool falling = argc == 6 && std::strcmp(argv[5], "falling") == 0;
    if (argc < 3 || argc > 6 || (argc == 6 && !falling)) {
        std::fprintf(stderr, "usage: make_midi OUTPUT NOTE_COUNT [SEED [NOTE_TRACKS [falling]]]\n");
        return 2;
    }
    try {
        const std::size_t note_count = std::stoull(argv[2]);
        const std::uint64_t seed = argc >= 4 ? std::stoull(argv[3]) : 20240611;
        const std::size_t note_tracks =
            argc >= 5 ? std::stoull(argv[4]) : cuewright::bench::DENSE_NOTE_TRACKS;
        if (note_tracks == 0 || note_tracks > 65534) {
            std::fprintf(stderr, "make_midi: NOTE_TRACKS must be 1 to 65534\n");
            return 2;
        }
        const std::vector<unsigned char> bytes =
            cuewright::bench::make_dense_midi(note_count, seed, note_tracks, falling);
        std::FILE* file = std::fopen(argv[1], "wb");
        if (file == nullptr) {
            std::perror(argv[1]);
            return 1;
        }
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        if (std::fclose(file) != 0 || !written) {
            std::perror(argv[1]);
            return 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_midi: %s\n", error.what());
        return 2;
    }
    return 0;
}
