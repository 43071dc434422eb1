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
// Linux's PATH_MAX (macOS's is shorter): no link holds a longer text.
constexpr std::size_t PATH_CAPACITY = 4096;
// The temporary file's name: a short hidden one, whatever the length of the name it stands in
// for, so that any name the folder takes works.
constexpr const char* TEMPORARY_NAME_FORMAT = ".cuewright-%016llx.tmp";
constexpr std::size_t TEMPORARY_NAME_SIZE = sizeof ".cuewright-0123456789abcdef.tmp";
#if defined(__linux__)
// The folders on the way are opened only to look names up and make files in them: O_PATH needs
// no right to read them.
constexpr int FOLDER_ACCESS = O_PATH;
#else
// macOS 11, the oldest the program runs on, has no O_SEARCH: each folder must be readable.
constexpr int FOLDER_ACCESS = O_RDONLY;
#endif
constexpr std::size_t COPY_BUFFER_SIZE = std::size_t{1} << 20;
constexpr int TRAPPED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t TRAPPED_COUNT = std::size(TRAPPED_SIGNALS);
constexpr const char* INCOMPLETE_NOTE =
    " (it was being rewritten in place for its other hard links and is now incomplete)";
constexpr const char* IN_PLACE_NOTE = " (the new content is in place)";
constexpr const char* NOT_LASTING_NOTE =
    " (the new content is in place, but may not outlast a power loss)";

[[noreturn]] void fail(const std::string& what, const std::string& path, int error,
                       const char* note = "") {
    throw std::runtime_error("cannot " + what + " " + path + ": " + std::strerror(error) + note);
}

// Everything of path up to its last "/", that included; empty when it has none.
std::string folder_prefix(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// What the signal handler works from. A handler can reach nothing but process-wide state, so
// this is the program's one mutable global; the name is written only while the signals are
// held (HeldSignals).
struct SignalTrap {
    int folder;                                // the descriptor of the temporary file's folder
    char temporary_name[TEMPORARY_NAME_SIZE];  // the temporary file to take away; empty: none
    std::atomic<bool> holding;                 // the file cannot be left whole just now
    std::atomic<int> waiting;                  // a signal that came on another thread meanwhile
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
    unlinkat(signal_trap.folder, signal_trap.temporary_name, 0);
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

// The file a name stands for, at the end of its links: its folder, held open, and its name
// there.
struct Target {
    std::string path;  // as messages show it: where the name's own links lead
    UniqueDescriptor folder{};
    std::string name{};
    bool exists = false;
    bool shared_folder = false;  // its folder is sticky and anyone may write to it (/tmp)
    struct stat status {};       // of the existing file
};

// How messages name the file: by path, and by where its links lead when they do.
std::string shown_path(const std::string& path, const std::string& target_path) {
    return target_path == path ? path : path + " (linked to " + target_path + ")";
}

// The folder name in folder (a descriptor, or AT_FDCWD), opened to look names up in, without
// following a link: -1 with errno set when it cannot be.
int open_folder(int folder, const char* name) {
    return openat(folder, name, FOLDER_ACCESS | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Splits the first name off rest, leaving what follows it: "." where rest holds no name.
std::string take_first_name(std::string& rest) {
    const std::size_t start = rest.find_first_not_of('/');
    const std::size_t end = rest.find('/', start);
    std::string name = start == std::string::npos ? "." : rest.substr(start, end - start);
    const std::size_t next = rest.find_first_not_of('/', end);
    rest = next == std::string::npos ? std::string() : rest.substr(next);
    return name;
}

// In a sticky folder that anyone may write to, only a link of the process's user or of the
// folder's owner is followed.
void check_link_may_be_followed(const Target& link, const struct stat& folder,
                                const std::string& shown) {
    if (link.shared_folder && link.status.st_uid != geteuid() &&
        link.status.st_uid != folder.st_uid) {
        throw std::runtime_error("cannot write " + shown +
                                 ": not following another user's symbolic link in a sticky "
                                 "folder anyone may write to");
    }
}

// Where the symbolic link target.name in target.folder leads.
std::string read_link(const Target& target, const std::string& shown) {
    char link[PATH_CAPACITY];
    const ssize_t length =
        readlinkat(target.folder.descriptor, target.name.c_str(), link, sizeof link);
    if (length <= 0 || static_cast<std::size_t>(length) == sizeof link) {
        fail("write", shown, length < 0 ? errno : length == 0 ? ENOENT : ENAMETOOLONG);
    }
    return std::string(link, static_cast<std::size_t>(length));
}

// Walks path a name at a time, from "/" or the working folder, each folder on the way held by
// its descriptor, and follows every symbolic link on the way by hand, a folder's as well as
// the file's own, so that one rule holds at each: in a sticky folder that anyone may write to,
// only a link of the process's user or of the folder's owner is followed (Linux's
// fs.protected_symlinks, whatever the machine's setting; macOS lacks it).
Target resolve_target(const std::string& path) {
    Target target{path};
    std::string rest = path;  // what is left to walk from target.folder
    for (int links = 0;;) {
        const std::string shown = shown_path(path, target.path);
        const bool from_root = rest.rfind('/', 0) == 0;
        if (from_root || target.folder.descriptor < 0) {
            target.folder = UniqueDescriptor(open_folder(AT_FDCWD, from_root ? "/" : "."));
            if (target.folder.descriptor < 0) {
                fail("write", shown, errno);
            }
        }
        target.name = take_first_name(rest);
        struct stat folder {};
        if (fstat(target.folder.descriptor, &folder) != 0) {
            fail("write", shown, errno);
        }
        if (fstatat(target.folder.descriptor, target.name.c_str(), &target.status,
                    AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !rest.empty()) {
                fail("write", shown, errno);
            }
            return target;  // a new file
        }
        target.shared_folder = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
        if (S_ISLNK(target.status.st_mode)) {
            check_link_may_be_followed(target, folder, shown);
            if (links++ == MAX_LINKS_FOLLOWED) {
                fail("write", path, ELOOP);
            }
            const std::string to = read_link(target, shown);
            if (rest.empty()) {  // the file's own link
                target.path = to.front() == '/' ? to : folder_prefix(target.path) + to;
            }
            rest = rest.empty() ? to : to + "/" + rest;
            continue;
        }
        if (rest.empty()) {
            break;
        }
        target.folder =
            UniqueDescriptor(open_folder(target.folder.descriptor, target.name.c_str()));
        if (target.folder.descriptor < 0) {
            fail("write", shown, errno);
        }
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
    UniqueDescriptor old(openat(target.folder.descriptor, target.name.c_str(),
                                access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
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
UniqueDescriptor create_temporary(int folder, const std::string& shown) {
    std::random_device seed_source;
    std::mt19937_64 random(seed_source());
    int error = EEXIST;
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS && error == EEXIST; ++attempt) {
        const HeldSignals held;
        signal_trap.folder = folder;
        std::snprintf(signal_trap.temporary_name, TEMPORARY_NAME_SIZE, TEMPORARY_NAME_FORMAT,
                      static_cast<unsigned long long>(random()));
        UniqueDescriptor file(openat(folder, signal_trap.temporary_name,
                                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                     0600));
        error = errno;
        if (file.descriptor >= 0) {
            return file;
        }
        signal_trap.temporary_name[0] = '\0';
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
        fail("write", shown, error, INCOMPLETE_NOTE);
    }
}

// Makes the rename (or the removal of the temporary file) last, through a descriptor of the
// folder open for reading. A file system that cannot flush a folder says EINVAL, and a folder
// the process may not read (mode 0300) gives no such descriptor: there the rename is as safe
// as the file system makes it. Any other failure (EIO, say) is the disk's: the new file is in
// place, but may not be after a power loss, as the message says.
void flush_folder(int folder, const std::string& shown) {
    const UniqueDescriptor readable(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.descriptor < 0 && errno == EACCES) {
        return;
    }
    if (readable.descriptor < 0 || (flush_to_disk(readable.descriptor) != 0 && errno != EINVAL)) {
        fail("flush the folder of", shown, errno, NOT_LASTING_NOTE);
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
mode_t fresh_mode([[maybe_unused]] int folder, [[maybe_unused]] int file) {
#if defined(__linux__)
    // An O_PATH descriptor takes no fgetxattr; its name in /proc/self/fd does.
    std::vector<char> acl(XATTR_SIZE_MAX);
    const ssize_t size = getxattr(("/proc/self/fd/" + std::to_string(folder)).c_str(),
                                  "system.posix_acl_default", acl.data(), acl.size());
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
void prepare_new_file(int file, const Target& target, int old, const std::string& shown) {
    if (target.exists && fchown(file, target.status.st_uid, target.status.st_gid) != 0) {
        // Not every process may give a file away: then the new one stays its own.
    }
    const bool own = target.exists && target.status.st_uid == geteuid();
    if (own && old >= 0) {
        copy_attributes(old, file);
    }
    if (fchmod(file, own ? target.status.st_mode & 0777
                         : fresh_mode(target.folder.descriptor, file)) != 0) {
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
    const int folder = target.folder.descriptor;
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
            prepare_new_file(file.descriptor, target, old.descriptor, shown);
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
        if (in_place
                ? unlinkat(folder, signal_trap.temporary_name, 0) != 0
                : renameat(folder, signal_trap.temporary_name, folder, target.name.c_str()) != 0) {
            fail(in_place ? "remove the temporary file of" : "write", shown, errno,
                 in_place ? IN_PLACE_NOTE : "");
        }
        signal_trap.temporary_name[0] = '\0';
    } catch (...) {
        close_descriptor(file);
        const HeldSignals held;
        unlinkat(folder, signal_trap.temporary_name, 0);
        signal_trap.temporary_name[0] = '\0';
        throw;
    }
    flush_folder(folder, shown);
}

}  // namespace cuewright
