/*
 * Parses one small and one big MIDI file and builds their cue rows while a recording hook is
 * installed in large_block_advice. The hook appends each announced block to advised_blocks, which
 * is emptied before the small file runs. The test then compares those blocks with the finished
 * vectors' memory.
 */
#include <gtest/gtest.h>

#include "convert/cue_sheet.hpp"
#include "tests/midi_fixtures.hpp"

namespace cuewright {
namespace {
using namespace fixtures;

struct Block {
    const void* start;
    std::size_t size;
};

std::vector<Block> advised_blocks;

void record_block(void* start, std::size_t size) {
    advised_blocks.push_back({start, size});
}

// The program learns of the timeline's and the rows' memory before they are filled, and only
// of blocks large enough to matter; the results are the same with or without the hint.
TEST(LargeBlockAdvice, TimelineAndRowsAreAnnouncedOnlyWhenLarge) {
    // Integer division rounds down, so one more note passes the limit: with 100 bytes and 16-byte
    // notes, 7 notes take 112.
    const std::size_t many = LARGE_BLOCK_SIZE / sizeof(NoteEvent) + 1;
    std::vector<TrackEvent> events;
    for (std::size_t i = 0; i < many; ++i) {
        events.push_back({1, note_on(36 + static_cast<int>(i % 3))});
    }
    const Bytes big = midi_file(480, {events});
    const Bytes small = midi_file(480, {{{0, note_on(36)}, {10, note_on(40)}}});

    // Parsed before the hook is installed, as the baseline for the last loop.
    const std::vector<NoteEvent> unadvised = parse_note_events(big.data(), big.size());
    large_block_advice = record_block;
    advised_blocks.clear();
    const std::vector<NoteEvent> small_events = parse_note_events(small.data(), small.size());
    build_cue_rows(small_events);
    EXPECT_TRUE(advised_blocks.empty());

    const std::vector<NoteEvent> note_events = parse_note_events(big.data(), big.size());
    const std::vector<CueRow> csv_rows = build_cue_rows(note_events);
    // Cleared before the assertions, because a failing ASSERT leaves the test at once and would
    // leave the hook installed.
    large_block_advice = nullptr;

    ASSERT_EQ(advised_blocks.size(), 2u);
    EXPECT_EQ(advised_blocks[0].start, note_events.data());
    // At least, not exactly: a block may have room for more than the vector holds.
    EXPECT_GE(advised_blocks[0].size, note_events.size() * sizeof(NoteEvent));
    EXPECT_EQ(advised_blocks[1].start, csv_rows.data());
    EXPECT_GE(advised_blocks[1].size, csv_rows.size() * sizeof(CueRow));
    ASSERT_EQ(note_events.size(), unadvised.size());
    for (std::size_t i = 0; i < note_events.size(); ++i) {
        ASSERT_EQ(note_events[i].note, unadvised[i].note);
        ASSERT_EQ(note_events[i].seconds, unadvised[i].seconds);
    }
}

}  // namespace
}  // namespace cuewright
