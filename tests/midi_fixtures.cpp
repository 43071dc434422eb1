/*
 * Builds MIDI files from the inside out: event bytes are joined with their delta-times into a
 * track body, which is wrapped in a chunk and placed after the header. Chunk lengths are taken
 * from the finished body, so the body must be complete first. The functions share no state and
 * return new byte vectors. Arguments are not range-checked, and the casts keep only the low bits.
 */
#include "tests/midi_fixtures.hpp"

#include <iterator>

namespace cuewright::fixtures {

// Takes seven bits at a time from the low end, then reverses them. The lowest group ends the
// quantity, so it alone has a clear top bit: 480 gives 0x60, then 0x83, returned as 83 60. Zero
// still gives one byte.
Bytes quantity(std::uint32_t value) {
    Bytes reversed{static_cast<unsigned char>(value & 0x7F)};
    value >>= 7;
    while (value != 0) {
        reversed.push_back(static_cast<unsigned char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    return Bytes(reversed.rbegin(), reversed.rend());
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Bytes be32(std::uint32_t value) {
    return {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
            static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
}

static Bytes be16(std::uint16_t value) {
    return {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
}

// Adds no End of Track, so tests can also build malformed or unterminated tracks.
Bytes track_chunk_raw(const Bytes& body) {
    return concat({{'M', 'T', 'r', 'k'}, be32(static_cast<std::uint32_t>(body.size())), body});
}

Bytes track_chunk(const std::vector<TrackEvent>& events) {
    Bytes body;
    for (const TrackEvent& event : events) {
        const Bytes delta = quantity(event.delta);
        body.insert(body.end(), delta.begin(), delta.end());
        body.insert(body.end(), event.bytes.begin(), event.bytes.end());
    }
    return track_chunk_raw(body);
}

Bytes header_chunk(std::uint16_t format, std::uint16_t track_count, std::uint16_t division) {
    // The length 6 covers the three 16-bit fields that follow.
    return concat({{'M', 'T', 'h', 'd'}, be32(6), be16(format), be16(track_count), be16(division)});
}

Bytes midi_file(std::uint16_t division, const std::vector<std::vector<TrackEvent>>& tracks,
                std::uint16_t format) {
    Bytes file = header_chunk(format, static_cast<std::uint16_t>(tracks.size()), division);
    // Copied by value, so that End of Track is not added to the caller's events.
    for (std::vector<TrackEvent> events : tracks) {
        events.push_back({0, end_of_track()});
        const Bytes chunk = track_chunk(events);
        file.insert(file.end(), chunk.begin(), chunk.end());
    }
    return file;
}

Bytes note_on(int note, int velocity, int channel) {
    // The channel must be 0 to 15, or it would alter the status bits: channel 9 gives 0x99.
    return {static_cast<unsigned char>(0x90 | channel), static_cast<unsigned char>(note),
            static_cast<unsigned char>(velocity)};
}

Bytes note_off(int note, int channel) {
    return {static_cast<unsigned char>(0x80 | channel), static_cast<unsigned char>(note), 64};
}

Bytes set_tempo(std::uint32_t tempo) {
    // Only the low 24 bits are written: 500000 becomes 07 A1 20.
    return {0xFF,
            0x51,
            0x03,
            static_cast<unsigned char>(tempo >> 16),
            static_cast<unsigned char>(tempo >> 8),
            static_cast<unsigned char>(tempo)};
}

Bytes end_of_track() {
    return {0xFF, 0x2F, 0x00};
}

Bytes meta_event(unsigned char type, const Bytes& data) {
    return concat({{0xFF, type}, quantity(static_cast<std::uint32_t>(data.size())), data});
}

Bytes sysex_event(const Bytes& data) {
    // A closing 0xF7 is not added; data must include it where wanted.
    return concat({{0xF0}, quantity(static_cast<std::uint32_t>(data.size())), data});
}

Bytes chunk(const std::string& id, const Bytes& body) {
    return concat(
        {Bytes(id.begin(), id.end()), be32(static_cast<std::uint32_t>(body.size())), body});
}

Bytes slowest_longest_midi(std::uint16_t division, int note_count) {
    // The tempo comes first, at tick 0, so that it precedes every note.
    std::vector<TrackEvent> events{{0, set_tempo(SLOWEST_TEMPO)}};
    for (int i = 0; i < note_count; ++i) {
        events.push_back({LONGEST_DELTA, note_on(i % 128)});
    }
    return midi_file(division, {events});
}

Bytes example_midi() {
    // Delta-times add up to ticks 0, 240, 360 and 480.
    return midi_file(
        240, {{{0, note_on(36)}, {240, note_on(38)}, {120, note_on(42)}, {120, note_on(36)}}});
}

}  // namespace cuewright::fixtures
