// Helpers for the fault tests: a child process with a deadline, so that a hang or a crash
// fails a test instead of blocking or ending the test program, and snapshots of folders, so
// that "nothing changed" can be checked byte for byte.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/run_sequence.hpp"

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

namespace cuewright::faults {

// Far beyond what any of these runs needs (milliseconds), even under the sanitizers on a busy
// machine: only a run that is stuck gets here.
inline constexpr std::chrono::seconds DEADLINE{30};

struct ChildOutcome {
    bool finished = false;  // ended by itself before the deadline
    int exit_code = -1;     // when it exited; 0 when body returned
    int signal = 0;         // the signal that ended it, when one did
    std::string output;     // what body returned
};

inline std::string describe(const ChildOutcome& outcome) {
    if (!outcome.finished) {
        return "still running after " + std::to_string(DEADLINE.count()) + " s (killed)";
    }
    if (outcome.signal != 0) {
        return std::string("killed by signal ") + strsignal(outcome.signal);
    }
    return "exit code " + std::to_string(outcome.exit_code) + ", output: " + outcome.output;
}

// Address space for a child: plenty for any of these runs, but a runaway one (reading an
// endless device into memory, say) fails with std::bad_alloc instead of taking the machine's
// memory. Not under AddressSanitizer, which reserves far more than this for itself.
inline constexpr rlim_t CHILD_ADDRESS_SPACE = rlim_t{4} << 30;

// Runs body in a forked child and hands back the text it returns. An exception that escapes
// body comes back as "exception: <what>" with exit code 3.
inline ChildOutcome run_in_child(const std::function<std::string()>& body,
                                 std::chrono::seconds deadline = DEADLINE) {
    ChildOutcome outcome;
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        outcome.output = "cannot make a pipe";
        return outcome;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        if (!CUEWRIGHT_UNDER_ASAN) {
            const rlimit limit{CHILD_ADDRESS_SPACE, CHILD_ADDRESS_SPACE};
            setrlimit(RLIMIT_AS, &limit);
        }
        std::string text;
        int code = 0;
        try {
            text = body();
        } catch (const std::exception& error) {
            text = std::string("exception: ") + error.what();
            code = 3;
        } catch (...) {
            text = "exception of an unknown type";
            code = 3;
        }
        std::size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t result = write(pipe_ends[1], text.data() + sent, text.size() - sent);
            if (result <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(result);
        }
        _exit(code);
    }
    close(pipe_ends[1]);
    if (child < 0) {
        close(pipe_ends[0]);
        outcome.output = "cannot fork";
        return outcome;
    }
    const auto stop_at = std::chrono::steady_clock::now() + deadline;
    bool at_end = false;
    while (!at_end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            stop_at - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd wait_for{pipe_ends[0], POLLIN, 0};
        const int ready = poll(&wait_for, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        char chunk[4096];
        const ssize_t got = read(pipe_ends[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            at_end = true;
        } else {
            outcome.output.append(chunk, static_cast<std::size_t>(got));
        }
    }
    close(pipe_ends[0]);
    if (!at_end) {
        kill(child, SIGKILL);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.finished = at_end;
    if (WIFEXITED(status)) {
        outcome.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    return outcome;
}

// Every entry under root, by relative path: a file's content, a folder as "<folder>", anything
// else by its kind, so that any change beneath root (a new temporary file, an older cue sheet
// altered or gone) shows up as a difference.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> entries;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(root, error))) {
        return entries;
    }
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        const fs::path relative = it->path().lexically_relative(root);  // not through links
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            entries[relative.string()] =
                "<symlink to " + fs::read_symlink(it->path()).string() + ">";
        } else if (fs::is_directory(status)) {
            entries[relative.string()] = "<folder>";
        } else if (fs::is_regular_file(status)) {
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            entries[relative.string()] = content.str();
        } else {
            entries[relative.string()] = "<other>";
        }
    }
    return entries;
}

// A fresh folder for one test, inside a folder of this test program's own that is removed,
// with everything in it, when the program ends (however the test that made it ended).
inline std::string scratch_root;

inline std::string scratch_folder() {
    if (scratch_root.empty()) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "cuewright-faults-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary folder");
        }
        scratch_root = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch_root, ignored);
        });
    }
    std::string pattern = scratch_root + "/XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder");
    }
    return pattern;
}

// The answers the scripted dialogs give in one run_conversion, and where it keeps settings.
struct ScriptedRun {
    std::string midi_file;
    std::string output_folder;
    std::string home_folder;
    std::string config_file;
};

struct RunOutcome {
    int status = -1;
    std::string printed;         // everything written to the output stream
    std::string initial_folder;  // where the folder chooser opened, when it was shown
};

// One run with scripted dialogs, in the calling process.
inline RunOutcome run_scripted(const ScriptedRun& run) {
    RunOutcome outcome;
    const RunDialogs dialogs{[&] { return run.midi_file; },
                             [&](const std::string& initial_folder) {
                                 outcome.initial_folder = initial_folder;
                                 return run.output_folder;
                             }};
    std::ostringstream out;
    outcome.status = run_conversion(dialogs, RunPlaces{run.home_folder, run.config_file}, out);
    outcome.printed = out.str();
    return outcome;
}

// The same run in a child process with the deadline; prepare runs in the child first (to set
// a resource limit, say). finished is false when the run hung or crashed: details says how.
struct GuardedRun {
    bool finished = false;
    RunOutcome outcome;
    std::string details;
};

inline GuardedRun run_guarded(const ScriptedRun& run,
                              const std::function<void()>& prepare = nullptr) {
    const ChildOutcome child = run_in_child([&] {
        if (prepare) {
            prepare();
        }
        const RunOutcome outcome = run_scripted(run);
        return std::to_string(outcome.status) + '\0' + outcome.initial_folder + '\0' +
               outcome.printed;
    });
    GuardedRun guarded;
    guarded.details = describe(child);
    const std::size_t first = child.output.find('\0');
    const std::size_t second =
        first == std::string::npos ? first : child.output.find('\0', first + 1);
    if (!child.finished || child.signal != 0 || child.exit_code != 0 ||
        second == std::string::npos) {
        return guarded;
    }
    guarded.finished = true;
    guarded.outcome.status = std::stoi(child.output.substr(0, first));
    guarded.outcome.initial_folder = child.output.substr(first + 1, second - first - 1);
    guarded.outcome.printed = child.output.substr(second + 1);
    return guarded;
}

// Whether text is exactly one line: no line end but the single line feed that closes it.
inline bool is_one_line(const std::string& text) {
    return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1 &&
           text.find('\r') == std::string::npos;
}

}  // namespace cuewright::faults
