#include "tests/midi_fixtures.hpp"

#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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
    return concat({{0xF0}, quantity(static_cast<std::uint32_t>(data.size())), data});
}

Bytes chunk(const std::string& id, const Bytes& body) {
    return concat(
        {Bytes(id.begin(), id.end()), be32(static_cast<std::uint32_t>(body.size())), body});
}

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
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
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

std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void remove_folder(const std::string& folder) {
    std::error_code error;
    std::filesystem::remove_all(folder, error);
}

ChildOutcome run_in_child(const std::function<std::string()>& body, unsigned deadline_seconds) {
    int ends[2];
    if (pipe(ends) != 0) {
        throw std::runtime_error("cannot make a pipe");
    }
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("cannot fork");
    }
    if (child == 0) {
        close(ends[0]);
        alarm(deadline_seconds);
        std::string output;
        int code = 0;
        try {
            output = body();
        } catch (const std::exception& error) {
            output = std::string("exception: ") + error.what();
            code = 1;
        }
        std::size_t written = 0;
        while (written < output.size()) {
            const ssize_t result = write(ends[1], output.data() + written, output.size() - written);
            if (result <= 0) {
                break;
            }
            written += static_cast<std::size_t>(result);
        }
        _exit(code);
    }
    close(ends[1]);
    ChildOutcome outcome{false, 0, std::string()};
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(ends[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        outcome.output.append(buffer, static_cast<std::size_t>(got));
    }
    close(ends[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.finished = WIFEXITED(status);
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return outcome;
}

int start_watching() {
    const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watcher < 0) {
        throw std::runtime_error(std::string("inotify_init1: ") + std::strerror(errno));
    }
    return watcher;
}

int watch_path(int watcher, const std::string& path) {
    const int watch = inotify_add_watch(watcher, path.c_str(), IN_ALL_EVENTS);
    if (watch < 0) {
        throw std::runtime_error("cannot watch " + path + ": " + std::strerror(errno));
    }
    return watch;
}

std::vector<WatchEvent> take_watch_events(int watcher) {
    std::vector<WatchEvent> events;
    alignas(inotify_event) char buffer[1 << 16];
    for (;;) {
        const ssize_t got = read(watcher, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        for (ssize_t at = 0; at < got;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + static_cast<ssize_t>(sizeof event);
            events.push_back(
                {event.wd, event.mask,
                 event.len > 0 ? std::string(name, strnlen(name, event.len)) : std::string()});
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
    return events;
}

void stop_watching(int watcher) {
    close(watcher);
}

}  // namespace cuewright::fixtures
