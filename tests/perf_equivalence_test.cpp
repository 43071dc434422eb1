// The tuned conversion core against the untuned code it replaced (bench/reference): the
// same notes, bit for bit, the same errors, the same timecodes and the same cue sheet bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/dense_midi.hpp"
#include "bench/reference/reference_convert.hpp"
#include "convert/cue_sheet.hpp"
#include "convert/note_timeline.hpp"
#include "tests/midi_fixtures.hpp"

namespace cuewright {
namespace {

using fixtures::Bytes;

// What reading gives: the notes with the exact bits of their times, or the error message.
struct ReadOutcome {
    std::vector<std::pair<int, std::uint64_t>> notes;
    std::string error;
};

template <typename Parse>
ReadOutcome outcome_of(Parse parse, const Bytes& bytes) {
    ReadOutcome outcome;
    try {
        for (const NoteEvent& event : parse(bytes.data(), bytes.size())) {
            outcome.notes.emplace_back(event.note, std::bit_cast<std::uint64_t>(event.seconds));
        }
    } catch (const std::runtime_error& error) {
        outcome.error = error.what();
    }
    return outcome;
}

template <typename Read>
ReadOutcome outcome_of_file(Read read, const std::string& path) {
    ReadOutcome outcome;
    try {
        for (const NoteEvent& event : read(path)) {
            outcome.notes.emplace_back(event.note, std::bit_cast<std::uint64_t>(event.seconds));
        }
    } catch (const std::runtime_error& error) {
        outcome.error = error.what();
    }
    return outcome;
}

void expect_same_outcome(const ReadOutcome& actual, const ReadOutcome& expected,
                         const std::string& what) {
    EXPECT_EQ(actual.error, expected.error) << what;
    EXPECT_EQ(actual.notes.size(), expected.notes.size()) << what;
    if (actual.notes != expected.notes) {
        ADD_FAILURE() << what << ": the notes differ";
    }
}

// A folder for the test's files, removed with it.
struct TempFolder {
    std::string path = fixtures::make_temp_folder();
    TempFolder() = default;
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() { std::filesystem::remove_all(path); }
};

// Checks the tuned reader against the reference on bytes in memory and, with a folder, on
// the same bytes in a file (which the tuned reader reads a piece at a time); returns whether
// they were a readable file, for tests that want to know how many inputs got through.
bool expect_same_reading(const Bytes& bytes, const std::string& what,
                         const TempFolder* folder = nullptr) {
    const ReadOutcome expected = outcome_of(reference::parse_note_events, bytes);
    expect_same_outcome(outcome_of(parse_note_events, bytes), expected, what);
    if (folder != nullptr) {
        const std::string path = folder->path + "/input.mid";
        fixtures::write_file(path, bytes);
        const ReadOutcome expected_from_file = outcome_of_file(reference::read_note_events, path);
        expect_same_outcome(outcome_of_file(read_note_events, path), expected_from_file,
                            what + ", from a file");
    }
    return expected.error.empty();
}

void put(Bytes& out, std::initializer_list<unsigned> bytes) {
    for (const unsigned byte : bytes) {
        out.push_back(static_cast<unsigned char>(byte));
    }
}

void put_quantity(Bytes& out, std::uint32_t value) {
    const Bytes bytes = fixtures::quantity(value);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A track body of every kind of event in random order: notes with and without running status,
// velocity 0, Note Off, one- and two-byte channel messages, system exclusive, system common
// and real-time messages, meta events of any length (Set Tempo ones that speed up and slow
// down), delta-times of one to four bytes, and now and then an early End of Track followed by
// stray bytes.
Bytes messy_track(std::mt19937_64& random, std::size_t events, bool huge_deltas,
                  bool big_payloads) {
    Bytes body;
    bool have_status = false;
    for (std::size_t i = 0; i < events; ++i) {
        const unsigned kind = static_cast<unsigned>(random() % 100);
        std::uint32_t delta = static_cast<std::uint32_t>(random() % 40);
        if (random() % 16 == 0) {
            delta = static_cast<std::uint32_t>(random() % 0x0FFFFFFF);
        }
        if (huge_deltas && random() % 4 == 0) {
            delta = 0x0FFFFFFF;
        }
        put_quantity(body, delta);
        const unsigned channel = static_cast<unsigned>(random() % 16);
        const unsigned note = static_cast<unsigned>(random() % 128);
        if (kind < 45) {
            if (!have_status || random() % 4 == 0) {
                put(body, {0x90 | channel});
                have_status = true;
            }
            put(body, {note, random() % 5 == 0 ? 0u : static_cast<unsigned>(1 + random() % 127)});
        } else if (kind < 55) {
            put(body, {0x80 | channel, note, 64});
            have_status = false;  // running status is now a Note Off's
        } else if (kind < 60) {
            put(body, {0xC0 | channel, note});
            have_status = false;
        } else if (kind < 63) {
            put(body, {0xE0 | channel, note, static_cast<unsigned>(random() % 128)});
            have_status = false;
        } else if (kind < 78) {
            const std::uint32_t tempo = static_cast<std::uint32_t>(random() % 0x1000000);
            const unsigned length = random() % 8 == 0 ? 4 : 3;
            put(body, {0xFF, 0x51, length, tempo >> 16, (tempo >> 8) & 0xFF, tempo & 0xFF});
            if (length == 4) {
                put(body, {0x00});
            }
        } else if (kind < 84) {
            // Now and then a meta event longer than the reader's pieces of the file.
            const unsigned length = big_payloads && random() % 50 == 0
                                        ? static_cast<unsigned>(30000 + random() % 70000)
                                        : static_cast<unsigned>(random() % 6);
            // Any meta type but End of Track and Set Tempo, which have their own cases.
            unsigned meta_type = static_cast<unsigned>(random() % 0x50);
            meta_type = meta_type == 0x2F || meta_type == 0x51 ? 0x01 : meta_type;
            put(body, {0xFF, meta_type});
            put_quantity(body, length);
            for (unsigned k = 0; k < length; ++k) {
                put(body, {static_cast<unsigned>(random() % 256)});
            }
        } else if (kind < 90) {
            const unsigned length = static_cast<unsigned>(random() % 5);
            put(body, {random() % 2 == 0 ? 0xF0u : 0xF7u, length});
            for (unsigned k = 0; k < length; ++k) {
                put(body, {static_cast<unsigned>(random() % 128)});
            }
        } else if (kind < 96) {
            static constexpr unsigned SYSTEM[] = {0xF1, 0xF2, 0xF3, 0xF6, 0xF8, 0xFA, 0xFC, 0xFE};
            const unsigned status = SYSTEM[random() % 8];
            put(body, {status});
            const unsigned length = status == 0xF2 ? 2 : (status == 0xF1 || status == 0xF3) ? 1 : 0;
            for (unsigned k = 0; k < length; ++k) {
                put(body, {static_cast<unsigned>(random() % 128)});
            }
        } else if (kind < 99 || random() % 32 != 0) {
            put(body, {0xB0 | channel, note, static_cast<unsigned>(random() % 128)});
            have_status = false;
        } else {
            put(body, {0xFF, 0x2F, 0x00, 0x12, 0x34});  // stray bytes after End of Track
        }
    }
    put(body, {0x00, 0xFF, 0x2F, 0x00});
    return body;
}

Bytes messy_file(std::uint64_t seed, std::size_t tracks, std::size_t events_per_track,
                 bool huge_deltas = false, bool big_payloads = false) {
    std::mt19937_64 random(seed);
    static constexpr std::uint16_t DIVISIONS[] = {1, 3, 96, 480, 960, 0x7FFF};
    const std::uint16_t division = DIVISIONS[random() % 6];
    Bytes file = fixtures::header_chunk(1, static_cast<std::uint16_t>(tracks), division);
    for (std::size_t track = 0; track < tracks; ++track) {
        if (random() % 8 == 0) {
            const Bytes alien = fixtures::concat({{'X', 'Y', 'Z', 'W', 0, 0, 0, 2}, {7, 7}});
            file.insert(file.end(), alien.begin(), alien.end());  // a chunk to skip
        }
        const Bytes chunk = fixtures::track_chunk_raw(
            messy_track(random, events_per_track, huge_deltas, big_payloads));
        file.insert(file.end(), chunk.begin(), chunk.end());
    }
    return file;
}

TEST(ReaderEquivalence, DenseGeneratedFiles) {
    // The larger ones have tracks many times longer than the pieces a file is read in.
    const TempFolder folder;
    for (const std::size_t notes : {0u, 1u, 15u, 16u, 17u, 1000u, 200000u}) {
        expect_same_reading(bench::make_dense_midi(notes, 7 + notes),
                            "dense file of " + std::to_string(notes) + " notes", &folder);
    }
}

TEST(ReaderEquivalence, EveryKindOfEventAndTempoChange) {
    // Tempo changes inside note tracks split the timeline into many ascending stretches:
    // a few, and more than a merge of all of them at once would take.
    const TempFolder folder;
    std::size_t readable = 0;
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
        const std::size_t tracks = 1 + seed % 24;
        const std::size_t events = seed % 3 == 0 ? 2000 : 150;
        readable += expect_same_reading(
            messy_file(seed, tracks, events, seed % 5 == 0, seed % 7 == 0),
            "messy file, seed " + std::to_string(seed), seed % 4 == 0 ? &folder : nullptr);
    }
    EXPECT_GT(readable, 250u);
}

TEST(ReaderEquivalence, AnyNumberOfAscendingStretches) {
    // Each track, and each drop of the tempo inside a track, starts a new ascending stretch
    // of the timeline: from one stretch up to far more than are merged in one go.
    const TempFolder folder;
    for (const std::size_t stretches : {1u, 2u, 3u, 255u, 256u, 257u, 1000u}) {
        std::vector<std::vector<fixtures::TrackEvent>> tracks;
        std::vector<fixtures::TrackEvent> dropping;  // one track whose tempo keeps dropping
        for (std::size_t i = 0; i < stretches; ++i) {
            tracks.push_back({{static_cast<std::uint32_t>(i % 7), fixtures::note_on(40)},
                              {3, fixtures::note_on(41)},
                              {0, fixtures::note_on(42, 0)},
                              {5, fixtures::note_on(43)}});
            dropping.push_back({2, fixtures::set_tempo(i % 2 == 0 ? 900000 : 300000)});
            dropping.push_back({static_cast<std::uint32_t>(i % 3), fixtures::note_on(50)});
            dropping.push_back({1, fixtures::note_on(51)});
        }
        expect_same_reading(fixtures::midi_file(96, tracks), std::to_string(stretches) + " tracks",
                            &folder);
        expect_same_reading(fixtures::midi_file(96, {dropping}, 0),
                            std::to_string(stretches) + " tempo drops in one track", &folder);
    }
}

TEST(ReaderEquivalence, TimesPastTwoToThe53) {
    // Delta-times of 2^28 - 1 ticks at slow tempos push the products past 2^53, where the
    // exact 128-bit division takes over.
    const TempFolder folder;
    std::size_t readable = 0;
    for (std::uint64_t seed = 1000; seed < 1040; ++seed) {
        readable += expect_same_reading(messy_file(seed, 3, 3000, true),
                                        "huge deltas, seed " + std::to_string(seed), &folder);
    }
    EXPECT_GT(readable, 30u);
}

TEST(ReaderEquivalence, EveryTruncationAndDamagedByte) {
    // The first error in file order wins, with the same words and byte offset.
    const TempFolder folder;
    const Bytes original = messy_file(42, 4, 60);
    for (std::size_t size = 0; size <= original.size(); ++size) {
        expect_same_reading(Bytes(original.begin(), original.begin() + static_cast<long>(size)),
                            "cut to " + std::to_string(size) + " bytes",
                            size % 16 == 0 || size + 16 > original.size() ? &folder : nullptr);
    }
    std::mt19937_64 random(99);
    for (int trial = 0; trial < 20000; ++trial) {
        Bytes damaged = original;
        const int changes = 1 + static_cast<int>(random() % 3);
        for (int k = 0; k < changes; ++k) {
            damaged[random() % damaged.size()] = static_cast<unsigned char>(random());
        }
        expect_same_reading(damaged, "damaged, trial " + std::to_string(trial),
                            trial % 64 == 0 ? &folder : nullptr);
        if (HasFailure()) {
            return;
        }
    }
}

TEST(ReaderEquivalence, FilesThatCannotBeOpened) {
    const TempFolder folder;
    for (const std::string& path : {folder.path + "/missing.mid", folder.path}) {
        const ReadOutcome expected = outcome_of_file(reference::read_note_events, path);
        EXPECT_FALSE(expected.error.empty()) << path;
        expect_same_outcome(outcome_of_file(read_note_events, path), expected, path);
    }
}

TEST(SortEquivalence, StableOnRunsAndTies) {
    std::mt19937_64 random(5);
    for (int trial = 0; trial < 300; ++trial) {
        // A few ascending runs (or many short ones) of times from a small set, so ties are
        // common inside and across runs; the note number tells the original order apart.
        const std::size_t runs = 1 + random() % (trial % 10 == 0 ? 400 : 40);
        const std::size_t count = random() % 3000;
        std::vector<NoteEvent> events;
        double time = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (random() % std::max<std::size_t>(1, count / runs) == 0) {
                time = static_cast<double>(random() % 50) / 4;
            }
            time += static_cast<double>(random() % 3) / 4;
            events.push_back({static_cast<int>(i), time});
        }
        std::vector<NoteEvent> expected = events;
        std::stable_sort(
            expected.begin(), expected.end(),
            [](const NoteEvent& a, const NoteEvent& b) { return a.seconds < b.seconds; });
        sort_note_events(events);
        ASSERT_EQ(events.size(), expected.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            ASSERT_EQ(events[i].note, expected[i].note) << "trial " << trial << ", at " << i;
            ASSERT_EQ(events[i].seconds, expected[i].seconds);
        }
    }
}

// Timecodes of the tuned formatter and the reference for one time, texts or errors.
void expect_same_timecode(double seconds, int fps) {
    char expected[TIMECODE_CAPACITY];
    char actual[TIMECODE_CAPACITY];
    std::string expected_error;
    std::string actual_error;
    std::size_t expected_length = 0;
    std::size_t actual_length = 0;
    try {
        expected_length = reference::format_timecode(seconds, fps, expected);
    } catch (const std::invalid_argument& error) {
        expected_error = error.what();
    }
    try {
        actual_length = format_timecode(seconds, fps, actual);
    } catch (const std::invalid_argument& error) {
        actual_error = error.what();
    }
    ASSERT_EQ(actual_error, expected_error) << seconds << " at " << fps;
    ASSERT_EQ(std::string_view(actual, actual_length), std::string_view(expected, expected_length))
        << std::hexfloat << seconds << " at " << fps;
}

// The time and a few of its floating-point neighbours on either side.
template <typename Check>
void around(double seconds, Check check) {
    double below = seconds;
    double above = seconds;
    check(seconds);
    for (int step = 0; step < 3; ++step) {
        below = std::nextafter(below, 0.0);
        above = std::nextafter(above, std::numeric_limits<double>::infinity());
        check(below);
        check(above);
    }
}

TEST(TimecodeEquivalence, RandomTimes) {
    std::mt19937_64 random(11);
    // Show times of up to a day with any fraction; then any bit pattern of a finite
    // non-negative double, which covers every binary order of magnitude.
    for (int i = 0; i < 3000000; ++i) {
        const double seconds = static_cast<double>(random() % 86400000000ull) / 1e6 +
                               static_cast<double>(random() % 1000) / 1e9;
        expect_same_timecode(seconds, FPS);
    }
    for (int i = 0; i < 1500000; ++i) {
        // Below 0x43F0000000000000, the bits of 2^64.
        expect_same_timecode(std::bit_cast<double>(random() % 0x43F0000000000000), FPS);
    }
    if (HasFailure()) {
        return;
    }
    for (const int fps : {1, 24, 25, 29, 60, 120, 999}) {
        for (int i = 0; i < 100000; ++i) {
            expect_same_timecode(static_cast<double>(random() % 360000000) / 1000.0 +
                                     std::ldexp(static_cast<double>(random() % 1024), -20),
                                 fps);
        }
    }
}

TEST(TimecodeEquivalence, FrameSecondMinuteAndHourBoundaries) {
    const auto check = [](double seconds) { expect_same_timecode(seconds, FPS); };
    // Near every frame edge of the first minutes and of a time hours in, near half frames
    // (the ties), and near whole minutes and hours far out.
    for (int frame = 0; frame <= 30 * 240; ++frame) {
        around(frame / 30.0, check);
        around((frame + 0.5) / 30.0, check);
        around(36000.0 + frame / 30.0, check);
    }
    for (std::uint64_t k = 0; k < 20000; ++k) {
        around(static_cast<double>(k * 60), check);
        around(static_cast<double>(k * 3600), check);
        around(static_cast<double>(k * 3600) - 1.0 / 60, check);
        around(static_cast<double>(k * 3600) - 0.01, check);
    }
    for (int power = 20; power <= 64; ++power) {
        const double edge = std::ldexp(1.0, power);
        around(edge, check);
        around(edge - 3600.0, check);
        around(edge - 1.0 / 30, check);
    }
    // Ties to even: 22.5 and 7.5 frames, and every exact half frame of the first seconds.
    for (int half = 1; half < 2 * 30 * 4; half += 2) {
        check(half / 60.0);
        check(100.0 + half / 60.0);
    }
}

TEST(TimecodeEquivalence, SameErrors) {
    for (const double seconds :
         {-1.0, -0.0, -1e-300, std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::quiet_NaN(), 18446744073709551616.0, 1e300}) {
        expect_same_timecode(seconds, FPS);
    }
    for (const int fps : {0, -30, 1000, 1, 999}) {
        expect_same_timecode(1.5, fps);
    }
}

// The cue sheet file that the tuned code writes for bytes, and the reference's bytes.
void expect_same_cue_sheet(const Bytes& bytes, const std::string& folder) {
    const std::string path = folder + "/take.1.mid";
    fixtures::write_file(path, bytes);
    const std::vector<NoteEvent> reference_events = reference::read_note_events(path);
    const std::string expected =
        reference::cue_sheet_bytes(reference::build_cue_rows(reference_events));
    const std::vector<CueRow> rows = build_cue_rows(read_note_events(path));
    const std::string written = write_cue_sheet(rows, path, folder);
    EXPECT_EQ(written, folder + "/take.1_timecode.csv");
    const std::string actual = fixtures::read_file(written);
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_TRUE(actual == expected) << "the cue sheets differ";
}

TEST(CueSheetEquivalence, WholeFileBytes) {
    const std::string folder = fixtures::make_temp_folder();
    // Large enough to fill the writer's buffer many times over.
    expect_same_cue_sheet(bench::make_dense_midi(300000, 17), folder);
    expect_same_cue_sheet(bench::make_dense_midi(1, 18), folder);
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        const Bytes bytes = messy_file(seed, 1 + seed % 6, 400, seed % 4 == 0);
        if (outcome_of(reference::parse_note_events, bytes).notes.empty()) {
            continue;
        }
        expect_same_cue_sheet(bytes, folder);
    }
    std::filesystem::remove_all(folder);
}

TEST(CueSheetEquivalence, RowsOfAnyShape) {
    // Rows that build_cue_rows never makes but other code may: any number (negative ones
    // included), any labels and timecodes up to their capacity, empty fields.
    std::mt19937_64 random(23);
    std::vector<CueRow> rows;
    for (int i = 0; i < 100000; ++i) {
        CueRow row{};
        const int kind = static_cast<int>(random() % 5);
        row.number = kind == 0   ? std::numeric_limits<int>::min() + static_cast<int>(random() % 9)
                     : kind == 1 ? std::numeric_limits<int>::max() - static_cast<int>(random() % 9)
                                 : static_cast<int>(random() % 200000) - 100;
        row.label = std::string(random() % 9, 'L');
        row.timecode = std::string(random() % (TIMECODE_CAPACITY + 1), '7');
        row.color = std::string(random() % 7, 'C');
        rows.push_back(row);
    }
    const std::string folder = fixtures::make_temp_folder();
    const std::string written = write_cue_sheet(rows, "/any/rows.mid", folder);
    EXPECT_TRUE(fixtures::read_file(written) == reference::cue_sheet_bytes(rows));
    std::filesystem::remove_all(folder);
}

TEST(CueSheetEquivalence, RowsFromTimelines) {
    std::mt19937_64 random(31);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<NoteEvent> events(1 + random() % 2000);
        const int low = static_cast<int>(random() % 128);
        const int spread = 1 + static_cast<int>(random() % static_cast<unsigned>(128 - low));
        double time = 0;
        for (NoteEvent& event : events) {
            time += static_cast<double>(random() % 1000) / 997;
            event = {low + static_cast<int>(random() % static_cast<unsigned>(spread)), time};
        }
        const std::vector<CueRow> expected = reference::build_cue_rows(events);
        const std::vector<CueRow> actual = build_cue_rows(events);
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t i = 0; i < actual.size(); ++i) {
            ASSERT_EQ(actual[i].number, expected[i].number);
            ASSERT_EQ(std::string_view(actual[i].label), std::string_view(expected[i].label));
            ASSERT_EQ(std::string_view(actual[i].timecode), std::string_view(expected[i].timecode));
            ASSERT_EQ(std::string_view(actual[i].color), std::string_view(expected[i].color));
        }
    }
}

}  // namespace
}  // namespace cuewright
