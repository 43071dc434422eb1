// Micro benchmarks of the conversion's steps on 1M notes in memory (the reader also from a
// file), for comparing changes to one step side by side in one run:
//   micro_bench --benchmark_filter=... (see scripts/bench)
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/dense_midi.hpp"
#include "convert/cue_sheet.hpp"
#include "convert/note_timeline.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

using cuewright::CueRow;
using cuewright::NoteEvent;

constexpr std::size_t NOTES = 1000000;
// The same as make_midi's default seed, so that program run with a note count of 1000000 and no
// further arguments writes the very bytes dense_file() holds.
constexpr std::uint64_t SEED = 20240611;
constexpr std::size_t TIMECODE_SAMPLES = 4096;

// Made on the first call and kept until the program ends, so the benchmarks share one copy.
// Callers take the reference before their timed loop, which keeps the making of the file out of
// the figures.
const std::vector<unsigned char>& dense_file() {
    static const std::vector<unsigned char> bytes = cuewright::bench::make_dense_midi(NOTES, SEED);
    return bytes;
}

const std::vector<NoteEvent>& sorted_events() {
    static const std::vector<NoteEvent> events =
        cuewright::parse_note_events(dense_file().data(), dense_file().size());
    return events;
}

// The same notes with a tempo that falls halfway through each track: runs out of time order.
const std::vector<unsigned char>& falling_file() {
    static const std::vector<unsigned char> bytes =
        cuewright::bench::make_dense_midi(NOTES, SEED, cuewright::bench::DENSE_NOTE_TRACKS, true);
    return bytes;
}

// Times of a few hours with any fraction, as MIDI files give them.
const std::vector<double>& show_times() {
    static const std::vector<double> times = [] {
        std::mt19937_64 random(SEED);
        std::vector<double> values(TIMECODE_SAMPLES);
        for (double& value : values) {
            // The first term is 0 to 71999.999 s in whole milliseconds, just under 20 hours; the
            // second adds 0 to 0.0000999 s, so that times fall between milliseconds. Draws of
            // 5432109 and 250 give 5432.109 + 0.000025 = 5432.109025 s.
            value = static_cast<double>(random() % 72000000) / 1000.0 +
                    static_cast<double>(random() % 1000) / 1e7;
        }
        return values;
    }();
    return times;
}

// Times spread over every binary order of magnitude up to 2^62 seconds.
const std::vector<double>& wide_times() {
    static const std::vector<double> times = [] {
        std::mt19937_64 random(SEED);
        std::vector<double> values(TIMECODE_SAMPLES);
        for (double& value : values) {
            // The remainder, 0 to 123, becomes an int before 62 is taken off, as the unsigned
            // value would wrap below zero. The exponent is thus -62 to 61.
            const int exponent = static_cast<int>(random() % 124) - 62;
            // Dropping 12 of the 64 random bits leaves 52, and the divisor is 2^52, so the factor
            // is at least 1 and below 2, and the largest time stays just under 2^62.
            value = std::ldexp(1.0 + static_cast<double>(random() >> 12) / 4503599627370496.0,
                               exponent);
        }
        return values;
    }();
    return times;
}

// Call it after the timed loop, when state.iterations() is the number of rounds run; the library
// turns the total into a rate per second.
void count_items(benchmark::State& state, std::size_t per_iteration) {
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(per_iteration));
}

void count_bytes(benchmark::State& state, std::size_t per_iteration) {
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(per_iteration));
}

std::string bench_folder() {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / "cuewright_micro_bench";
    std::filesystem::create_directories(folder);
    return folder.string();
}

void parse_in_memory(benchmark::State& state) {
    const std::vector<unsigned char>& bytes = dense_file();
    for (auto _ : state) {
        std::vector<NoteEvent> events = cuewright::parse_note_events(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(events.data());
    }
    count_items(state, NOTES);
    count_bytes(state, bytes.size());
}

// The file is written once, before the loop, so only the reading is timed, opening included.
void read_from_file(benchmark::State& state) {
    const std::vector<unsigned char>& bytes = dense_file();
    const std::string path = bench_folder() + "/micro.mid";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // The result of fclose counts too: buffered bytes may be written only then, and a failure
    // would leave a cut-off file to be timed.
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
        std::fclose(file) != 0) {
        state.SkipWithError("cannot write the MIDI file");
        return;
    }
    for (auto _ : state) {
        std::vector<NoteEvent> events = cuewright::read_note_events(path);
        benchmark::DoNotOptimize(events.data());
    }
    count_items(state, NOTES);
    count_bytes(state, bytes.size());
    std::filesystem::remove(path);
}

// Holds as many notes as parse_in_memory, so the gap between the two rates shows what runs out of
// time order cost the reader.
void parse_falling(benchmark::State& state) {
    const std::vector<unsigned char>& bytes = falling_file();
    for (auto _ : state) {
        std::vector<NoteEvent> events = cuewright::parse_note_events(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(events.data());
    }
    count_items(state, NOTES);
    count_bytes(state, bytes.size());
}

// The sample source is a template argument, so one body serves both sets of times. One iteration
// converts all 4096 samples: a reported 409600 ns means 100 ns a timecode.
template <const std::vector<double>& (*TIMES)()>
void timecode_text(benchmark::State& state) {
    for (auto _ : state) {
        for (const double seconds : TIMES()) {
            std::string text = cuewright::seconds_to_timecode(seconds, cuewright::FPS);
            benchmark::DoNotOptimize(text.data());
        }
    }
    count_items(state, TIMECODE_SAMPLES);
}

void build_rows(benchmark::State& state) {
    const std::vector<NoteEvent>& events = sorted_events();
    for (auto _ : state) {
        std::vector<CueRow> rows = cuewright::build_cue_rows(events);
        benchmark::DoNotOptimize(rows.data());
    }
    count_items(state, events.size());
}

// The rows are built before the loop, so that only the writing is timed.
void write_rows(benchmark::State& state) {
    const std::vector<CueRow> rows = cuewright::build_cue_rows(sorted_events());
    const std::string folder = bench_folder();
    for (auto _ : state) {
        const std::string path = cuewright::write_cue_sheet(rows, "/bench/micro.mid", folder);
        benchmark::DoNotOptimize(path.data());
    }
    count_items(state, rows.size());
    // The name follows from the "micro.mid" passed above, so change both together: remove() does
    // not complain about a file that is not there, and the sheet would stay behind.
    std::filesystem::remove(std::filesystem::path(folder) / "micro_timecode.csv");
}

}  // namespace

BENCHMARK(parse_in_memory)->Unit(benchmark::kMillisecond);
BENCHMARK(read_from_file)->Unit(benchmark::kMillisecond);
BENCHMARK(parse_falling)->Unit(benchmark::kMillisecond);
// Name() sets what the report shows and what --benchmark_filter matches, in place of the
// template's own name.
BENCHMARK_TEMPLATE(timecode_text, show_times)->Name("timecode_show_times");
BENCHMARK_TEMPLATE(timecode_text, wide_times)->Name("timecode_wide_times");
BENCHMARK(build_rows)->Unit(benchmark::kMillisecond);
BENCHMARK(write_rows)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // Keep freed blocks in the heap, so that every iteration after the first works in memory
    // that is already mapped: these benchmarks time the code, not the kernel handing out
    // fresh pages (scripts/bench times the whole conversion, fresh pages and all).
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
    benchmark::Initialize(&argc, argv);
    // Initialize has taken the options it knows out of argv, so whatever is left is a mistake;
    // stopping here keeps a misspelt filter from running every benchmark.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
