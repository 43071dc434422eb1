// Writes the fuzzers' seed corpus: small MIDI files built like the tests build theirs, and
// settings files in the written form and around it.
//
//     make_seed_corpus <corpus folder>
//
// puts note_timeline/*.mid and settings/*.json under the folder.
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "settings/settings.hpp"
#include "tests/midi_fixtures.hpp"

namespace {

using namespace cuewright::fixtures;

// Each pair is a file name and the whole file's bytes; main writes them as they stand, so names
// must differ or the later seed would overwrite the earlier one.
std::vector<std::pair<std::string, Bytes>> midi_seeds() {
    // The length byte 0x05 counts what follows it, the closing 0xF7 included: 7E 7F 09 01 F7.
    // Change the payload and this count must change too.
    const Bytes sysex = {0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    const Bytes text_meta = {0xFF, 0x03, 0x04, 'D', 'r', 'u', 'm'};
    // Three notes under one status byte. The first delta-time comes from the pair this is placed
    // in, so the bytes start at 0x90; after that each event is a delta-time and two data bytes:
    // 0x00 then 38, 90, and 0x60 (96 ticks) then 36, 0, where velocity 0 means a release.
    const Bytes running_notes = {0x90, 36, 100, 0x00, 38, 90, 0x60, 36, 0};
    // Times follow from division and tempo: in tempo_change.mid, 96 ticks at the default 500000
    // microseconds a quarter put note 40 at 0.5 s, and 96 more at 1000000 put note 41 at 1.5 s.
    // Some seeds are broken on purpose: cut_short.mid announces two tracks and a 9-byte chunk, but
    // ends after two bytes of the first.
    return {
        {"example.mid",
         midi_file(
             240,
             {{{0, note_on(36)}, {240, note_on(38)}, {120, note_on(42)}, {120, note_on(36)}}})},
        {"tempo_change.mid",
         midi_file(96, {{{96, note_on(40)}, {96, set_tempo(1000000)}, {96, note_on(41)}}})},
        {"format1_tempo_track.mid", midi_file(480, {{{0, set_tempo(400000)}, {0, text_meta}},
                                                    {{0, note_on(36)},
                                                     {480, note_off(36)},
                                                     {0, note_on(48, 0)},
                                                     {240, note_on(50, 64, 9)}}})},
        {"running_status_sysex.mid", midi_file(120, {{{0, sysex},
                                                      {0, running_notes},
                                                      {10, {0xB0, 7, 100}},
                                                      {0, {0xC0, 5}},
                                                      {0, {0xE0, 0, 64}},
                                                      {5, note_on(60)}}})},
        {"velocity_zero_only.mid", midi_file(480, {{{0, note_on(60, 0)}, {100, note_off(60)}}}, 0)},
        {"speed_up_reorders.mid", midi_file(100, {{{0, set_tempo(2000000)},
                                                   {100, note_on(30)},
                                                   {0, set_tempo(100000)},
                                                   {100, note_on(31)}},
                                                  {{50, note_on(32)}}})},
        {"empty_tracks.mid", midi_file(480, {{}, {}, {}}, 2)},
        {"big_numbers.mid", slowest_longest_midi(1, 3)},
        {"tracks_out_of_order.mid",
         midi_file(
             480,
             {{{960, note_on(60)}, {0, set_tempo(250000)}, {0, note_on(61)}, {960, note_on(62)}},
              {{960, note_on(70)}, {960, note_on(71)}}})},
        {"odd_chunk.mid", concat({header_chunk(1, 1, 480),
                                  {'X', 'F', 'I', 'H', 0, 0, 0, 2, 1, 2},
                                  track_chunk({{0, note_on(64)}, {0, end_of_track()}})})},
        {"no_end_of_track.mid",
         concat({header_chunk(0, 1, 480), track_chunk_raw({0x00, 0x90, 60, 100})})},
        {"smpte_division.mid", midi_file(0xE728, {{{0, note_on(60)}}})},
        {"cut_short.mid", Bytes{'M', 'T',  'h', 'd', 0,   0,   0, 6, 0, 1, 0, 2,
                                1,   0xE0, 'M', 'T', 'r', 'k', 0, 0, 0, 9, 0, 0x90}},
    };
}

// Entries made by settings_text follow the program's own output when that changes; the literal
// ones stay fixed.
std::vector<std::pair<std::string, std::string>> settings_seeds() {
    // Doubled backslashes keep an escape as text for the JSON reader, while \xC3\x28 puts raw
    // bytes in the file: a two-byte UTF-8 lead without its continuation. The last entry gives its
    // length, 28 characters of JSON and two NULs, because a string built from the bare literal
    // would stop at the first NUL.
    return {
        {"written.json", cuewright::settings_text("/Users/me/Cues")},
        {"accented.json",
         cuewright::settings_text("/home/zo\xC3\xAB/Caf\xC3\xA9 \xF0\x9F\x8E\xB5")},
        {"escapes.json", cuewright::settings_text("/a \"b\" \\c\n\t\x01\x7F")},
        {"empty_value.json", "{\"last_output_folder\": \"\"}"},
        {"more_members.json",
         "{\"theme\": [1, 2.5e3, true, null], \"last_output_folder\": \"/x\", \"n\": {\"a\": {}}}"},
        {"nested_member.json", "{\"outer\": {\"last_output_folder\": \"/not/this\"}}"},
        {"not_a_string.json", "{\"last_output_folder\": 42}"},
        {"duplicate.json",
         "{\"last_output_folder\": \"/first\", \"last_output_folder\": \"/last\"}"},
        {"list.json", "[\"last_output_folder\", \"/x\"]"},
        {"bom.json", "\xEF\xBB\xBF{\"last_output_folder\": \"/x\"}"},
        {"surrogates.json", "{\"last_output_folder\": \"\\ud83c\\udfb5\\u00e9\\u0000\"}"},
        {"bad_utf8.json", "{\"last_output_folder\": \"\xC3\x28\"}"},
        {"comment.json", "{\"last_output_folder\": \"/x\" /* not JSON */}"},
        {"nul_after.json", std::string("{\"last_output_folder\": \"/x\"}\0\0", 30)},
    };
}

// True only when every byte was taken and the close succeeded. A failed write can leave a partial
// file at path.
bool write_seed(const std::filesystem::path& path, const void* data, std::size_t size) {
    // Binary mode, so that no platform translates line ends; an older seed of the same name is
    // emptied first.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(data, 1, size, file) == size;
    // fclose comes first in the condition so that the file is closed even after a short write; it
    // also flushes the buffer, so a full disk may show only here.
    return std::fclose(file) == 0 && written;
}

}  // namespace

// Exits with 2 for wrong usage, 1 at the first seed that cannot be written (those before it stay),
// and 0 when all are.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seed_corpus <corpus folder>\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    // Parents are made as needed and a folder already there is no error, so a rerun refreshes the
    // seeds and leaves other files alone.
    std::filesystem::create_directories(root / "note_timeline");
    std::filesystem::create_directories(root / "settings");
    for (const auto& [name, bytes] : midi_seeds()) {
        if (!write_seed(root / "note_timeline" / name, bytes.data(), bytes.size())) {
            std::fprintf(stderr, "cannot write %s\n", name.c_str());
            return 1;
        }
    }
    for (const auto& [name, text] : settings_seeds()) {
        if (!write_seed(root / "settings" / name, text.data(), text.size())) {
            std::fprintf(stderr, "cannot write %s\n", name.c_str());
            return 1;
        }
    }
    return 0;
}
