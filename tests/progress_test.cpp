// The conversion's progress: the figures it tells as it goes, and a stop asked for at each of
// its steps, which leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert/conversion_steps.hpp"
#include "convert/cue_sheet.hpp"
#include "convert/note_timeline.hpp"
#include "tests/midi_fixtures.hpp"
#include "tests/test_support.hpp"

namespace cuewright {
namespace {
using namespace fixtures;

// 400000 notes in a 1.2 MB file (more than one megabyte read), over two tracks that are merged,
// and an 11 MB sheet: every step tells its progress more than once.
constexpr std::size_t NOTES_A_TRACK = 200000;

Bytes many_notes_midi() {
    Bytes tracks;
    for (int track = 0; track < 2; ++track) {
        Bytes body = concat({quantity(0), note_on(60 + track)});
        for (std::size_t i = 1; i < NOTES_A_TRACK; ++i) {
            body.insert(body.end(), {1, static_cast<unsigned char>(60 + track), 100});
        }
        tracks = concat({tracks, track_chunk_raw(concat({body, quantity(0), end_of_track()}))});
    }
    return concat({header_chunk(1, 2, 480), tracks});
}

// The whole run as the program makes it, with one progress function throughout.
std::string convert(const std::string& midi_path, const std::string& folder,
                    const Progress& progress) {
    const std::vector<NoteEvent> note_events = read_note_events(midi_path, progress);
    const std::vector<CueRow> csv_rows = build_cue_rows(note_events, progress);
    return write_cue_sheet(csv_rows, midi_path, folder, progress);
}

// Where each step's figures lie, from the first figure past the step before.
struct StepRange {
    const char* name;
    std::uint64_t from;  // exclusive
    std::uint64_t to;    // inclusive
};

class ConversionProgress : public testing::Test {
protected:
    void SetUp() override {
        root = make_temp_folder();
        song = root + "/song.mid";
        sheet = root + "/song_timecode.csv";
        write_file(song, many_notes_midi());
    }
    void TearDown() override { remove_folder(root); }

    // Each step's range, read from the step functions themselves: the figure each step
    // reports at its own start and at its own end.
    static std::vector<StepRange> step_ranges() {
        const std::vector<std::pair<const char*, ConversionStep>> steps = {
            {"reading", ConversionStep::READING},
            {"first pass", ConversionStep::FIRST_PASS},
            {"merge", ConversionStep::MERGE},
            {"rows", ConversionStep::ROWS},
            {"writing", ConversionStep::WRITING}};
        std::vector<StepRange> ranges;
        for (const auto& [name, step] : steps) {
            std::uint64_t figure = 0;
            const Progress whole = [&](std::uint64_t done, std::uint64_t) {
                figure = done;
                return true;
            };
            const Progress part = step_progress(whole, step);
            part(0, 1);
            const std::uint64_t from = figure;
            part(1, 1);
            ranges.push_back({name, from, figure});
        }
        return ranges;
    }

    std::string root, song, sheet;
};

TEST_F(ConversionProgress, FiguresRiseThroughEveryStepAndEndAtTheWhole) {
    std::vector<std::uint64_t> figures;
    const Progress progress = [&](std::uint64_t done, std::uint64_t total) {
        EXPECT_EQ(total, WHOLE_RUN);
        EXPECT_LE(done, total);
        figures.push_back(done);
        return true;
    };
    convert(song, root, progress);
    ASSERT_FALSE(figures.empty());
    for (std::size_t i = 1; i < figures.size(); ++i) {
        EXPECT_LE(figures[i - 1], figures[i]) << "figure " << i;
    }
    EXPECT_EQ(figures.back(), WHOLE_RUN);
    // The steps follow one another without gaps, and each tells a figure inside its range, not
    // only at its edges.
    const std::vector<StepRange> ranges = step_ranges();
    EXPECT_EQ(ranges.front().from, 0u);
    EXPECT_EQ(ranges.back().to, WHOLE_RUN);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        SCOPED_TRACE(ranges[i].name);
        if (i > 0) {
            EXPECT_EQ(ranges[i].from, ranges[i - 1].to);
        }
        std::size_t inside = 0;
        for (const std::uint64_t figure : figures) {
            inside += figure > ranges[i].from && figure < ranges[i].to ? 1u : 0u;
        }
        EXPECT_GE(inside, 1u);
    }
}

// A stop asked for inside each step, and at the very end (after the last write, before the
// flush): the run throws, the progress function is not asked again, the old sheet keeps its
// bytes, and nothing else is left in the folder. The same with an old sheet of two hard links
// in a private folder, which the run would rewrite in place.
TEST_F(ConversionProgress, AStopAtAnyStepLeavesTheOldSheetAndNoTemporaryFile) {
    ASSERT_EQ(chmod(root.c_str(), 0700), 0);
    std::vector<StepRange> cases = step_ranges();
    cases.push_back({"at the whole", WHOLE_RUN - 1, WHOLE_RUN});
    for (const bool linked : {false, true}) {
        for (const StepRange& step : cases) {
            SCOPED_TRACE(std::string(step.name) + (linked ? ", old sheet hard-linked" : ""));
            remove(sheet.c_str());
            remove((root + "/other_name.csv").c_str());
            write_text(sheet, "#,Name,Start,Color\nold\n");
            if (linked) {
                ASSERT_EQ(link(sheet.c_str(), (root + "/other_name.csv").c_str()), 0);
            }
            const std::vector<std::string> names = folder_entries(root);
            int calls_after_stop = 0;
            bool stopped = false;
            const Progress progress = [&](std::uint64_t done, std::uint64_t) {
                calls_after_stop += stopped ? 1 : 0;
                stopped = stopped || (done > step.from && done <= step.to);
                return !stopped;
            };
            try {
                convert(song, root, progress);
                ADD_FAILURE() << "the run went on to the end";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), STOPPED_MESSAGE);
            }
            EXPECT_TRUE(stopped);
            EXPECT_EQ(calls_after_stop, 0);
            EXPECT_EQ(folder_entries(root), names);
            EXPECT_EQ(read_file(sheet), "#,Name,Start,Color\nold\n");
            if (linked) {
                EXPECT_EQ(read_file(root + "/other_name.csv"), "#,Name,Start,Color\nold\n");
            }
        }
    }
}

}  // namespace
}  // namespace cuewright
