// What the success box's "Show in Folder" button hands to the file manager: the URI of the
// cue sheet as written.
#include "app/show_in_file_manager.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "app/run_sequence.hpp"
#include "tests/midi_fixtures.hpp"
#include "tests/test_support.hpp"

namespace cuewright {
namespace {
using namespace fixtures;

// Every byte that could end the path part of a URI or change its meaning ('#', '?', '%', ';'),
// that a URI may not hold (a space, a quote, a control), or that is not ASCII is
// percent-encoded, byte by byte, bytes that are not UTF-8 as well; '/' and the unreserved
// characters are kept.
TEST(FileUri, PercentEncodesEveryByteButSlashesAndUnreservedCharacters) {
    struct Case {
        const char* name;
        std::string path;
        std::string uri;
    };
    const std::vector<Case> cases = {
        {"plain", "/home/me/Cues/song_timecode.csv", "file:///home/me/Cues/song_timecode.csv"},
        {"the unreserved characters", "/a-b.c_d~e/AZaz09.csv", "file:///a-b.c_d~e/AZaz09.csv"},
        {"spaces, letters beyond ASCII and '#'",
         "/tmp/Shows #2/Caf\xC3\xA9 \xC3\x9C/B\xC3\xBChne #1_timecode.csv",
         "file:///tmp/Shows%20%232/Caf%C3%A9%20%C3%9C/B%C3%BChne%20%231_timecode.csv"},
        {"what ends or changes a URI's path", "/x/a?b%41;c&d=e+f,g:h@i!j$k'l(m)n*o.csv",
         "file:///x/a%3Fb%2541%3Bc%26d%3De%2Bf%2Cg%3Ah%40i%21j%24k%27l%28m%29n%2Ao.csv"},
        {"quotes, brackets, a backslash and controls", "/x/\"<>[]{}|\\^`\n\x1B\x7F.csv",
         "file:///x/%22%3C%3E%5B%5D%7B%7D%7C%5C%5E%60%0A%1B%7F.csv"},
        {"bytes that are not UTF-8", "/x/caf\xE9\xFF.csv", "file:///x/caf%E9%FF.csv"},
        {"a file in the root folder", "/song_timecode.csv", "file:///song_timecode.csv"},
        {"the root folder", "/", "file:///"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(file_uri(test.path), test.uri);
    }
}

class SheetPath : public RunFolders {};

// The file manager is given the path that the cue sheet was written to, even where the line
// shows some of its bytes as "?"; a run that wrote nothing gives none.
TEST_F(SheetPath, IsThePathWrittenToWhateverTheLineShows) {
    const std::string stem = "cue\x1B[2J\nlist #1";
    const std::string midi = music + "/" + stem + ".mid";
    write_file(midi, example_midi());
    const auto run_with = [this](const std::string& file, const std::string& folder) {
        const RunDialogs answers{[file] { return file; },
                                 [folder](const std::string&) { return folder; }};
        return run_conversion(answers, places);
    };

    const RunOutcome written = run_with(midi, cues);
    ASSERT_EQ(written.kind, OutcomeKind::SUCCESS) << written.text;
    const std::string sheet = cues + "/" + stem + "_timecode.csv";
    EXPECT_EQ(written.sheet_path, sheet);
    EXPECT_EQ(read_file(written.sheet_path), EXAMPLE_SHEET);
    // The line does not show the escape and the line feed as they are.
    EXPECT_EQ(written.text.find(sheet), std::string::npos) << written.text;

    EXPECT_EQ(run_with(midi, "").sheet_path, "");
    EXPECT_EQ(run_with(midi, root + "/gone").sheet_path, "");
}

}  // namespace
}  // namespace cuewright
