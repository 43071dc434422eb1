// Small MIDI files built in code for the tests and the fuzz corpus.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "convert/note_timeline.hpp"

namespace cuewright::fixtures {

using Bytes = std::vector<unsigned char>;

// A variable-length quantity.
Bytes quantity(std::uint32_t value);

// Bytes of a track chunk's events: each event is a delta-time followed by its raw bytes.
struct TrackEvent {
    std::uint32_t delta;
    Bytes bytes;
};

Bytes track_chunk(const std::vector<TrackEvent>& events);
Bytes track_chunk_raw(const Bytes& body);
Bytes header_chunk(std::uint16_t format, std::uint16_t track_count, std::uint16_t division);

// A whole file: header followed by the given track bodies (End of Track added to each).
Bytes midi_file(std::uint16_t division, const std::vector<std::vector<TrackEvent>>& tracks,
                std::uint16_t format = 1);

Bytes note_on(int note, int velocity = 100, int channel = 0);
Bytes note_off(int note, int channel = 0);
Bytes set_tempo(std::uint32_t tempo);
Bytes end_of_track();
// A meta event (0xFF, type, length, data) and a system exclusive event (0xF0, length, data).
Bytes meta_event(unsigned char type, const Bytes& data);
Bytes sysex_event(const Bytes& data);
// A chunk of any type: four-character id, 32-bit length, body.
Bytes chunk(const std::string& id, const Bytes& body);

Bytes concat(std::initializer_list<Bytes> parts);

// A 32-bit big-endian number, as chunk lengths are written.
Bytes be32(std::uint32_t value);

// The largest numbers the format allows: one track at the slowest tempo (2^24 - 1 µs a quarter
// note), then note_count struck notes each after the longest delta-time (2^28 - 1 ticks), the
// i-th with key number i % 128.
inline constexpr std::uint32_t SLOWEST_TEMPO = (std::uint32_t{1} << 24) - 1;
inline constexpr std::uint32_t LONGEST_DELTA = (std::uint32_t{1} << 28) - 1;
Bytes slowest_longest_midi(std::uint16_t division, int note_count);

// The example song: one track at 240 ticks per quarter note and the default tempo, with notes
// 36, 38, 42 and 36 at 0, 0.5, 0.75 and 1 s; its timeline, and the cue sheet they give.
Bytes example_midi();
inline const std::vector<NoteEvent> EXAMPLE_NOTES = {{36, 0.0}, {38, 0.5}, {42, 0.75}, {36, 1.0}};
inline const std::string EXAMPLE_SHEET =
    "#,Name,Start,Color\n"
    "1,Lighting,00:00:00:00,40FF80\n"
    "2,Hit 1,00:00:00:15,FFFF59\n"
    "3,Hit 5,00:00:00:22,FFFF59\n"
    "4,Lighting,00:00:01:00,40FF80\n";

}  // namespace cuewright::fixtures
