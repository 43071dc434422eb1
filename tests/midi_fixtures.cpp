#include "tests/midi_fixtures.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace cuewright::fixtures {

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

static Bytes be32(std::uint32_t value) {
    return {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
            static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
}

static Bytes be16(std::uint16_t value) {
    return {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
}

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
    return concat({{'M', 'T', 'h', 'd'}, be32(6), be16(format), be16(track_count), be16(division)});
}

Bytes midi_file(std::uint16_t division, const std::vector<std::vector<TrackEvent>>& tracks,
                std::uint16_t format) {
    Bytes file = header_chunk(format, static_cast<std::uint16_t>(tracks.size()), division);
    for (std::vector<TrackEvent> events : tracks) {
        events.push_back({0, end_of_track()});
        const Bytes chunk = track_chunk(events);
        file.insert(file.end(), chunk.begin(), chunk.end());
    }
    return file;
}

Bytes note_on(int note, int velocity, int channel) {
    return {static_cast<unsigned char>(0x90 | channel), static_cast<unsigned char>(note),
            static_cast<unsigned char>(velocity)};
}

Bytes note_off(int note, int channel) {
    return {static_cast<unsigned char>(0x80 | channel), static_cast<unsigned char>(note), 64};
}

Bytes set_tempo(std::uint32_t tempo) {
    return {0xFF, 0x51, 0x03, static_cast<unsigned char>(tempo >> 16),
            static_cast<unsigned char>(tempo >> 8), static_cast<unsigned char>(tempo)};
}

Bytes end_of_track() { return {0xFF, 0x2F, 0x00}; }

std::string make_temp_folder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "cuewright-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder");
    }
    return pattern;
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace cuewright::fixtures
