// Small MIDI files built in code for the tests.
#pragma once

#include <cstdint>
#include <functional>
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
// A meta event (0xFF, type, length, data) and a system exclusive event (0xF0, length, data).
Bytes meta_event(unsigned char type, const Bytes& data);
Bytes sysex_event(const Bytes& data);
// A chunk of any type: four-character id, 32-bit length, body.
Bytes chunk(const std::string& id, const Bytes& body);

Bytes concat(std::initializer_list<Bytes> parts);

// A fresh folder under the system's temporary folder, for one test.
std::string make_temp_folder();

void write_file(const std::string& path, const Bytes& bytes);
std::string read_file(const std::string& path);

// The names in a folder, sorted; empty when it is missing.
std::vector<std::string> folder_entries(const std::string& folder);
void remove_folder(const std::string& folder);

// Runs body in a forked child that is killed after deadline_seconds, so a hang fails the test
// instead of blocking it. The text body returns (or "exception: ..." when it throws) comes
// back in output.
struct ChildOutcome {
    bool finished;  // false when the child was killed, by the deadline or anything else
    int signal;     // the signal that killed it, or 0
    std::string output;
};
ChildOutcome run_in_child(const std::function<std::string()>& body, unsigned deadline_seconds);

// File events seen by inotify, for checking which files a call opened, read or wrote.
struct WatchEvent {
    int watch;           // what watch_path returned for the watched path
    std::uint32_t mask;  // IN_OPEN, IN_ACCESS, IN_MODIFY, IN_CLOSE_WRITE, ...
    std::string name;    // file name inside a watched folder; empty for a watched file
};
int start_watching();  // a non-blocking inotify instance
int watch_path(int watcher, const std::string& path);
std::vector<WatchEvent> take_watch_events(int watcher);  // everything queued so far
void stop_watching(int watcher);

}  // namespace cuewright::fixtures
