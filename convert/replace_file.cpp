#include "convert/replace_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/xattr.h>
#elif defined(__APPLE__)
#include <copyfile.h>
#else
#error "replace_file.cpp keeps a file's extended attributes on Linux and macOS only"
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace cuewright {

namespace {

constexpr int TEMPORARY_NAME_ATTEMPTS = 100;

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
    throw std::runtime_error("cannot " + what + " " + path + ": " + std::strerror(error));
}

// Everything of path up to its last "/", that included; empty when it has none.
std::string folder_prefix(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A short hidden name, whatever the length of the name it stands in for, so that any name the
// folder takes works.
std::string temporary_name(const std::string& folder, std::mt19937_64& random) {
    char tag[17];
    std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(random()));
    return folder + ".cuewright-" + tag + ".tmp";
}

// Linux's own limit on followed links; macOS stops at 32.
constexpr int MAX_LINKS_FOLLOWED = 40;
// Linux's PATH_MAX (macOS's is shorter): no longer path reaches a file.
constexpr std::size_t PATH_CAPACITY = 4096;
constexpr std::size_t COPY_BUFFER_SIZE = std::size_t{1} << 20;
constexpr int TRAPPED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t TRAPPED_COUNT = std::size(TRAPPED_SIGNALS);
constexpr const char* INCOMPLETE_NOTE =
    " (it was being rewritten in place for its other hard links and is now incomplete)";

// The temporary file a signal must take away (empty: none yet). A signal handler can reach
// nothing but process-wide state, so this is the program's one mutable global; this thread
// writes it only with the signals blocked.
struct SignalTrap {
    char temporary_path[PATH_CAPACITY];
};
SignalTrap signal_trap;

void remove_temporary_and_die(int signal_number) {
    unlink(signal_trap.temporary_path);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

struct SignalActions {
    struct sigaction previous[TRAPPED_COUNT];
    bool trapped[TRAPPED_COUNT];
};

sigset_t block_trapped_signals() {
    sigset_t trapped;
    sigemptyset(&trapped);
    for (int signal_number : TRAPPED_SIGNALS) {
        sigaddset(&trapped, signal_number);
    }
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &trapped, &previous);
    return previous;
}

void restore_signal_mask(const sigset_t& mask) {
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

// Sets the handler for each of the signals whose action is the default, death. Ignored or
// caught ones (SIGHUP under nohup, say) are their owner's business and stay as they are.
SignalActions trap_signals() {
    SignalActions actions{};
    struct sigaction handler {};
    handler.sa_handler = remove_temporary_and_die;
    sigemptyset(&handler.sa_mask);
    for (int signal_number : TRAPPED_SIGNALS) {
        sigaddset(&handler.sa_mask, signal_number);
    }
    for (std::size_t i = 0; i < TRAPPED_COUNT; ++i) {
        struct sigaction& previous = actions.previous[i];
        sigaction(TRAPPED_SIGNALS[i], nullptr, &previous);
        actions.trapped[i] =
            (previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_DFL;
        if (actions.trapped[i]) {
            sigaction(TRAPPED_SIGNALS[i], &handler, nullptr);
        }
    }
    return actions;
}

void release_signals(const SignalActions& actions) {
    for (std::size_t i = 0; i < TRAPPED_COUNT; ++i) {
        if (actions.trapped[i]) {
            sigaction(TRAPPED_SIGNALS[i], &actions.previous[i], nullptr);
        }
    }
}

// Onto the disk itself: on macOS fsync leaves the data in the drive's cache and F_FULLFSYNC
// does not; a file system without F_FULLFSYNC gets fsync.
int flush_to_disk(int file) {
#ifdef F_FULLFSYNC
    if (fcntl(file, F_FULLFSYNC) == 0) {
        return 0;
    }
#endif
    return fsync(file);
}

// The file a name stands for, at the end of its links.
struct Target {
    std::string path;
    bool exists = false;
    struct stat status {};  // of the existing file
};

// How messages name the file: by path, and by where its links lead when they do.
std::string shown_path(const std::string& path, const std::string& target_path) {
    return target_path == path ? path : path + " (linked to " + target_path + ")";
}

Target resolve_target(const std::string& path) {
    Target target{path};
    for (int links = 0;; ++links) {
        if (lstat(target.path.c_str(), &target.status) != 0) {
            if (errno != ENOENT) {
                fail("write", shown_path(path, target.path), errno);
            }
            return target;  // a new file
        }
        if (!S_ISLNK(target.status.st_mode)) {
            break;
        }
        if (links == MAX_LINKS_FOLLOWED) {
            fail("write", path, ELOOP);
        }
        char link[PATH_CAPACITY];
        const ssize_t length = readlink(target.path.c_str(), link, sizeof link);
        if (length <= 0 || static_cast<std::size_t>(length) == sizeof link) {
            fail("write", shown_path(path, target.path),
                 length < 0    ? errno
                 : length == 0 ? ENOENT
                               : ENAMETOOLONG);
        }
        const std::string next(link, static_cast<std::size_t>(length));
        target.path = next.front() == '/' ? next : folder_prefix(target.path) + next;
    }
    const std::string shown = shown_path(path, target.path);
    if (S_ISDIR(target.status.st_mode)) {
        fail("write", shown, EISDIR);
    }
    if (!S_ISREG(target.status.st_mode)) {
        throw std::runtime_error("cannot write " + shown + ": not a regular file");
    }
    target.exists = true;
    return target;
}

// Creates the temporary file in folder, with the signal trap set. The handler is set first and
// the name is in place before the file is created, so that a signal, on whichever thread it
// lands, finds no file or one it removes. This thread blocks the signals meanwhile and clears
// the name again when the file turns out to be another's (EEXIST), so the handler does not
// remove that one (short of a 64-bit name collision and a signal on another thread within
// those few instructions).
int create_temporary(const std::string& folder, const std::string& shown, SignalActions& actions) {
    std::random_device seed_source;
    std::mt19937_64 random(seed_source());
    signal_trap.temporary_path[0] = '\0';
    actions = trap_signals();
    int error = EEXIST;
    try {
        for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS && error == EEXIST; ++attempt) {
            const std::string temporary = temporary_name(folder, random);
            if (temporary.size() >= PATH_CAPACITY) {
                error = ENAMETOOLONG;
                break;
            }
            const sigset_t unblocked = block_trapped_signals();
            std::memcpy(signal_trap.temporary_path, temporary.c_str(), temporary.size() + 1);
            const int file = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            error = errno;
            if (file < 0) {
                signal_trap.temporary_path[0] = '\0';
            }
            restore_signal_mask(unblocked);
            if (file >= 0) {
                return file;
            }
        }
    } catch (...) {
        release_signals(actions);
        throw;
    }
    release_signals(actions);
    fail("create", shown, error);
}

// The new content, already in from, over to from its first byte; 0 or the cause of a failure.
int copy_content(int from, int to, off_t size, char* buffer) {
    if (lseek(from, 0, SEEK_SET) != 0) {
        return errno;
    }
    for (;;) {
        const ssize_t got = read(from, buffer, COPY_BUFFER_SIZE);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got < 0) {
                return errno;
            }
            break;
        }
        if (const int error = write_fully(to, buffer, static_cast<std::size_t>(got))) {
            return error;
        }
    }
    if (ftruncate(to, size) != 0 || flush_to_disk(to) != 0) {
        return errno;
    }
    return 0;
}

// Copies the new content, whole in the temporary file, over the old file, so that all of its
// names show it. Until the copy starts a failure leaves the old file as it was; during the
// copy the three signals wait for its end, and a failure leaves the file incomplete, as the
// message says.
void rewrite_in_place(int temporary, const Target& target, const std::string& shown, char* buffer) {
    struct stat written {};
    if (flush_to_disk(temporary) != 0 || fstat(temporary, &written) != 0) {
        fail("write", shown, errno);
    }
    const int old = open(target.path.c_str(), O_WRONLY | O_CLOEXEC);
    if (old < 0) {
        fail("write", shown, errno);
    }
    const sigset_t unblocked = block_trapped_signals();
    int error = copy_content(temporary, old, written.st_size, buffer);
    if (close(old) != 0 && error == 0) {
        error = errno;
    }
    restore_signal_mask(unblocked);
    if (error != 0) {
        throw std::runtime_error("cannot write " + shown + ": " + std::strerror(error) +
                                 INCOMPLETE_NOTE);
    }
}

// Makes the rename (or the removal of the temporary file) last. A file system that cannot
// flush a folder says EINVAL: there the rename is as safe as that file system makes it.
void flush_folder(const std::string& folder, const std::string& shown) {
    const int descriptor =
        open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        fail("flush the folder of", shown, errno);
    }
    const int result = flush_to_disk(descriptor);
    const int error = errno;
    close(descriptor);
    if (result != 0 && error != EINVAL) {
        fail("flush the folder of", shown, error);
    }
}

#if defined(__linux__)

// The whole of an attribute's value, or of a list of attribute names, into buffer: read(data,
// room) is lgetxattr, llistxattr or flistxattr, which tells the size when given no room and
// says ERANGE when the room is too small. The attribute can grow between the call that tells its
// size and the one that reads it, so the room grows (at least twice as large each time) until
// the value fits; past the kernel's largest value the call says E2BIG instead. False (errno
// set) when it cannot be read.
bool read_whole(std::vector<char>& buffer, const std::function<ssize_t(char*, std::size_t)>& read) {
    std::size_t room = 0;
    for (;;) {
        const ssize_t size = read(nullptr, 0);
        if (size <= 0) {
            buffer.clear();
            return size == 0;
        }
        room = std::max(static_cast<std::size_t>(size), 2 * room);
        buffer.resize(room);
        const ssize_t got = read(buffer.data(), room);
        if (got >= 0) {
            buffer.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) {
            return false;
        }
    }
}

// The names in a list of attribute names: one after another, each ended by a NUL (a last one
// without it ends with the list).
std::vector<std::string> attribute_names(const std::vector<char>& list) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t length = strnlen(list.data() + at, list.size() - at);
        if (length > 0) {
            names.emplace_back(list.data() + at, length);
        }
        at += length + 1;
    }
    return names;
}

// Gives the new file the extended attributes of the old one at old_path (a regular file, not a
// link), its ACL (system.posix_acl_access) among them, and takes away those the new file got
// that the old one lacks (the folder's default ACL, say). Not every attribute is the process's
// to set or remove (trusted.*, security.capability without the right, another's ACL): such a
// one is skipped, as the owner is when it cannot be given, and so is one gone before it is
// read; on a file system without attributes there is nothing to copy.
void copy_attributes(const std::string& old_path, int to) {
    const char* from = old_path.c_str();
    std::vector<char> list;
    if (!read_whole(
            list, [from](char* data, std::size_t room) { return llistxattr(from, data, room); })) {
        return;
    }
    const std::vector<std::string> kept = attribute_names(list);
    std::vector<char> value;
    for (const std::string& name : kept) {
        const char* attribute = name.c_str();
        if (read_whole(value, [from, attribute](char* data, std::size_t room) {
                return lgetxattr(from, attribute, data, room);
            })) {
            fsetxattr(to, attribute, value.data(), value.size(), 0);
        }
    }
    if (read_whole(list,
                   [to](char* data, std::size_t room) { return flistxattr(to, data, room); })) {
        for (const std::string& name : attribute_names(list)) {
            if (std::find(kept.begin(), kept.end(), name) == kept.end()) {
                fremovexattr(to, name.c_str());
            }
        }
    }
}

#else  // __APPLE__

// The extended attributes (the Finder's tags and comments among them) and the ACL of the old
// file at old_path, by the system's own copy; as on Linux, what the process may not set is
// skipped.
void copy_attributes(const std::string& old_path, int to) {
    const int from = open(old_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (from >= 0) {
        fcopyfile(from, to, nullptr, COPYFILE_XATTR | COPYFILE_ACL);
        close(from);
    }
}

#endif

}  // namespace

void start_writeback([[maybe_unused]] OpenFile file, [[maybe_unused]] std::uint64_t offset,
                     [[maybe_unused]] std::uint64_t length) {
#if defined(__linux__)
    sync_file_range(file, static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);  // a hint: no check
#endif
}

void replace_file(const std::string& path, const std::function<void(OpenFile)>& write_content) {
    const Target target = resolve_target(path);
    const std::string shown = shown_path(path, target.path);
    const std::string folder = folder_prefix(target.path);
    const bool in_place = target.exists && target.status.st_nlink > 1;
    const std::unique_ptr<char[]> copy_buffer(in_place ? new char[COPY_BUFFER_SIZE] : nullptr);
    SignalActions actions{};
    int file = create_temporary(folder, shown, actions);
    // From here on, whatever goes wrong (even a failed allocation) takes the temporary file
    // away again.
    try {
        write_content(file);
        if (in_place) {
            rewrite_in_place(file, target, shown, copy_buffer.get());
            close(file);
            file = -1;
            if (unlink(signal_trap.temporary_path) != 0) {
                fail("remove the temporary file of", shown, errno);
            }
        } else {
            if (target.exists) {
                if (fchown(file, target.status.st_uid, target.status.st_gid) != 0) {
                    // Not every process may give a file away: then the new one stays its own.
                }
                if (fchmod(file, target.status.st_mode & 07777) != 0) {
                    fail("write", shown, errno);
                }
                copy_attributes(target.path, file);
            }
            if (flush_to_disk(file) != 0) {
                fail("write", shown, errno);
            }
            const int closed = close(file);
            file = -1;
            if (closed != 0) {
                fail("write", shown, errno);
            }
            if (rename(signal_trap.temporary_path, target.path.c_str()) != 0) {
                fail("write", shown, errno);
            }
        }
    } catch (...) {
        if (file >= 0) {
            close(file);
        }
        unlink(signal_trap.temporary_path);
        release_signals(actions);
        throw;
    }
    release_signals(actions);
    flush_folder(folder, shown);
}

}  // namespace cuewright
