// Micro benchmarks of the conversion's steps, each beside the untuned reference code on the
// same input, so their ratio holds however busy the machine is:
//   micro_bench --benchmark_filter=... (see scripts/bench)
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/dense_midi.hpp"
#include "bench/reference/reference_convert.hpp"
#include "convert/cue_sheet.hpp"
#include "convert/note_timeline.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

using cuewright::CueRow;
using cuewright::NoteEvent;
namespace reference = cuewright::reference;

constexpr std::size_t NOTES = 1000000;
constexpr std::uint64_t SEED = 20240611;
constexpr std::size_t TIMECODE_SAMPLES = 4096;

const std::vector<unsigned char>& dense_file() {
    static const std::vector<unsigned char> bytes = cuewright::bench::make_dense_midi(NOTES, SEED);
    return bytes;
}

const std::vector<NoteEvent>& sorted_events() {
    static const std::vector<NoteEvent> events =
        reference::parse_note_events(dense_file().data(), dense_file().size());
    return events;
}

// The notes as the reader collects them before sorting: 16 ascending runs, one per track,
// with ties inside and between runs.
const std::vector<NoteEvent>& collected_events() {
    static const std::vector<NoteEvent> events = [] {
        std::mt19937_64 random(SEED);
        std::vector<NoteEvent> collected;
        collected.reserve(NOTES);
        for (std::size_t track = 0; track < 16; ++track) {
            std::uint64_t ticks = 0;
            for (std::size_t i = 0; i < NOTES / 16; ++i) {
                ticks += random() % 40;
                collected.push_back({static_cast<int>(36 + random() % 48),
                                     cuewright::ticks_to_seconds(ticks, 500000, 480)});
            }
        }
        return collected;
    }();
    return events;
}

// Times of a few hours with any fraction, as MIDI files give them.
const std::vector<double>& show_times() {
    static const std::vector<double> times = [] {
        std::mt19937_64 random(SEED);
        std::vector<double> values(TIMECODE_SAMPLES);
        for (double& value : values) {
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
            const int exponent = static_cast<int>(random() % 124) - 62;
            value = std::ldexp(1.0 + static_cast<double>(random() >> 12) / 4503599627370496.0,
                               exponent);
        }
        return values;
    }();
    return times;
}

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

void parse_tuned(benchmark::State& state) {
    const std::vector<unsigned char>& bytes = dense_file();
    for (auto _ : state) {
        std::vector<NoteEvent> events = cuewright::parse_note_events(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(events.data());
    }
    count_items(state, NOTES);
    count_bytes(state, bytes.size());
}

void parse_reference(benchmark::State& state) {
    const std::vector<unsigned char>& bytes = dense_file();
    for (auto _ : state) {
        std::vector<NoteEvent> events = reference::parse_note_events(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(events.data());
    }
    count_items(state, NOTES);
    count_bytes(state, bytes.size());
}

template <void (*SORT)(std::vector<NoteEvent>&)>
void sort_events(benchmark::State& state) {
    std::vector<NoteEvent> events;
    for (auto _ : state) {
        state.PauseTiming();
        events = collected_events();
        state.ResumeTiming();
        SORT(events);
        benchmark::DoNotOptimize(events.data());
    }
    count_items(state, NOTES);
}

template <std::size_t (*FORMAT)(double, int, char*), const std::vector<double>& (*TIMES)()>
void format_times(benchmark::State& state) {
    const std::vector<double>& times = TIMES();
    char text[cuewright::TIMECODE_CAPACITY];
    for (auto _ : state) {
        for (const double seconds : times) {
            benchmark::DoNotOptimize(FORMAT(seconds, cuewright::FPS, text));
            benchmark::ClobberMemory();
        }
    }
    count_items(state, times.size());
}

void seconds_to_timecode_tuned(benchmark::State& state) {
    for (auto _ : state) {
        for (const double seconds : show_times()) {
            std::string text = cuewright::seconds_to_timecode(seconds, cuewright::FPS);
            benchmark::DoNotOptimize(text.data());
        }
    }
    count_items(state, TIMECODE_SAMPLES);
}

template <std::vector<CueRow> (*BUILD)(const std::vector<NoteEvent>&)>
void build_rows(benchmark::State& state) {
    const std::vector<NoteEvent>& events = sorted_events();
    for (auto _ : state) {
        std::vector<CueRow> rows = BUILD(events);
        benchmark::DoNotOptimize(rows.data());
    }
    count_items(state, events.size());
}

template <std::string (*WRITE)(const std::vector<CueRow>&, const std::string&, const std::string&)>
void write_rows(benchmark::State& state) {
    const std::vector<CueRow> rows = reference::build_cue_rows(sorted_events());
    const std::string folder = bench_folder();
    for (auto _ : state) {
        const std::string path = WRITE(rows, "/bench/micro.mid", folder);
        benchmark::DoNotOptimize(path.data());
    }
    count_items(state, rows.size());
    std::filesystem::remove(std::filesystem::path(folder) / "micro_timecode.csv");
}

}  // namespace

BENCHMARK(parse_reference)->Unit(benchmark::kMillisecond);
BENCHMARK(parse_tuned)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(sort_events, reference::sort_note_events)
    ->Name("sort_reference")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(sort_events, cuewright::sort_note_events)
    ->Name("sort_tuned")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(format_times, reference::format_timecode, show_times)
    ->Name("format_timecode_reference");
BENCHMARK_TEMPLATE(format_times, cuewright::format_timecode, show_times)
    ->Name("format_timecode_tuned");
BENCHMARK_TEMPLATE(format_times, reference::format_timecode, wide_times)
    ->Name("format_timecode_wide_reference");
BENCHMARK_TEMPLATE(format_times, cuewright::format_timecode, wide_times)
    ->Name("format_timecode_wide_tuned");
BENCHMARK(seconds_to_timecode_tuned);
BENCHMARK_TEMPLATE(build_rows, reference::build_cue_rows)
    ->Name("build_rows_reference")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(build_rows, cuewright::build_cue_rows)
    ->Name("build_rows_tuned")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(write_rows, reference::write_cue_sheet)
    ->Name("write_reference")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(write_rows, cuewright::write_cue_sheet)
    ->Name("write_tuned")
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // Keep freed blocks in the heap, so that every iteration after the first works in memory
    // that is already mapped: these benchmarks time the code, not the kernel handing out
    // fresh pages (scripts/bench times the whole conversion, fresh pages and all).
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
