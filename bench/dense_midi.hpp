// A dense many-track Standard MIDI File, made from a fixed seed so the same arguments give
// the same bytes on every machine: format 1, 480 ticks per quarter note, a tempo track with
// a few dozen Set Tempo events, then note tracks (16 by default), on the channels in turn.
// Note tracks use running status and short delta-times, and end each note with a Note On of
// velocity 0; a controller now and then breaks the running status. On request the tempo falls
// halfway through each note track, so that the later half of its notes starts earlier than
// the first half ends: the reader then cuts each track into two runs, which it merges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace cuewright::bench {

inline constexpr std::uint16_t DENSE_DIVISION = 480;
inline constexpr std::size_t DENSE_NOTE_TRACKS = 16;
inline constexpr std::uint32_t DENSE_TEMPO_BEFORE_FALL = 900000;
inline constexpr std::uint32_t DENSE_TEMPO_AFTER_FALL = 300000;
inline constexpr std::size_t DENSE_TEMPO_CHANGES = 40;
inline constexpr int DENSE_LOWEST_NOTE = 36;
inline constexpr int DENSE_NOTE_RANGE = 48;

// One random number in 0 to bound - 1. The plain modulo of the engine's output is the same
// with every standard library, unlike the library's distributions.
inline std::uint32_t dense_random(std::mt19937_64& random, std::uint32_t bound) {
    return static_cast<std::uint32_t>(random() % bound);
}

inline void dense_put(std::vector<unsigned char>& out, std::uint32_t byte) {
    out.push_back(static_cast<unsigned char>(byte));
}

inline void dense_put_quantity(std::vector<unsigned char>& out, std::uint32_t value) {
    unsigned char groups[5];
    std::size_t count = 0;
    do {
        groups[count++] = static_cast<unsigned char>(value & 0x7Fu);
        value >>= 7;
    } while (value != 0);
    while (count > 1) {
        dense_put(out, groups[--count] | 0x80u);
    }
    dense_put(out, groups[0]);
}

inline void dense_put_be32(std::vector<unsigned char>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        dense_put(out, (value >> shift) & 0xFFu);
    }
}

// Starts a chunk; dense_end_chunk fills in its length.
inline std::size_t dense_begin_chunk(std::vector<unsigned char>& out, const char* tag) {
    for (std::size_t i = 0; i < 4; ++i) {
        dense_put(out, static_cast<unsigned char>(tag[i]));
    }
    dense_put_be32(out, 0);
    return out.size();
}

inline void dense_end_chunk(std::vector<unsigned char>& out, std::size_t body_start) {
    const auto length = static_cast<std::uint32_t>(out.size() - body_start);
    for (std::size_t i = 0; i < 4; ++i) {
        out[body_start - 4 + i] = static_cast<unsigned char>(length >> (24 - 8 * i));
    }
}

inline void dense_put_end_of_track(std::vector<unsigned char>& out) {
    out.insert(out.end(), {0x00, 0xFF, 0x2F, 0x00});
}

// A short delta-time: mostly under 48 ticks, some 0 (chords), now and then a longer pause
// that needs two bytes.
inline std::uint32_t dense_delta(std::mt19937_64& random) {
    const std::uint32_t kind = dense_random(random, 64);
    if (kind == 0) {
        return 128 + dense_random(random, 900);
    }
    if (kind < 8) {
        return 0;
    }
    return 1 + dense_random(random, 47);
}

inline void dense_put_tempo(std::vector<unsigned char>& out, std::uint32_t tempo) {
    out.insert(out.end(), {0xFF, 0x51, 0x03});
    dense_put(out, tempo >> 16);
    dense_put(out, (tempo >> 8) & 0xFFu);
    dense_put(out, tempo & 0xFFu);
}

// The file's bytes, holding note_count struck notes spread over note_tracks tracks (at most
// 65534), with the tempo falling halfway through each if tempo_falls.
inline std::vector<unsigned char> make_dense_midi(std::size_t note_count, std::uint64_t seed,
                                                  std::size_t note_tracks = DENSE_NOTE_TRACKS,
                                                  bool tempo_falls = false) {
    std::mt19937_64 random(seed);
    std::vector<unsigned char> out;
    out.reserve(64 + note_count * 6 + note_count / 128 * 8);

    const std::size_t header_body = dense_begin_chunk(out, "MThd");
    const std::size_t track_count = note_tracks + 1;
    out.insert(out.end(), {0x00, 0x01, static_cast<unsigned char>(track_count >> 8),
                           static_cast<unsigned char>(track_count & 0xFF),
                           static_cast<unsigned char>(DENSE_DIVISION >> 8),
                           static_cast<unsigned char>(DENSE_DIVISION & 0xFF)});
    dense_end_chunk(out, header_body);

    const std::size_t tempo_body = dense_begin_chunk(out, "MTrk");
    for (std::size_t i = 0; i < DENSE_TEMPO_CHANGES; ++i) {
        dense_put_quantity(out, i == 0 ? 0 : DENSE_DIVISION * (1 + dense_random(random, 64)));
        dense_put_tempo(out, 300000 + dense_random(random, 600001));
    }
    dense_put_end_of_track(out);
    dense_end_chunk(out, tempo_body);

    for (std::size_t track = 0; track < note_tracks; ++track) {
        const std::size_t track_notes =
            note_count / note_tracks + (track < note_count % note_tracks ? 1 : 0);
        const auto channel = static_cast<std::uint32_t>(track % 16);
        const std::uint32_t note_on = 0x90 + channel;
        const std::size_t body = dense_begin_chunk(out, "MTrk");
        dense_put(out, 0x00);
        dense_put(out, 0xC0 + channel);  // program change
        dense_put(out, dense_random(random, 128));
        if (tempo_falls) {
            dense_put(out, 0x00);
            dense_put_tempo(out, DENSE_TEMPO_BEFORE_FALL);
        }
        bool running = false;
        for (std::size_t i = 0; i < track_notes; ++i) {
            if (tempo_falls && i == track_notes / 2) {
                dense_put(out, 0x00);
                dense_put_tempo(out, DENSE_TEMPO_AFTER_FALL);
                running = false;  // the Note On status again after it
            }
            if (dense_random(random, 128) == 0) {
                dense_put(out, 0x00);  // a controller, then the Note On status again
                dense_put(out, 0xB0 + channel);
                dense_put(out, dense_random(random, 120));
                dense_put(out, dense_random(random, 128));
                running = false;
            }
            const std::uint32_t note =
                static_cast<std::uint32_t>(DENSE_LOWEST_NOTE) +
                dense_random(random, static_cast<std::uint32_t>(DENSE_NOTE_RANGE));
            dense_put_quantity(out, dense_delta(random));
            if (!running) {
                dense_put(out, note_on);
                running = true;
            }
            dense_put(out, note);
            dense_put(out, 1 + dense_random(random, 127));
            dense_put_quantity(out, dense_delta(random));
            dense_put(out, note);
            dense_put(out, 0x00);  // velocity 0: the note ends
        }
        dense_put_end_of_track(out);
        dense_end_chunk(out, body);
    }
    return out;
}

}  // namespace cuewright::bench
