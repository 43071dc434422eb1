// What the tests share besides MIDI files: temporary folders and files, a child process with a
// deadline, watching which files a call touches, and runs of the program with scripted dialogs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/run_sequence.hpp"
#include "tests/midi_fixtures.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define CUEWRIGHT_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CUEWRIGHT_UNDER_ASAN 1
#endif
#endif
#ifndef CUEWRIGHT_UNDER_ASAN
#define CUEWRIGHT_UNDER_ASAN 0
#endif

namespace cuewright::fixtures {

// A fresh folder for one test, inside a folder of this test program's own that is removed, with
// everything in it, when the program ends (however the test that made it ended).
std::string make_temp_folder();

void write_file(const std::string& path, const Bytes& bytes);
void write_text(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);

// The names in a folder, sorted; empty when it is missing.
std::vector<std::string> folder_entries(const std::string& folder);
void remove_folder(const std::string& folder);

// Every entry under root, by relative path: a file's content, a folder as "<folder>", a link as
// "<symlink to ...>", anything else by its kind, so that any change beneath root (a new
// temporary file, an older cue sheet altered or gone) shows up as a difference.
std::map<std::string, std::string> snapshot(const std::string& root);

// Far beyond what any run of a test needs (milliseconds), even under the sanitizers on a busy
// machine: only a run that is stuck gets here.
inline constexpr std::chrono::seconds DEADLINE{30};

struct ChildOutcome {
    bool finished = false;   // exited by itself before the deadline
    bool timed_out = false;  // killed at the deadline
    int exit_code = -1;      // when it exited: 0 when body returned, 3 when it threw
    int signal = 0;          // the signal that ended it, when one did
    std::string output;      // what body returned, or "exception: <what>"
};

// Runs body in a forked child, under an address space limit that turns a runaway allocation
// into std::bad_alloc (not under AddressSanitizer, which reserves far more for itself), and
// hands back the text it returns.
ChildOutcome run_in_child(const std::function<std::string()>& body,
                          std::chrono::seconds deadline = DEADLINE);
std::string describe(const ChildOutcome& outcome);

// Allocation failures on demand. Every test program's operator new (test_support.cpp) counts
// the allocations of at least at_least bytes while countdown is above 0, and the one that
// brings countdown to 0 fails with std::bad_alloc; those before and after it succeed.
struct AllocationFailure {
    long countdown = 0;
    std::size_t at_least = 0;
};
extern AllocationFailure allocation_failure;

// Holds the address space of this process to headroom bytes above what it has mapped now, so
// that an allocation beyond that fails with std::bad_alloc: for a child of run_in_child (Linux
// only, and not under AddressSanitizer). False when it cannot be done.
bool limit_address_space(std::size_t headroom);

// The kernel's link rules, fs.protected_symlinks and fs.protected_hardlinks (0 or 1; -1: as
// the machine has it, and where it has none, as on macOS). The program's walk follows links by hand
// and must hold at every value.
struct LinkSettings {
    int protected_symlinks = -1;
    int protected_hardlinks = -1;
};
std::string describe(const LinkSettings& settings);

// The four combinations of 0 and 1 where this process may set them (root, with /proc/sys
// writable), else only the machine's own values.
std::vector<LinkSettings> link_settings_to_try();

// Each case paired with each of link_settings_to_try(), in that order.
template <typename Case>
std::vector<std::pair<Case, LinkSettings>> each_case_at_each_link_setting(
    const std::vector<Case>& cases) {
    std::vector<std::pair<Case, LinkSettings>> runs;
    for (const Case& test : cases) {
        for (const LinkSettings& settings : link_settings_to_try()) {
            runs.emplace_back(test, settings);
        }
    }
    return runs;
}

// Sets them while it lives (for one case) and puts the machine's values back at its end,
// however the case ended. The settings are the whole machine's: a case keeps them short, and
// holds a lock meanwhile, so that test programs run side by side take turns and each puts back
// the machine's own values, not another's.
struct KernelLinkSettings {
    explicit KernelLinkSettings(const LinkSettings& settings);
    ~KernelLinkSettings();
    KernelLinkSettings(const KernelLinkSettings&) = delete;
    KernelLinkSettings& operator=(const KernelLinkSettings&) = delete;

    int lock = -1;
    LinkSettings previous;
};

#if defined(__linux__)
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
#endif

// The lines, byte for byte: U+274C, U+26A0 U+FE0F and U+2705, each followed by a space; the
// program ends each with a line feed.
inline const std::string NO_FILE_LINE = "\xE2\x9D\x8C No file selected. Exiting.";
inline const std::string NO_FOLDER_LINE = "\xE2\x9D\x8C No output folder selected. Exiting.";
inline const std::string NO_NOTES_LINE = "\xE2\x9A\xA0\xEF\xB8\x8F No valid note_on events found.";
inline const std::string EXPORTED = "\xE2\x9C\x85 CSV exported: ";
inline const std::string READ_FAILED = "\xE2\x9D\x8C Could not read the MIDI file: ";
inline const std::string WRITE_FAILED = "\xE2\x9D\x8C Could not write the CSV file: ";

// Whether text holds no line end: a line as the run gives it, before the line feed.
bool is_one_line(const std::string& text);

// One run with scripted dialogs: their answers, where the run keeps its settings, and what it
// gave.
struct ScriptedRun {
    std::string midi_file;      // the file dialog's answer; empty: cancelled
    std::string output_folder;  // the folder chooser's answer; empty: cancelled
    RunPlaces places;
};

struct ScriptedOutcome {
    int status = -1;
    std::string line;                  // outcome_line of the run
    std::vector<std::string> dialogs;  // in order: "file", then "folder <initial folder>"
};

ScriptedOutcome run_scripted(const ScriptedRun& run);

// The same run in a child process with the deadline; prepare runs in the child first (to set a
// resource limit, say). finished is false when the run hung or crashed: details says how.
struct GuardedRun {
    bool finished = false;
    ScriptedOutcome outcome;
    std::string details;
};

GuardedRun run_guarded(const ScriptedRun& run, const std::function<void()>& prepare = nullptr);

// A home folder (with the settings file's place in it), a folder for cue sheets and one for
// MIDI files, under a temporary folder removed after the test, and runs with scripted dialogs.
class RunFolders : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override { remove_folder(root); }

    // Runs once with the given answers: the line goes to out, the dialogs shown to dialogs.
    int run(const std::string& file_choice, const std::string& folder_choice);

    std::string root, home, cues, music;
    RunPlaces places;
    std::vector<std::string> dialogs;  // of every run of the test, in order
    std::string out;
};

}  // namespace cuewright::fixtures
