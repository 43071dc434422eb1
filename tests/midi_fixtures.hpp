// Small MIDI files built in code for the tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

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

Bytes concat(std::initializer_list<Bytes> parts);

// A fresh folder under the system's temporary folder, for one test.
std::string make_temp_folder();

void write_file(const std::string& path, const Bytes& bytes);
std::string read_file(const std::string& path);

}  // namespace cuewright::fixtures
