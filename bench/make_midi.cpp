// Writes a dense many-track MIDI file for the benchmarks:
//   make_midi OUTPUT NOTE_COUNT [SEED]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "bench/dense_midi.hpp"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: make_midi OUTPUT NOTE_COUNT [SEED]\n");
        return 2;
    }
    try {
        const std::size_t note_count = std::stoull(argv[2]);
        const std::uint64_t seed = argc == 4 ? std::stoull(argv[3]) : 20240611;
        const std::vector<unsigned char> bytes =
            cuewright::bench::make_dense_midi(note_count, seed);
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
