/*
 * Runs an in-memory MIDI file through parsing and cue building, checking the third row.
 */
#include <gtest/gtest.h>

#include "convert/cue_sheet.hpp"
#include "tests/midi_fixtures.hpp"

namespace cuewright {
namespace {
using namespace fixtures;

TEST(Smoke, ExampleFile) {
    const Bytes file = midi_file(240, {{{0, note_on(36)}, {240, note_on(38)}, {120, note_on(42)}, {120, note_on(36)}}});
    const auto events = parse_note_events(file.data(), file.size());
    ASSERT_EQ(events.size(), 4u);
    const auto rows = build_cue_rows(events);
    EXPECT_EQ(rows[2].label, "Hit 5");
    // The deltas 0 + 240 + 120 put this note at tick 360.
    EXPECT_EQ(rows[2].timecode, "00:00:00:22");
}
}  // namespace
}  // namespace cuewright
