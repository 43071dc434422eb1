#include "tests/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>

namespace cuewright::fixtures {
AllocationFailure allocation_failure;
}  // namespace cuewright::fixtures

// GCC pairs the library's operator new with operator delete when it inlines; here both are
// replaced together, over malloc and free, which it cannot see at -O3.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
    cuewright::fixtures::AllocationFailure& failure = cuewright::fixtures::allocation_failure;
    if (failure.countdown > 0 && size >= failure.at_least && --failure.countdown == 0) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
// The matching operator delete: memory from the operator new above goes back with std::free.
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
// The forms that give null in place of std::bad_alloc (the library's temporary buffers use
// them) take the same way, so that no memory of one allocator goes back to another.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}

namespace cuewright::fixtures {

namespace {

namespace fs = std::filesystem;

// Address space for a child: plenty for any of the runs, but a runaway one (reading an endless
// device into memory, say) fails with std::bad_alloc instead of taking the machine's memory.
constexpr rlim_t CHILD_ADDRESS_SPACE = rlim_t{4} << 30;

std::string make_folder(const std::string& pattern_prefix) {
    std::string pattern = pattern_prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder: " +
                                 std::string(std::strerror(errno)));
    }
    return pattern;
}

// The folder that holds every temporary folder of this test program, removed at its end (the
// removal is set up once the path exists, so that it runs before the path is destroyed). A
// forked child ends with _exit and leaves it alone.
const std::string& temp_root() {
    static const std::string root =
        make_folder((fs::temp_directory_path() / "cuewright-test-").string());
    static const bool removed_at_exit = std::atexit([] {
                                            std::error_code ignored;
                                            fs::remove_all(temp_root(), ignored);
                                        }) == 0;
    (void)removed_at_exit;
    return root;
}

}  // namespace

std::string make_temp_folder() {
    return make_folder(temp_root() + "/");
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

void write_text(const std::string& path, const std::string& text) {
    write_file(path, Bytes(text.begin(), text.end()));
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
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void remove_folder(const std::string& folder) {
    std::error_code error;
    fs::remove_all(folder, error);
}

std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> entries;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(root, error))) {
        return entries;
    }
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        const std::string relative = it->path().lexically_relative(root).string();  // no links
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            entries[relative] = "<symlink to " + fs::read_symlink(it->path()).string() + ">";
        } else if (fs::is_directory(status)) {
            entries[relative] = "<folder>";
        } else if (fs::is_regular_file(status)) {
            entries[relative] = read_file(it->path().string());
        } else {
            entries[relative] = "<other>";
        }
    }
    return entries;
}

ChildOutcome run_in_child(const std::function<std::string()>& body, std::chrono::seconds deadline) {
    int ends[2];
#if defined(__linux__)
    if (pipe2(ends, O_CLOEXEC) != 0) {
#else
    if (pipe(ends) != 0) {
#endif
        throw std::runtime_error("cannot make a pipe");
    }
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("cannot fork");
    }
    if (child == 0) {
        close(ends[0]);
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
        for (std::size_t sent = 0; sent < text.size();) {
            const ssize_t result = write(ends[1], text.data() + sent, text.size() - sent);
            if (result <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(result);
        }
        _exit(code);
    }
    close(ends[1]);
    ChildOutcome outcome;
    const auto stop_at = std::chrono::steady_clock::now() + deadline;
    bool at_end = false;
    while (!at_end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            stop_at - std::chrono::steady_clock::now());
        pollfd wait_for{ends[0], POLLIN, 0};
        const int ready = left.count() > 0 ? poll(&wait_for, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        char chunk[4096];
        const ssize_t got = read(ends[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            at_end = true;
        } else {
            outcome.output.append(chunk, static_cast<std::size_t>(got));
        }
    }
    close(ends[0]);
    if (!at_end) {
        kill(child, SIGKILL);
        outcome.timed_out = true;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        outcome.exit_code = WEXITSTATUS(status);
        outcome.finished = !outcome.timed_out;
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    return outcome;
}

bool limit_address_space([[maybe_unused]] std::size_t headroom) {
#if defined(__linux__)
    std::ifstream statm("/proc/self/statm");
    rlim_t pages = 0;
    if (!(statm >> pages)) {
        return false;
    }
    const rlim_t most = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroom;
    const rlimit limit{most, most};
    return setrlimit(RLIMIT_AS, &limit) == 0;
#else
    return false;
#endif
}

std::string describe(const ChildOutcome& outcome) {
    if (outcome.timed_out) {
        return "still running at the deadline (killed)";
    }
    if (outcome.signal != 0) {
        return std::string("killed by signal ") + strsignal(outcome.signal);
    }
    return "exit code " + std::to_string(outcome.exit_code) + ", output: " + outcome.output;
}

namespace {

constexpr const char* PROTECTED_SYMLINKS = "/proc/sys/fs/protected_symlinks";
constexpr const char* PROTECTED_HARDLINKS = "/proc/sys/fs/protected_hardlinks";
// Root's, where only root sets these.
constexpr const char* LINK_SETTINGS_LOCK = "/run/cuewright-test-link-settings.lock";

int read_setting(const char* path) {
    std::ifstream in(path);
    int value = -1;
    in >> value;
    return in ? value : -1;
}

bool write_setting(const char* path, int value) {
    if (value < 0) {
        return true;
    }
    std::ofstream out(path);
    out << value;
    out.close();
    return static_cast<bool>(out) && read_setting(path) == value;
}

}  // namespace

std::string describe(const LinkSettings& settings) {
    const auto value = [](int setting) {
        return setting < 0 ? std::string("as the machine has it") : std::to_string(setting);
    };
    return "fs.protected_symlinks " + value(settings.protected_symlinks) +
           ", fs.protected_hardlinks " + value(settings.protected_hardlinks);
}

std::vector<LinkSettings> link_settings_to_try() {
    const LinkSettings machine{read_setting(PROTECTED_SYMLINKS), read_setting(PROTECTED_HARDLINKS)};
    // Writing a value back that is already there tells whether this process may set them.
    if (geteuid() != 0 || machine.protected_symlinks < 0 || machine.protected_hardlinks < 0 ||
        !write_setting(PROTECTED_SYMLINKS, machine.protected_symlinks) ||
        !write_setting(PROTECTED_HARDLINKS, machine.protected_hardlinks)) {
        return {LinkSettings{}};
    }
    return {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
}

KernelLinkSettings::KernelLinkSettings(const LinkSettings& settings) {
    if (settings.protected_symlinks < 0 && settings.protected_hardlinks < 0) {
        return;  // as the machine has it: nothing to set or put back
    }
    lock = open(LINK_SETTINGS_LOCK, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        ADD_FAILURE() << "cannot lock " << LINK_SETTINGS_LOCK << ": " << std::strerror(errno);
    }
    previous = {read_setting(PROTECTED_SYMLINKS), read_setting(PROTECTED_HARDLINKS)};
    if (!write_setting(PROTECTED_SYMLINKS, settings.protected_symlinks) ||
        !write_setting(PROTECTED_HARDLINKS, settings.protected_hardlinks)) {
        ADD_FAILURE() << "cannot set " << describe(settings);
    }
}

KernelLinkSettings::~KernelLinkSettings() {
    if (!write_setting(PROTECTED_SYMLINKS, previous.protected_symlinks) ||
        !write_setting(PROTECTED_HARDLINKS, previous.protected_hardlinks)) {
        ADD_FAILURE() << "cannot put back " << describe(previous);
    }
    if (lock >= 0) {
        close(lock);  // and with it the lock
    }
}

#if defined(__linux__)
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
#endif

bool is_one_line(const std::string& text) {
    return !text.empty() && text.find_first_of("\n\r") == std::string::npos;
}

ScriptedOutcome run_scripted(const ScriptedRun& run) {
    ScriptedOutcome outcome;
    const RunDialogs dialogs{[&] {
                                 outcome.dialogs.push_back("file");
                                 return run.midi_file;
                             },
                             [&](const std::string& initial_folder) {
                                 outcome.dialogs.push_back("folder " + initial_folder);
                                 return run.output_folder;
                             }};
    const RunOutcome ended = run_conversion(dialogs, run.places);
    outcome.status = ended.status;
    outcome.line = outcome_line(ended);
    return outcome;
}

GuardedRun run_guarded(const ScriptedRun& run, const std::function<void()>& prepare) {
    // The outcome comes back as its status, its line and its dialogs, each ended by a NUL.
    const ChildOutcome child = run_in_child([&] {
        if (prepare) {
            prepare();
        }
        const ScriptedOutcome outcome = run_scripted(run);
        std::string text = std::to_string(outcome.status) + '\0' + outcome.line + '\0';
        for (const std::string& dialog : outcome.dialogs) {
            text += dialog + '\0';
        }
        return text;
    });
    GuardedRun guarded;
    guarded.details = describe(child);
    if (!child.finished || child.exit_code != 0) {
        return guarded;
    }
    std::vector<std::string> fields;
    for (std::size_t start = 0, end; (end = child.output.find('\0', start)) != std::string::npos;
         start = end + 1) {
        fields.push_back(child.output.substr(start, end - start));
    }
    if (fields.size() < 2) {
        return guarded;
    }
    guarded.finished = true;
    guarded.outcome.status = std::stoi(fields[0]);
    guarded.outcome.line = fields[1];
    guarded.outcome.dialogs.assign(fields.begin() + 2, fields.end());
    return guarded;
}

void RunFolders::SetUp() {
    root = make_temp_folder();
    home = root + "/home";
    cues = root + "/cues";
    music = root + "/music";
    for (const std::string& folder : {home, cues, music}) {
        ASSERT_TRUE(fs::create_directory(folder)) << folder;
    }
    places = RunPlaces{home, home + "/.cuewright_config.json"};
}

int RunFolders::run(const std::string& file_choice, const std::string& folder_choice) {
    const ScriptedOutcome outcome = run_scripted({file_choice, folder_choice, places});
    out = outcome.line;
    dialogs.insert(dialogs.end(), outcome.dialogs.begin(), outcome.dialogs.end());
    return outcome.status;
}

}  // namespace cuewright::fixtures
