// The note timeline: which events count as struck notes, their times under the single running
// tempo, the order of the result, and the files that cannot be read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "convert/note_timeline.hpp"
#include "files/posix_file.hpp"
#include "tests/midi_fixtures.hpp"
#include "tests/test_support.hpp"

namespace cuewright {
namespace {
using namespace fixtures;

__extension__ typedef unsigned __int128 uint128;

using Timeline = std::vector<std::pair<int, double>>;

std::vector<NoteEvent> parse(const Bytes& file) {
    return parse_note_events(file.data(), file.size());
}

Timeline as_pairs(const std::vector<NoteEvent>& events) {
    Timeline pairs;
    for (const NoteEvent& event : events) {
        pairs.emplace_back(event.note, event.seconds);
    }
    return pairs;
}

Bytes control_change(int controller, int value) {
    return {0xB0, static_cast<unsigned char>(controller), static_cast<unsigned char>(value)};
}

struct TimelineCase {
    const char* name;
    std::uint16_t division;
    std::vector<std::vector<TrackEvent>> tracks;
    Timeline expected;
};

TEST(NoteTimeline, TimesAndOrderOfStruckNotes) {
    std::vector<TrackEvent> all_channels;
    Timeline all_channels_expected;
    for (int channel = 0; channel < 16; ++channel) {
        all_channels.push_back({30, note_on(40 + channel, 100, channel)});
        all_channels_expected.emplace_back(40 + channel, 30.0 * (channel + 1) / 960.0);
    }

    const std::vector<TimelineCase> cases = {
        {"no Set Tempo, 480 ticks per quarter note",
         480,
         {{{240, note_on(60)}, {720, note_on(62)}}},
         {{60, 0.25}, {62, 1.0}}},
        {"96 ticks: a Set Tempo times the note's whole position, no tempo map",
         96,
         {{{96, note_on(60)}, {96, set_tempo(1000000)}, {96, note_on(62)}}},
         {{60, 0.5}, {62, 3.0}}},
        {"track 2 is timed at the last Set Tempo of track 1",
         480,
         {{{0, set_tempo(250000)}, {0, set_tempo(2000000)}, {960, set_tempo(1000000)}},
          {{480, note_on(40)}}},
         {{40, 1.0}}},
        {"the tempo is not reset at the start of a track",
         480,
         {{{480, note_on(50)}, {0, set_tempo(1500000)}}, {{480, note_on(51)}}},
         {{50, 0.5}, {51, 1.5}}},
        {"the tempo keeps carrying through every later track",
         480,
         {{{0, set_tempo(1000000)}},
          {{480, note_on(40)}, {0, set_tempo(250000)}},
          {{480, note_on(41)}}},
         {{41, 0.25}, {40, 1.0}}},
        {"a speed-up mid-track sorts the later note first",
         480,
         {{{960, note_on(60)}, {0, set_tempo(125000)}, {480, note_on(62)}}},
         {{62, 0.375}, {60, 1.0}}},
        {"tracks out of time order: equal times across tracks keep track order",
         480,
         {{{960, note_on(60)}, {0, set_tempo(250000)}, {0, note_on(61)}, {960, note_on(62)}},
          {{960, note_on(70)}, {960, note_on(71)}},
          {{0, set_tempo(500000)}, {480, note_on(80)}, {0, set_tempo(125000)}, {0, note_on(81)}}},
         {{81, 0.125}, {61, 0.5}, {70, 0.5}, {80, 0.5}, {60, 1.0}, {62, 1.0}, {71, 1.0}}},
        {"the delta-time of every kind of event counts",
         480,
         {{{60, control_change(7, 100)},
           {60, {0xC0, 5}},
           {60, {0xE0, 0x00, 0x40}},
           {60, {0xD0, 0x30}},
           {60, {0xA0, 60, 0x20}},
           {60, sysex_event({0x7E, 0x7F, 0xF7})},
           {30, {0xF7, 0x01, 0xF8}},
           {30, meta_event(0x01, {'c', 'u', 'e'})},
           {30, note_off(60)},
           {30, note_on(61, 0)},
           {0, note_on(62)}}},
         {{62, 0.5}}},
        {"Note Off and Note On with velocity 0 never count",
         480,
         {{{0, note_on(60)}, {240, note_off(60)}, {0, note_on(61, 0)}, {240, note_on(62)}}},
         {{60, 0.0}, {62, 0.5}}},
        {"a file of only Note Off and silent Note On, on any channel, has no notes",
         480,
         {{{0, note_off(60)},
           {10, note_on(61, 0)},
           {10, {62, 0}},  // running status, still velocity 0
           {10, note_on(63, 0, 9)},
           {10, note_off(64, 15)}},
          {{0, note_on(65, 0)}}},
         {}},
        {"a Set Tempo of 0 puts every later note at 0 s, before the earlier ones",
         480,
         {{{480, note_on(60)}, {0, set_tempo(0)}, {480, note_on(61)}}, {{960, note_on(62)}}},
         {{61, 0.0}, {62, 0.0}, {60, 0.5}}},
        {"notes on all 16 channels", 480, {all_channels}, all_channels_expected},
        {"note numbers 0 and 127",
         480,
         {{{0, note_on(127)}, {480, note_on(0)}}},
         {{127, 0.0}, {0, 0.5}}},
        {"the same tick in one track keeps file order",
         480,
         {{{0, note_on(45)}, {0, note_on(30)}, {0, note_on(50)}}},
         {{45, 0.0}, {30, 0.0}, {50, 0.0}}},
        {"the same time in tracks 1 and 2 puts track 1 first",
         480,
         {{{480, note_on(70)}, {480, note_on(71)}}, {{480, note_on(20)}, {480, note_on(21)}}},
         {{70, 0.5}, {20, 0.5}, {71, 1.0}, {21, 1.0}}},
        {"the same time reached at different ticks and tempos keeps track order",
         480,
         {{{960, note_on(80)}, {0, set_tempo(250000)}}, {{1920, note_on(81)}}},
         {{80, 1.0}, {81, 1.0}}},
        {"a slow-down mid-track keeps the track in time order; tracks interleave by time",
         480,
         {{{480, note_on(60)}, {0, set_tempo(1000000)}, {480, note_on(62)}},
          {{240, note_on(40)}, {960, note_on(41)}},
          {{0, note_on(30)}, {2400, note_on(31)}}},
         {{30, 0.0}, {60, 0.5}, {40, 0.5}, {62, 2.0}, {41, 2.5}, {31, 5.0}}},
        {"a track without notes among tracks with notes",
         480,
         {{{480, note_on(50)}}, {{0, control_change(7, 1)}}, {{0, note_on(51)}}},
         {{51, 0.0}, {50, 0.5}}},
        {"no tracks at all", 480, {}, {}},
    };
    const std::string folder = make_temp_folder();
    for (const TimelineCase& test : cases) {
        SCOPED_TRACE(test.name);
        const Bytes file = midi_file(test.division, test.tracks);
        EXPECT_EQ(as_pairs(parse(file)), test.expected);
        write_file(folder + "/song.mid", file);
        EXPECT_EQ(as_pairs(read_note_events(folder + "/song.mid")), test.expected);
    }
    remove_folder(folder);
}

TEST(NoteTimeline, FormatWordIsIgnored) {
    const std::vector<std::vector<TrackEvent>> tracks = {
        {{0, set_tempo(1000000)}, {480, note_on(60)}}, {{240, note_on(62)}}};
    const Timeline expected = {{62, 0.5}, {60, 1.0}};
    for (std::uint16_t format : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{2}}) {
        SCOPED_TRACE(format);
        EXPECT_EQ(as_pairs(parse(midi_file(480, tracks, format))), expected);
    }
}

TEST(NoteTimeline, RunningStatus) {
    // 480 ticks per quarter note, default tempo: 120 ticks are 0.125 s.
    const Bytes file = midi_file(
        480, {{{0, note_on(60)},
               {120, {62, 100}},                      // Note On by running status
               {120, {64, 0}},                        // velocity 0 by running status
               {0, meta_event(0x01, {'x'})},          // running status goes on after a meta
               {120, {65, 90}},                       //
               {0, sysex_event({0x43, 0x10, 0xF7})},  // and after a system exclusive event
               {120, {67, 80}},                       //
               {0, {0x80, 60, 64}},                   // Note Off ...
               {120, {69, 64}},                       // ... and by running status: no note
               {0, {0xC0, 5}},                        // program change: one data byte ...
               {0, {7}},                              // ... also by running status
               {0, {0xD5, 3}},                        // channel pressure: one data byte
               {0, {4}},                              //
               {120, note_on(71, 1, 3)}}});
    EXPECT_EQ(as_pairs(parse(file)),
              (Timeline{{60, 0.0}, {62, 0.125}, {65, 0.375}, {67, 0.5}, {71, 0.75}}));
}

TEST(NoteTimeline, ChunksOutsideTheCountedTracksAreIgnored) {
    const Bytes note_60 = track_chunk({{0, note_on(60)}, {0, end_of_track()}});
    const Bytes note_62 = track_chunk({{480, note_on(62)}, {0, end_of_track()}});
    const Bytes garbage_track = track_chunk_raw({0x00, 0x3C, 0x40, 0x81});
    struct Case {
        const char* name;
        Bytes file;
        Timeline expected;
    };
    const std::vector<Case> cases = {
        {"unknown chunks before, between and after the tracks are skipped",
         concat({header_chunk(1, 2, 480), chunk("XFIH", {'M', 'T', 'r', 'k', 0x90, 0x3C}), note_60,
                 chunk("JUNK", {}), note_62, chunk("XFKM", {0xFF, 0xFF})}),
         {{60, 0.0}, {62, 0.5}}},
        {"events after End of Track are ignored, and the next track is still read",
         concat({header_chunk(1, 2, 480),
                 track_chunk_raw(concat({{0x00},
                                         note_on(60),
                                         {0x00},
                                         end_of_track(),
                                         {0x00},
                                         note_on(61),
                                         {0x3C, 0xFF}})),
                 note_62}),
         {{60, 0.0}, {62, 0.5}}},
        {"track chunks beyond the header's count are ignored, even malformed ones",
         concat({header_chunk(1, 1, 480), note_60, note_62, garbage_track}),
         {{60, 0.0}}},
        {"a header chunk longer than 6 bytes is skipped to its end",
         concat({{'M', 'T', 'h', 'd', 0, 0, 0, 8, 0, 1, 0, 1, 0x01, 0xE0, 0x90, 0x3C}, note_62}),
         {{62, 0.5}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(as_pairs(parse(test.file)), test.expected);
    }
}

// A value m * 2^e, exactly.
struct Dyadic {
    uint128 mantissa;
    int exponent;
};

Dyadic to_dyadic(double value) {
    int exponent = 0;
    const double fraction = std::frexp(value, &exponent);
    return {static_cast<std::uint64_t>(std::ldexp(fraction, 53)), exponent - 53};
}

// Half the sum of two positive doubles of nearby size, exactly.
Dyadic midpoint(double a, double b) {
    Dyadic x = to_dyadic(a);
    Dyadic y = to_dyadic(b);
    const int exponent = std::min(x.exponent, y.exponent);
    x.mantissa <<= x.exponent - exponent;
    y.mantissa <<= y.exponent - exponent;
    return {x.mantissa + y.mantissa, exponent - 1};
}

int bits(uint128 value) {
    int count = 0;
    for (; value != 0; value >>= 1) {
        ++count;
    }
    return count;
}

// The sign of value - numerator / divisor, in integer arithmetic.
int compare(Dyadic value, uint128 numerator, uint128 divisor) {
    uint128 left = value.mantissa * divisor;
    uint128 right = numerator;
    if (bits(value.mantissa) + bits(divisor) + std::max(value.exponent, 0) > 127 ||
        bits(numerator) + std::max(-value.exponent, 0) > 127) {
        ADD_FAILURE() << "values too large for the exact check";
        return 0;
    }
    if (value.exponent >= 0) {
        left <<= value.exponent;
    } else {
        right <<= -value.exponent;
    }
    return left < right ? -1 : (left > right ? 1 : 0);
}

// Whether result is the double nearest numerator / divisor, ties to the even mantissa.
bool is_correctly_rounded(double result, uint128 numerator, uint128 divisor) {
    if (!(result > 0.0) || !std::isfinite(result)) {
        return false;
    }
    const double lower = std::nextafter(result, 0.0);
    const double upper = std::nextafter(result, std::numeric_limits<double>::infinity());
    const int above_lower_half = compare(midpoint(lower, result), numerator, divisor);
    const int below_upper_half = compare(midpoint(result, upper), numerator, divisor);
    if (above_lower_half > 0 || below_upper_half < 0) {
        return false;
    }
    if (above_lower_half == 0 || below_upper_half == 0) {
        return to_dyadic(result).mantissa % 2 == 0;
    }
    return true;
}

// The double nearest numerator / divisor (ties to the even mantissa), by long division a bit
// at a time and rounding by hand: another way to the result than ticks_to_seconds takes.
double nearest_double(uint128 numerator, uint128 divisor) {
    if (numerator == 0) {
        return 0.0;
    }
    int exponent = 0;  // the quotient is numerator / divisor * 2^exponent
    while (numerator >= 2 * divisor) {
        divisor <<= 1;
        ++exponent;
    }
    while (numerator < divisor) {
        numerator <<= 1;
        --exponent;
    }
    std::uint64_t mantissa = 0;  // 53 bits of the quotient, from its leading 1
    for (int bit = 0; bit < 53; ++bit) {
        mantissa <<= 1;
        if (numerator >= divisor) {
            mantissa |= 1;
            numerator -= divisor;
        }
        numerator <<= 1;
    }
    // numerator is now twice the remainder: above the divisor, past halfway.
    if (numerator > divisor || (numerator == divisor && mantissa % 2 == 1)) {
        ++mantissa;
    }
    return std::ldexp(static_cast<double>(mantissa), exponent - 52);
}

TEST(TicksToSeconds, LongDivisionModelRoundsAsTheFractionSays) {
    // The model of the random files, on literals: thirds, a tie to even and one just above.
    EXPECT_EQ(nearest_double(1, 3), 0x1.5555555555555p-2);
    EXPECT_EQ(nearest_double(2, 3), 0x1.5555555555555p-1);
    EXPECT_EQ(nearest_double((uint128{1} << 54) + 2, 4), 0x1p52);  // 2^52 + 0.5: to even
    EXPECT_EQ(nearest_double((uint128{1} << 54) + 6, 4), 0x1.0000000000002p52);  // + 1.5
    EXPECT_EQ(nearest_double((uint128{1} << 55) + 3, 4), 0x1p53);  // 2^53 + 0.75: down
    EXPECT_EQ(nearest_double((uint128{1} << 55) + 5, 4), 0x1.0000000000001p53);  // + 1.25: up
    EXPECT_EQ(nearest_double(480 * 500000, 480000000), 0.5);
    EXPECT_EQ(nearest_double(0, 7), 0.0);
}

struct Quotient {
    std::uint64_t ticks;
    std::uint32_t tempo;
    std::uint32_t ticks_per_beat;
};

TEST(TicksToSeconds, IsTheCorrectlyRoundedExactQuotient) {
    std::vector<Quotient> cases;
    for (std::uint32_t ticks_per_beat : {1u, 3u, 7u, 96u, 480u, 0x7FFFu}) {
        for (std::uint64_t count :
             {1ull, 2ull, 3ull, 31ull, 33ull, 1000ull, 4095ull, 65537ull, 1ull << 20, 1ull << 30}) {
            cases.push_back({count * std::uint64_t{LONGEST_DELTA}, SLOWEST_TEMPO, ticks_per_beat});
        }
        // Products just above 2^53, where a double can no longer hold every whole number.
        cases.push_back({(std::uint64_t{1} << 53) + 1, 1, ticks_per_beat});
        cases.push_back({(std::uint64_t{1} << 53) / 3 + 1, 3, ticks_per_beat});
        cases.push_back({std::numeric_limits<std::uint64_t>::max(), SLOWEST_TEMPO, ticks_per_beat});
    }
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 3000; ++i) {
        cases.push_back({random() >> (24 + random() % 40),
                         static_cast<std::uint32_t>(random() >> 40),
                         1 + static_cast<std::uint32_t>(random() % 0x7FFF)});
    }

    int naive_misses = 0;
    for (const Quotient& test : cases) {
        const uint128 numerator = uint128{test.ticks} * test.tempo;
        const uint128 divisor = uint128{test.ticks_per_beat} * 1000000u;
        const double seconds = ticks_to_seconds(test.ticks, test.tempo, test.ticks_per_beat);
        if (numerator == 0) {
            EXPECT_EQ(seconds, 0.0);
            continue;
        }
        EXPECT_TRUE(is_correctly_rounded(seconds, numerator, divisor))
            << test.ticks << " * " << test.tempo << " / (" << test.ticks_per_beat
            << " * 1000000) gave " << std::hexfloat << seconds;
        const double naive = static_cast<double>(test.ticks) * static_cast<double>(test.tempo) /
                             (static_cast<double>(test.ticks_per_beat) * 1e6);
        naive_misses += naive != seconds ? 1 : 0;
    }
    // The cases must include products where plain double arithmetic rounds twice and misses.
    EXPECT_GT(naive_misses, 0);
}

// The fewest ticks at which ticks * tempo / divisor lies above the halfway point between
// lower (a double with an even mantissa) and the next double up. Close above that point only
// the bits beyond the 64th of the quotient show that it is not an exact tie.
std::uint64_t ticks_just_above_halfway(double lower, std::uint32_t tempo, uint128 divisor) {
    const Dyadic low = to_dyadic(lower);
    const uint128 halfway = 2 * low.mantissa + 1;  // times 2^(exponent - 1)
    const int exponent = low.exponent - 1;
    uint128 numerator = halfway * divisor;
    uint128 denominator = tempo;
    if (exponent >= 0) {
        numerator <<= exponent;
    } else {
        denominator <<= -exponent;
    }
    return static_cast<std::uint64_t>(numerator / denominator + 1);
}

TEST(TicksToSeconds, JustAboveHalfwayRoundsUpAndExactTiesRoundToEven) {
    struct Case {
        const char* name;
        Quotient quotient;
        double lower;  // the double just below the quotient
    };
    std::vector<Case> cases;
    // A quotient below 2^63: the largest tick counts at tempo 1.
    for (std::uint64_t step = 0; step < 64; ++step) {
        const double lower = static_cast<double>((std::uint64_t{1} << 63) + (step << 56)) / 1e6;
        if (to_dyadic(lower).mantissa % 2 == 0) {
            cases.push_back({"quotient below 2^63",
                             {ticks_just_above_halfway(lower, 1, 1000000), 1, 1},
                             lower});
        }
    }
    // A quotient of 2^63 or more: the slowest tempo and a divisor just above it.
    for (int step = 0; step < 16; ++step) {
        const double lower = std::ldexp(1.0 + step / 64.0, 63);
        const std::uint32_t tempo = (std::uint32_t{1} << 24) - 1;
        cases.push_back({"quotient of 2^63 or more",
                         {ticks_just_above_halfway(lower, tempo, 17000000u), tempo, 17},
                         lower});
    }
    // Exact ties: (2m + 1) * 15625 / (256 * 1000000) is (2m + 1) / 2^14, halfway between
    // m / 2^13 and (m + 1) / 2^13.
    for (std::uint64_t m : {std::uint64_t{1} << 52, (std::uint64_t{1} << 52) + 1,
                            (std::uint64_t{1} << 53) - 4, (std::uint64_t{1} << 53) - 3}) {
        cases.push_back(
            {"exact tie", {2 * m + 1, 15625, 256}, std::ldexp(static_cast<double>(m), -13)});
    }
    ASSERT_GT(cases.size(), 40u);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const Quotient& q = test.quotient;
        const uint128 numerator = uint128{q.ticks} * q.tempo;
        const uint128 divisor = uint128{q.ticks_per_beat} * 1000000u;
        const double upper = std::nextafter(test.lower, std::numeric_limits<double>::infinity());
        const int against_halfway = compare(midpoint(test.lower, upper), numerator, divisor);
        ASSERT_LE(against_halfway, 0) << "the case is not at or above halfway";
        ASSERT_GT(compare(to_dyadic(upper), numerator, divisor), 0)
            << "the case is not below upper";
        const bool lower_is_even = to_dyadic(test.lower).mantissa % 2 == 0;
        const double expected = against_halfway < 0 || !lower_is_even ? upper : test.lower;
        EXPECT_EQ(ticks_to_seconds(q.ticks, q.tempo, q.ticks_per_beat), expected)
            << q.ticks << " * " << q.tempo << " / (" << q.ticks_per_beat << " * 1000000)";
    }
}

TEST(NoteTimeline, LongDeltasAtTheSlowestTempoAreRoundedOnce) {
    constexpr int NOTE_COUNT = 300;
    for (std::uint16_t ticks_per_beat : {std::uint16_t{1}, std::uint16_t{7}, std::uint16_t{480}}) {
        SCOPED_TRACE(ticks_per_beat);
        const std::vector<NoteEvent> timeline =
            parse(slowest_longest_midi(ticks_per_beat, NOTE_COUNT));
        ASSERT_EQ(timeline.size(), static_cast<std::size_t>(NOTE_COUNT));
        for (int i = 0; i < NOTE_COUNT; ++i) {
            const std::size_t at = static_cast<std::size_t>(i);
            const uint128 numerator = uint128{LONGEST_DELTA} * uint128{at + 1} * SLOWEST_TEMPO;
            EXPECT_EQ(timeline[at].note, i % 128);
            EXPECT_TRUE(is_correctly_rounded(timeline[at].seconds, numerator,
                                             uint128{ticks_per_beat} * 1000000u))
                << "note " << i << ": " << std::hexfloat << timeline[at].seconds;
        }
    }
}

// --- Random files against a model of their timeline ------------------------------------------

void put(Bytes& out, std::initializer_list<unsigned> bytes) {
    for (const unsigned byte : bytes) {
        out.push_back(static_cast<unsigned char>(byte));
    }
}

void put_quantity(Bytes& out, std::uint32_t value) {
    const Bytes bytes = quantity(value);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

struct FileShape {
    std::size_t tracks;
    std::size_t events_per_track;
    bool huge_deltas;  // many delta-times of 2^28 - 1, for times past 2^53 ticks times tempo
    bool long_meta;    // now and then a meta event longer than the pieces a file is read in
    bool coarse;       // delta-times and tempos from a few values, so that equal times abound
    bool slowing;      // Set Tempo events only slow down, so every track's notes are in order
};

// A random file, and the timeline it holds in the order the notes are collected (tracks in
// file order, events in track order), worked out while it is written: one running tempo
// carried from track to track, applied to each note's whole tick position in its track.
struct RandomFile {
    Bytes bytes;
    std::vector<NoteEvent> collected;
};

// What the writing of a random track knows, as the reader should come to know it.
struct TrackModel {
    std::uint32_t division;
    std::uint32_t tempo;
    std::uint64_t ticks;
    bool note_on_running;  // whether the running status is a Note On's
};

// Appends one random event, of any kind there is, to body; false once it ended the track.
bool put_random_event(std::mt19937_64& random, const FileShape& shape, Bytes& body,
                      TrackModel& model, std::vector<NoteEvent>& collected) {
    std::uint32_t delta = static_cast<std::uint32_t>(random() % 40);
    if (shape.coarse) {
        delta = static_cast<std::uint32_t>(random() % 3) * 120;
    } else if (random() % 16 == 0 || (shape.huge_deltas && random() % 4 == 0)) {
        delta = shape.huge_deltas ? 0x0FFFFFFF : static_cast<std::uint32_t>(random() % 0x0FFFFFFF);
    }
    put_quantity(body, delta);
    model.ticks += delta;
    const unsigned kind = static_cast<unsigned>(random() % 100);
    const unsigned channel = static_cast<unsigned>(random() % 16);
    const unsigned note = static_cast<unsigned>(random() % 128);
    if (kind < 45) {
        if (!model.note_on_running || random() % 4 == 0) {
            put(body, {0x90 | channel});  // else by running status
            model.note_on_running = true;
        }
        const unsigned velocity =
            random() % 5 == 0 ? 0u : static_cast<unsigned>(1 + random() % 127);
        put(body, {note, velocity});
        if (velocity != 0) {
            collected.push_back(
                {static_cast<int>(note), nearest_double(uint128{model.ticks} * model.tempo,
                                                        uint128{model.division} * 1000000u)});
        }
    } else if (kind < 63) {
        // Note Off, program change, pitch bend, controller: the running status is theirs now.
        static constexpr unsigned KINDS[] = {0x80, 0x80, 0xC0, 0xE0, 0xB0, 0xB0};
        const unsigned status = KINDS[random() % 6] | channel;
        put(body, {status, note});
        if ((status & 0xF0) != 0xC0) {
            put(body, {static_cast<unsigned>(random() % 128)});
        }
        model.note_on_running = false;
    } else if (kind < 78) {
        const std::uint32_t previous = model.tempo;
        model.tempo = shape.coarse ? 250000u << (random() % 3)
                                   : static_cast<std::uint32_t>(random() % 0x1000000);
        model.tempo = shape.slowing ? std::max(previous, model.tempo) : model.tempo;
        const std::uint32_t tempo = model.tempo;
        const bool longer = random() % 8 == 0;  // only the first three bytes count
        put(body, {0xFF, 0x51, longer ? 4u : 3u, tempo >> 16, (tempo >> 8) & 0xFF, tempo & 0xFF});
        if (longer) {
            put(body, {0x00});
        }
    } else if (kind < 90) {
        // A meta event (any type but End of Track and Set Tempo) or system exclusive.
        const unsigned length = shape.long_meta && random() % 50 == 0
                                    ? static_cast<unsigned>(70000 + random() % 70000)
                                    : static_cast<unsigned>(random() % 6);
        const unsigned type = static_cast<unsigned>(random() % 0x50);
        if (kind < 84) {
            put(body, {0xFF, type == 0x2F || type == 0x51 ? 0x01 : type});
        } else {
            put(body, {random() % 2 == 0 ? 0xF0u : 0xF7u});
        }
        put_quantity(body, length);
        for (unsigned k = 0; k < length; ++k) {
            put(body, {static_cast<unsigned>(random() % 128)});
        }
    } else if (kind < 99) {
        // System common and real-time messages, which leave the running status alone.
        static constexpr unsigned SYSTEM[] = {0xF1, 0xF2, 0xF3, 0xF6, 0xF8, 0xFA, 0xFC, 0xFE};
        const unsigned status = SYSTEM[random() % 8];
        put(body, {status});
        const unsigned length = status == 0xF2 ? 2 : (status == 0xF1 || status == 0xF3) ? 1 : 0;
        for (unsigned k = 0; k < length; ++k) {
            put(body, {static_cast<unsigned>(random() % 128)});
        }
    } else if (random() % 16 != 0) {
        put(body, {0xA0 | channel, note, 0x10});  // aftertouch
        model.note_on_running = false;
    } else {
        put(body, {0xFF, 0x2F, 0x00, 0x00, 0x90, 0x3C, 0x40, 0x12});  // stray bytes after the end
        return false;
    }
    return true;
}

RandomFile random_file(std::uint64_t seed, const FileShape& shape) {
    std::mt19937_64 random(seed);
    static constexpr std::uint16_t DIVISIONS[] = {1, 3, 96, 480, 960, 0x7FFF};
    const std::uint16_t division = DIVISIONS[random() % 6];
    RandomFile file{header_chunk(1, static_cast<std::uint16_t>(shape.tracks), division), {}};
    TrackModel model{division, static_cast<std::uint32_t>(DEFAULT_TEMPO), 0, false};
    for (std::size_t track = 0; track < shape.tracks; ++track) {
        if (random() % 8 == 0) {
            const Bytes alien = chunk("XYZW", {7, 7});  // a chunk to skip
            file.bytes.insert(file.bytes.end(), alien.begin(), alien.end());
        }
        model.ticks = 0;
        model.note_on_running = false;
        Bytes body;
        bool open = true;
        for (std::size_t i = 0; i < shape.events_per_track && open; ++i) {
            open = put_random_event(random, shape, body, model, file.collected);
        }
        if (open && random() % 4 != 0) {
            put(body, {0x00, 0xFF, 0x2F, 0x00});  // else the chunk ends without End of Track
        }
        const Bytes track_bytes = track_chunk_raw(body);
        file.bytes.insert(file.bytes.end(), track_bytes.begin(), track_bytes.end());
    }
    return file;
}

// The notes with the exact bits of their times.
std::vector<std::pair<int, std::uint64_t>> exactly(const std::vector<NoteEvent>& events) {
    std::vector<std::pair<int, std::uint64_t>> notes;
    for (const NoteEvent& event : events) {
        notes.emplace_back(event.note, std::bit_cast<std::uint64_t>(event.seconds));
    }
    return notes;
}

TEST(NoteTimeline, RandomFilesGiveTheModelsTimelineSortedAndStable) {
    struct RandomCase {
        std::uint64_t seed;
        FileShape shape;
        bool from_file;  // read from a file as well
    };
    std::vector<RandomCase> cases;
    // Up to 24 tracks, tempo changes that speed up and slow down inside tracks (so a track
    // holds many ascending runs, at times more than are merged), equal times within and across
    // tracks, times past 2^53, meta events of 70 to 140 KB.
    for (std::uint64_t seed = 1; seed <= 160; ++seed) {
        const std::size_t events = seed % 10 == 0 ? 30000 : seed % 3 == 0 ? 2000 : 150;
        const FileShape shape{1 + seed % 24, events,        seed % 5 == 0,
                              seed % 7 == 0, seed % 2 == 0, false};
        cases.push_back({seed, shape, seed % 4 == 0 || shape.long_meta});
    }
    // Tempos that only slow down keep each track's notes in time order, so that the tracks are
    // merged as they are decoded: from one track to more than are merged at once (which are
    // sorted instead).
    for (const std::size_t tracks : {1u, 2u, 3u, 17u, 255u, 256u, 257u, 300u}) {
        for (std::uint64_t seed = 1; seed <= 8; ++seed) {
            const std::size_t events = tracks > 100 ? 40 : seed % 4 == 0 ? 5000 : 300;
            const FileShape shape{tracks,        events,        seed % 3 == 0,
                                  seed % 4 == 0, seed % 2 == 0, true};
            cases.push_back({seed * 1000 + tracks, shape, seed % 4 == 1});
        }
    }
    const std::string folder = make_temp_folder();
    std::size_t notes = 0;
    for (const RandomCase& test : cases) {
        SCOPED_TRACE("seed " + std::to_string(test.seed) + ", " +
                     std::to_string(test.shape.tracks) + " tracks");
        const RandomFile file = random_file(test.seed, test.shape);
        std::vector<NoteEvent> expected = file.collected;
        std::stable_sort(
            expected.begin(), expected.end(),
            [](const NoteEvent& a, const NoteEvent& b) { return a.seconds < b.seconds; });
        ASSERT_TRUE(exactly(parse(file.bytes)) == exactly(expected));
        if (test.from_file) {
            write_file(folder + "/random.mid", file.bytes);
            ASSERT_TRUE(exactly(read_note_events(folder + "/random.mid")) == exactly(expected));
        }
        notes += expected.size();
    }
    EXPECT_GT(notes, 300000u);
    remove_folder(folder);
}

// Notes far apart and in new tempos: gaps of ticks around the reader's own steps (2^24, 2^48)
// and between them, built from the longest delta-times, each with the tempo left alone, made
// slower, or made so much faster that the later note comes first. Each case is a track of its
// own, so that the file's tracks are merged, and the tempo carries on into the next track.
TEST(NoteTimeline, NotesFarApartAndInNewTemposKeepTheirExactTimes) {
    constexpr std::uint64_t WORD = std::uint64_t{1} << 24;
    constexpr std::uint64_t WIDE = WORD << 24;
    const std::uint64_t GAPS[] = {1,
                                  WORD - 1,
                                  WORD,
                                  WORD + 1,
                                  LONGEST_DELTA,
                                  std::uint64_t{1} << 32,
                                  (std::uint64_t{1} << 40) + WORD - 1,
                                  WIDE + WORD + 1};
    const std::uint32_t TEMPOS[] = {0, 9999999, 1};  // 0: none between the notes
    constexpr std::uint16_t DIVISION = 96;
    std::vector<std::vector<TrackEvent>> tracks;
    std::vector<NoteEvent> collected;
    std::uint32_t tempo = static_cast<std::uint32_t>(DEFAULT_TEMPO);
    for (const std::uint64_t gap : GAPS) {
        for (const std::uint32_t tempo_between : TEMPOS) {
            const int first = static_cast<int>(collected.size() % 128);
            const std::uint64_t first_ticks = 1000;
            collected.push_back({first, nearest_double(uint128{first_ticks} * tempo,
                                                       uint128{DIVISION} * 1000000u)});
            // The gap up to the second note's own delta-time: empty text events, each at the
            // longest delta-time, after the first note in the bytes of its event.
            Bytes first_and_gap = note_on(first);
            std::uint64_t left = gap;
            for (; left > LONGEST_DELTA; left -= LONGEST_DELTA) {
                for (const Bytes& part : {quantity(LONGEST_DELTA), meta_event(0x01, {})}) {
                    first_and_gap.insert(first_and_gap.end(), part.begin(), part.end());
                }
            }
            std::vector<TrackEvent> track{{static_cast<std::uint32_t>(first_ticks), first_and_gap}};
            if (tempo_between != 0) {
                track.push_back({0, set_tempo(tempo_between)});
                tempo = tempo_between;
            }
            const int second = (first + 1) % 128;
            track.push_back({static_cast<std::uint32_t>(left), note_on(second)});
            track.push_back({3, note_on(second, 0)});
            track.push_back({5, note_on(first)});
            const std::uint64_t second_ticks = first_ticks + gap;
            for (const auto& [note, ticks] :
                 {std::pair{second, second_ticks}, std::pair{first, second_ticks + 8}}) {
                collected.push_back(
                    {note, nearest_double(uint128{ticks} * tempo, uint128{DIVISION} * 1000000u)});
            }
            tracks.push_back(track);
        }
    }
    std::vector<NoteEvent> expected = collected;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const NoteEvent& a, const NoteEvent& b) { return a.seconds < b.seconds; });
    EXPECT_TRUE(exactly(parse(midi_file(DIVISION, tracks))) == exactly(expected));
}

// More ascending runs than are merged at once are sorted instead, in the same stable order:
// equal times across tracks keep track order.
TEST(NoteTimeline, FilesOfMoreRunsThanAreMergedAreSortedStably) {
    // 300 tracks of one note each, at 0 to 24.5 s in steps of 0.5 s, 12 or 13 tracks at a time.
    std::vector<std::vector<TrackEvent>> one_note_tracks;
    Timeline by_half_seconds;
    for (int step = 0; step < 50; ++step) {
        for (int track = 0; track < 300; ++track) {
            if (track * 7 % 50 == step) {
                by_half_seconds.emplace_back(track % 128, step * 0.5);
            }
        }
    }
    for (int track = 0; track < 300; ++track) {
        one_note_tracks.push_back(
            {{static_cast<std::uint32_t>(480 * (track * 7 % 50)), note_on(track % 128)}});
    }
    // A track whose tempo falls at every note: 300 notes at tick 480, at 0.300 down to 0.001 s;
    // then one at 0.001 to 0.005 s, at the last tempo.
    std::vector<TrackEvent> falling;
    for (int i = 0; i < 300; ++i) {
        falling.push_back(
            {i == 0 ? 480u : 0u, set_tempo(static_cast<std::uint32_t>(300000 - 1000 * i))});
        falling.push_back({0, note_on(i % 128)});
    }
    std::vector<TrackEvent> after;
    for (int ms = 1; ms <= 5; ++ms) {
        after.push_back({480, note_on(100 + ms)});
    }
    Timeline by_milliseconds;
    for (int ms = 1; ms <= 300; ++ms) {
        by_milliseconds.emplace_back((300 - ms) % 128, ms / 1000.0);
        if (ms <= 5) {
            by_milliseconds.emplace_back(100 + ms, ms / 1000.0);
        }
    }
    EXPECT_EQ(as_pairs(parse(midi_file(480, one_note_tracks))), by_half_seconds);
    EXPECT_EQ(as_pairs(parse(midi_file(480, {falling, after}))), by_milliseconds);
}

// The tracks' notes merged into one timeline for every number of runs that is merged, a power
// of two or not: notes of equal times, within a track and across tracks, tracks that end before
// others, and tracks longer than the notes decoded ahead of the merge at a time.
TEST(NoteTimeline, MergedTracksKeepTrackOrderThenEventOrderAtEqualTimes) {
    struct MergeCase {
        int tracks;
        int notes;  // in the first track; each later track has up to 4 fewer
    };
    const std::vector<MergeCase> cases = {{1, 100}, {2, 33},   {3, 1},   {5, 70},
                                          {17, 65}, {255, 40}, {256, 36}};
    for (const MergeCase& test : cases) {
        SCOPED_TRACE(std::to_string(test.tracks) + " tracks");
        struct Struck {
            std::uint32_t tick;
            int note;
        };
        std::vector<Struck> in_file_order;
        std::vector<std::vector<TrackEvent>> tracks;
        for (int track = 0; track < test.tracks; ++track) {
            std::vector<TrackEvent> events;
            std::uint32_t tick = 0;
            for (int i = 0; i < test.notes - track % 5; ++i) {
                // Three notes at each time; the tracks' times meet at every multiple of 480 ticks.
                const std::uint32_t delta =
                    i % 3 != 0 ? 0 : (i == 0 ? 0 : 80u * static_cast<std::uint32_t>(1 + track % 3));
                tick += delta;
                const int note = (track * 7 + i) % 128;
                events.push_back({delta, note_on(note)});
                in_file_order.push_back({tick, note});
            }
            tracks.push_back(events);
        }
        std::stable_sort(in_file_order.begin(), in_file_order.end(),
                         [](const Struck& a, const Struck& b) { return a.tick < b.tick; });
        Timeline expected;
        for (const Struck& struck : in_file_order) {
            expected.emplace_back(
                struck.note,
                ticks_to_seconds(struck.tick, static_cast<std::uint32_t>(DEFAULT_TEMPO), 480));
        }
        EXPECT_EQ(as_pairs(parse(midi_file(480, tracks))), expected);
    }
}

class ReadNoteEvents : public testing::Test {
protected:
    void SetUp() override { folder = make_temp_folder(); }
    void TearDown() override { remove_folder(folder); }
    std::string folder;
};

std::string read_error(const std::string& path) {
    try {
        read_note_events(path);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no error)";
}

TEST_F(ReadNoteEvents, FilesThatCannotBeReadAreErrorsNamingTheCause) {
    write_file(folder + "/empty.mid", {});
    ASSERT_EQ(mkdir((folder + "/folder.mid").c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::string path;
        const char* cause;
        bool names_path;  // trouble reaching the file names it; trouble inside need not
    };
    const std::vector<Case> cases = {
        {"missing file", folder + "/missing.mid", "No such file or directory", true},
        {"missing folder on the way", folder + "/gone/song.mid", "No such file or directory", true},
        {"a folder", folder + "/folder.mid", "Is a directory", true},
        {"an empty file", folder + "/empty.mid", "MThd", false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string message = read_error(test.path);
        EXPECT_NE(message.find(test.cause), std::string::npos) << message;
        if (test.names_path) {
            EXPECT_EQ(message.rfind("cannot read " + test.path + ": ", 0), 0u) << message;
        }
    }
}

TEST_F(ReadNoteEvents, AFifoIsRefusedAtOnce) {
    const std::string path = folder + "/pipe.mid";
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    const ChildOutcome outcome = run_in_child([&] { return read_error(path); });
    ASSERT_TRUE(outcome.finished) << describe(outcome);
    EXPECT_NE(outcome.output.find("not a regular file"), std::string::npos) << outcome.output;
}

// Another file renamed over the path while it is read is no change to the one being read:
// every reading gives one of the two timelines, whole, and never an error.
TEST_F(ReadNoteEvents, AFileReplacedWhileItIsReadIsReadAsOpened) {
    std::vector<TrackEvent> first;
    std::vector<TrackEvent> second;
    for (int i = 0; i < 100000; ++i) {
        first.push_back({1, note_on(40 + i % 3)});
        second.push_back({2, note_on(50 + i % 5)});
    }
    const Bytes first_file = midi_file(480, {first});
    const Bytes second_file = midi_file(480, {second});
    // At 480 ticks a quarter note and 120 a minute, a tick is 1/960 s.
    Timeline first_timeline;
    Timeline second_timeline;
    for (int i = 0; i < 100000; ++i) {
        first_timeline.emplace_back(40 + i % 3, (i + 1) / 960.0);
        second_timeline.emplace_back(50 + i % 5, (i + 1) / 480.0);
    }
    const std::string path = folder + "/song.mid";
    write_file(path, first_file);

    std::atomic<bool> reading{true};
    std::atomic<int> replaced{0};
    std::thread replacer([&] {
        for (int i = 0; reading; ++i) {
            write_file(folder + "/next.mid", i % 2 == 0 ? second_file : first_file);
            std::rename((folder + "/next.mid").c_str(), path.c_str());
            ++replaced;
        }
    });
    // Reading goes on until the replacer has also had its turns, however the two threads are
    // scheduled, so the names really change under the readings.
    std::string outcomes;
    for (int i = 0; i < 40 || replaced < 40; ++i) {
        try {
            const Timeline timeline = as_pairs(read_note_events(path));
            if (timeline != first_timeline && timeline != second_timeline) {
                outcomes += "a timeline of neither file; ";
            }
        } catch (const std::runtime_error& error) {
            outcomes += std::string(error.what()) + "; ";
        }
    }
    reading = false;
    replacer.join();
    EXPECT_EQ(outcomes, "");
}

#if defined(__linux__)
// A virtual file that says it is a regular file but blocks when read (the kernel's log, which
// only root may open) is read without blocking: the reading fails, or gives what was there, at
// once.
TEST_F(ReadNoteEvents, AVirtualFileThatWouldBlockDoesNotHang) {
    const int log = open("/proc/kmsg", O_RDONLY | O_NONBLOCK);
    if (log < 0) {
        GTEST_SKIP() << (geteuid() == 0 ? "" : "needs root: ") << "cannot open /proc/kmsg ("
                     << std::strerror(errno) << "), so the read that would block is out of reach";
    }
    close(log);
    const std::string path = folder + "/log.mid";
    ASSERT_EQ(symlink("/proc/kmsg", path.c_str()), 0);
    const ChildOutcome outcome = run_in_child([&] { return read_error(path); });
    ASSERT_TRUE(outcome.finished) << describe(outcome);
    EXPECT_NE(outcome.output, "(no error)");
    EXPECT_EQ(outcome.output.find('\n'), std::string::npos) << outcome.output;
}

// A virtual file that says it is empty but holds bytes (the process's status) is read to its
// real end, and its start goes to the check before the rest is read.
TEST_F(ReadNoteEvents, AFileThatSaysItIsEmptyIsReadToItsRealEnd) {
    struct stat status {};
    ASSERT_EQ(stat("/proc/self/status", &status), 0);
    ASSERT_EQ(status.st_size, 0);
    std::string start;
    const std::vector<unsigned char> bytes = read_regular_file(
        "/proc/self/status", std::numeric_limits<std::size_t>::max(), 0,
        [&](const unsigned char* data, std::size_t size) { start.assign(data, data + size); });
    EXPECT_EQ(start.rfind("Name:", 0), 0u) << start;
    EXPECT_GT(bytes.size(), 100u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), start);  // less than the first piece
    EXPECT_NE(read_error("/proc/self/status").find("not a Standard MIDI File"), std::string::npos);
}
#endif

}  // namespace
}  // namespace cuewright
