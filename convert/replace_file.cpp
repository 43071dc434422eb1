#include "convert/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/limits.h>
#include <sys/xattr.h>
#elif defined(__APPLE__)
#include <copyfile.h>
#else
#error "replace_file.cpp keeps a file's extended attributes on Linux and macOS only"
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace cuewright {

namespace {

constexpr int TEMPORARY_NAME_ATTEMPTS = 100;
// Linux's own limit on followed links; macOS stops at 32.
constexpr int MAX_LINKS_FOLLOWED = 40;
// Linux's PATH_MAX (macOS's is shorter): no longer path reaches a file.
constexpr std::size_t PATH_CAPACITY = 4096;
constexpr std::size_t COPY_BUFFER_SIZE = std::size_t{1} << 20;
constexpr int TRAPPED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t TRAPPED_COUNT = std::size(TRAPPED_SIGNALS);
constexpr const char* INCOMPLETE_NOTE =
    " (it was being rewritten in place for its other hard links and is now incomplete)";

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

// What the signal handler works from. A handler can reach nothing but process-wide state, so
// this is the program's one mutable global; the path is written only while the signals are
// held (HeldSignals).
struct SignalTrap {
    char temporary_path[PATH_CAPACITY];  // the temporary file to take away; empty: none
    std::atomic<bool> holding;           // the file cannot be left whole just now
    std::atomic<int> waiting;            // a signal that came on another thread meanwhile
};
// Constant-initialised: ready for a replace made while other files are still being initialised.
constinit SignalTrap signal_trap{};

void remove_temporary_and_die(int signal_number) {
    // On a thread the toolkit started after the mask was given back (see block_trapped_signals)
    // while the file cannot be left whole: left for the hold's end, which raises it again.
    signal_trap.waiting = signal_number;
    if (signal_trap.holding) {
        return;
    }
    unlink(signal_trap.temporary_path);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Sets the handler, while it lives, for each of the signals whose action is the default,
// death. Ignored or caught ones (SIGHUP under nohup, say) are their owner's business and stay
// as they are.
struct TrappedSignals {
    struct sigaction previous[TRAPPED_COUNT];
    bool trapped[TRAPPED_COUNT];

    TrappedSignals() {
        struct sigaction handler {};
        handler.sa_handler = remove_temporary_and_die;
        sigfillset(&handler.sa_mask);  // no other signal's handler runs in between
        for (std::size_t i = 0; i < TRAPPED_COUNT; ++i) {
            sigaction(TRAPPED_SIGNALS[i], nullptr, &previous[i]);
            trapped[i] =
                (previous[i].sa_flags & SA_SIGINFO) == 0 && previous[i].sa_handler == SIG_DFL;
            if (trapped[i]) {
                sigaction(TRAPPED_SIGNALS[i], &handler, nullptr);
            }
        }
    }
    ~TrappedSignals() {
        for (std::size_t i = 0; i < TRAPPED_COUNT; ++i) {
            if (trapped[i]) {
                sigaction(TRAPPED_SIGNALS[i], &previous[i], nullptr);
            }
        }
    }
};

// Holds the three signals back while it lives: blocked on this thread, and left waiting by the
// handler on any other; at its end they come in as usual.
struct HeldSignals {
    const sigset_t unblocked = block_trapped_signals();

    HeldSignals() { signal_trap.holding = true; }
    ~HeldSignals() {
        signal_trap.holding = false;
        restore_signal_mask(unblocked);
        if (const int signal_number = signal_trap.waiting.exchange(0)) {
            raise(signal_number);
        }
    }
};

// The file a name stands for, at the end of its links.
struct Target {
    std::string path;
    bool exists = false;
    bool shared_folder = false;  // its folder is sticky and anyone may write to it (/tmp)
    struct stat status {};       // of the existing file
};

// How messages name the file: by path, and by where its links lead when they do.
std::string shown_path(const std::string& path, const std::string& target_path) {
    return target_path == path ? path : path + " (linked to " + target_path + ")";
}

Target resolve_target(const std::string& path) {
    Target target{path};
    for (int links = 0;; ++links) {
        const std::string folder_path = folder_prefix(target.path);
        struct stat folder {};
        if (stat(folder_path.empty() ? "." : folder_path.c_str(), &folder) != 0) {
            fail("write", shown_path(path, target.path), errno);
        }
        if (lstat(target.path.c_str(), &target.status) != 0) {
            if (errno != ENOENT) {
                fail("write", shown_path(path, target.path), errno);
            }
            return target;  // a new file
        }
        target.shared_folder = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
        if (!S_ISLNK(target.status.st_mode)) {
            break;
        }
        // fs.protected_symlinks's rule, which following by hand would bypass (and macOS lacks).
        if (target.shared_folder && target.status.st_uid != geteuid() &&
            target.status.st_uid != folder.st_uid) {
            throw std::runtime_error(
                "cannot write " + shown_path(path, target.path) +
                ": not following another user's symbolic link in a sticky folder anyone may "
                "write to");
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

// The old file, opened for access without following a link, blocking or taking a terminal,
// and checked to be the regular file resolve_target looked at. Opened to be read, one the
// process may not read gives none (its attributes then stay behind).
UniqueDescriptor open_checked(const Target& target, int access, const std::string& shown) {
    UniqueDescriptor old(
        open(target.path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (old.descriptor < 0) {
        if (access == O_RDONLY && errno == EACCES) {
            return old;
        }
        fail("write", shown, errno);
    }
    struct stat now {};
    if (fstat(old.descriptor, &now) != 0) {
        fail("write", shown, errno);
    }
    if (!S_ISREG(now.st_mode) || now.st_dev != target.status.st_dev ||
        now.st_ino != target.status.st_ino) {
        throw std::runtime_error("cannot write " + shown + ": another file took its place");
    }
    return old;
}

// Creates the temporary file in folder, private (0600), with the signal trap set: the name is
// in place before the file is created, so that a signal finds no file or one it removes, and
// cleared again when the file turns out to be another's (EEXIST).
UniqueDescriptor create_temporary(const std::string& folder, const std::string& shown) {
    std::random_device seed_source;
    std::mt19937_64 random(seed_source());
    int error = EEXIST;
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS && error == EEXIST; ++attempt) {
        const std::string temporary = temporary_name(folder, random);
        if (temporary.size() >= PATH_CAPACITY) {
            error = ENAMETOOLONG;
            break;
        }
        const HeldSignals held;
        std::memcpy(signal_trap.temporary_path, temporary.c_str(), temporary.size() + 1);
        UniqueDescriptor file(open(temporary.c_str(),
                                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                   0600));
        error = errno;
        if (file.descriptor >= 0) {
            return file;
        }
        signal_trap.temporary_path[0] = '\0';
    }
    fail("create", shown, error);
}

// Copies the new content, whole in the temporary file, over the old file, so that all of its
// names show it. Until the copy starts a failure leaves the old file as it was; during the
// copy the three signals wait for its end, and a failure leaves the file incomplete, as the
// message says.
void rewrite_in_place(int temporary, UniqueDescriptor& old, const std::string& shown) {
    std::vector<char> buffer(COPY_BUFFER_SIZE);
    struct stat written {};
    if (flush_to_disk(temporary) != 0 || fstat(temporary, &written) != 0 ||
        lseek(temporary, 0, SEEK_SET) != 0) {
        fail("write", shown, errno);
    }
    int error = 0;
    {
        const HeldSignals held;
        for (ssize_t got;
             error == 0 && (got = read(temporary, buffer.data(), buffer.size())) != 0;) {
            error = got > 0
                        ? write_fully(old.descriptor, buffer.data(), static_cast<std::size_t>(got))
                    : errno == EINTR ? 0
                                     : errno;
        }
        if (error == 0 && (ftruncate(old.descriptor, written.st_size) != 0 ||
                           flush_to_disk(old.descriptor) != 0)) {
            error = errno;
        }
        if (const int closed = close_descriptor(old); error == 0) {
            error = closed;
        }
    }
    if (error != 0) {
        throw std::runtime_error("cannot write " + shown + ": " + std::strerror(error) +
                                 INCOMPLETE_NOTE);
    }
}

// Makes the rename (or the removal of the temporary file) last. A file system that cannot
// flush a folder says EINVAL: there the rename is as safe as that file system makes it.
void flush_folder(const std::string& folder, const std::string& shown) {
    const UniqueDescriptor descriptor(
        open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (descriptor.descriptor < 0) {
        fail("flush the folder of", shown, errno);
    }
    if (flush_to_disk(descriptor.descriptor) != 0 && errno != EINVAL) {
        fail("flush the folder of", shown, errno);
    }
}

#if defined(__linux__)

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

// Gives the new file the extended attributes of the old one, its ACL (system.posix_acl_access)
// among them, and takes away those the new file got that the old one lacks (the folder's
// default ACL, say). Not every attribute is the process's to set or remove (trusted.*,
// security.capability without the right): such a one is skipped, as the owner is when it
// cannot be given, and so is one gone before it is read. No value or list of names is longer
// than the kernel's limits (XATTR_SIZE_MAX, XATTR_LIST_MAX), so one call reads each whole.
void copy_attributes(int from, int to) {
    std::vector<char> list(XATTR_LIST_MAX);
    std::vector<char> value(XATTR_SIZE_MAX);
    const ssize_t listed = flistxattr(from, list.data(), list.size());
    if (listed < 0) {
        return;  // a file system without attributes: nothing to copy
    }
    list.resize(static_cast<std::size_t>(listed));
    const std::vector<std::string> kept = attribute_names(list);
    for (const std::string& name : kept) {
        const ssize_t size = fgetxattr(from, name.c_str(), value.data(), value.size());
        if (size >= 0) {
            fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(size), 0);
        }
    }
    list.resize(XATTR_LIST_MAX);
    const ssize_t got = flistxattr(to, list.data(), list.size());
    list.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    for (const std::string& name : attribute_names(list)) {
        if (std::find(kept.begin(), kept.end(), name) == kept.end()) {
            fremovexattr(to, name.c_str());
        }
    }
}

#else  // __APPLE__

// The extended attributes (the Finder's tags and comments among them) and the ACL, by the
// system's own copy; as on Linux, what the process may not set is skipped.
void copy_attributes(int from, int to) {
    fcopyfile(from, to, nullptr, COPYFILE_XATTR | COPYFILE_ACL);
}

#endif

// A fresh file's mode: 0666 less the umask or, in a folder with a default ACL (Linux), what a
// file made there with 0666 gets from it: the temporary file, made 0600, takes the default ACL
// whole, and then the mode it gives, less execution.
mode_t fresh_mode([[maybe_unused]] const std::string& folder, [[maybe_unused]] int file) {
#if defined(__linux__)
    std::vector<char> acl(XATTR_SIZE_MAX);
    const ssize_t size = getxattr(folder.empty() ? "." : folder.c_str(), "system.posix_acl_default",
                                  acl.data(), acl.size());
    struct stat status {};
    if (size > 0 &&
        fsetxattr(file, "system.posix_acl_access", acl.data(), static_cast<std::size_t>(size), 0) ==
            0 &&
        fstat(file, &status) == 0) {
        return status.st_mode & 0666;
    }
#endif
    return 0666 & ~current_umask();
}

// Gives the temporary file, before its first byte, the owner, mode and attributes the new file
// is to have: the old one's owner where the process may; the rest only from the process's own
// old file (old: open for reading, or none), and otherwise a fresh file's. The attributes come
// before the mode: the ACL the file took from the folder's default is masked to nothing while
// the file is 0600, and a mode given first would unmask it for a moment, long enough for
// another user it names to open the file.
void prepare_new_file(int file, const Target& target, int old, const std::string& folder,
                      const std::string& shown) {
    if (target.exists && fchown(file, target.status.st_uid, target.status.st_gid) != 0) {
        // Not every process may give a file away: then the new one stays its own.
    }
    const bool own = target.exists && target.status.st_uid == geteuid();
    if (own && old >= 0) {
        copy_attributes(old, file);
    }
    if (fchmod(file, own ? target.status.st_mode & 0777 : fresh_mode(folder, file)) != 0) {
        fail("write", shown, errno);
    }
}

}  // namespace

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
    const bool in_place = target.exists && target.status.st_nlink > 1 && !target.shared_folder;
    // Opened now, and written or read through later, whatever the name stands for by then.
    UniqueDescriptor old;
    if (in_place || (target.exists && target.status.st_uid == geteuid())) {
        old = open_checked(target, in_place ? O_WRONLY : O_RDONLY, shown);
    }
    const TrappedSignals trapped;
    const FileSizeLimitAsError file_size_limit;
    UniqueDescriptor file = create_temporary(folder, shown);
    // From here on, whatever goes wrong (even a failed allocation) takes the temporary file
    // away again.
    try {
        if (!in_place) {
            prepare_new_file(file.descriptor, target, old.descriptor, folder, shown);
        }
        write_content(file.descriptor);
        if (in_place) {
            rewrite_in_place(file.descriptor, old, shown);
        } else if (flush_to_disk(file.descriptor) != 0) {
            fail("write", shown, errno);
        }
        if (const int error = close_descriptor(file)) {
            fail("write", shown, error);
        }
        const HeldSignals held;
        if (in_place ? unlink(signal_trap.temporary_path) != 0
                     : rename(signal_trap.temporary_path, target.path.c_str()) != 0) {
            fail(in_place ? "remove the temporary file of" : "write", shown, errno);
        }
        signal_trap.temporary_path[0] = '\0';
    } catch (...) {
        close_descriptor(file);
        const HeldSignals held;
        unlink(signal_trap.temporary_path);
        signal_trap.temporary_path[0] = '\0';
        throw;
    }
    flush_folder(folder, shown);
}

}  // namespace cuewright
