#include "files/path_walk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace cuewright {

namespace {

// Linux's own limit on followed links; macOS stops at 32.
constexpr int MAX_LINKS_FOLLOWED = 40;
// Linux's PATH_MAX (macOS's is shorter): no link holds a longer text.
constexpr std::size_t PATH_CAPACITY = 4096;
constexpr mode_t OTHERS_WRITE = S_IWGRP | S_IWOTH;

// One name looked up in a folder, not following a link: what it names, held (a folder held is
// one to look names up in), and its status.
struct Entry {
    UniqueDescriptor held{};
    struct stat status {};
};

// 0, or the cause (an errno value).
int look_up(int folder, const std::string& name, Entry& entry) {
#if defined(O_PATH)
    // O_PATH needs no right to read the thing named, and opens a link itself.
    entry.held = UniqueDescriptor(openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.held.descriptor < 0 || fstat(entry.held.descriptor, &entry.status) != 0) {
        return errno;
    }
#else
    // macOS has no O_PATH: a name is looked at first, and a folder then opened, to be read (the
    // oldest macOS the program runs on has no O_SEARCH), and checked to be the one looked at.
    if (fstatat(folder, name.c_str(), &entry.status, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    const int access = S_ISDIR(entry.status.st_mode)   ? O_RDONLY | O_DIRECTORY
                       : S_ISREG(entry.status.st_mode) ? O_RDONLY | O_NONBLOCK | O_NOCTTY
                                                       : -1;
    if (access != -1) {
        entry.held =
            UniqueDescriptor(openat(folder, name.c_str(), access | O_NOFOLLOW | O_CLOEXEC));
        struct stat now {};
        if (entry.held.descriptor < 0 || fstat(entry.held.descriptor, &now) != 0) {
            if (S_ISREG(entry.status.st_mode) && errno == EACCES) {
                return 0;  // a file the process may not read: held by none
            }
            return errno;
        }
        if (now.st_dev != entry.status.st_dev || now.st_ino != entry.status.st_ino) {
            return ENOENT;  // gone from under the name between the two looks
        }
    }
#endif
    return 0;
}

// The text of the link entry, named name in folder: 0, or the cause.
int read_link([[maybe_unused]] int folder, [[maybe_unused]] const std::string& name,
              [[maybe_unused]] const Entry& entry, std::string& text) {
    char link[PATH_CAPACITY];
#if defined(O_PATH)
    const ssize_t length = readlinkat(entry.held.descriptor, "", link, sizeof link);
#else
    const ssize_t length = readlinkat(folder, name.c_str(), link, sizeof link);
#endif
    if (length <= 0 || static_cast<std::size_t>(length) == sizeof link) {
        return length < 0 ? errno : length == 0 ? ENOENT : ENAMETOOLONG;
    }
    text.assign(link, static_cast<std::size_t>(length));
    return 0;
}

int open_start(const char* folder) {
#if defined(O_PATH)
    return openat(AT_FDCWD, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    return openat(AT_FDCWD, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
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

// Everything of path up to its last "/", that included; empty when it has none.
std::string folder_prefix(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// How messages name the file: by path, and by where its links lead when they do.
std::string shown_path(const std::string& path, const std::string& target_path) {
    return target_path == path ? path : path + " (linked to " + target_path + ")";
}

// A folder's identity: its device and its number there.
struct Identity {
    dev_t device;
    ino_t number;
};

// Where the walk stands: the folder it holds, and the names and identities of those it came
// through since its start (a ".." above a relative start has a name and no identity).
struct Walk {
    const char* what = "write";  // the verb of its messages
    bool from_root = false;
    UniqueDescriptor folder{};
    std::vector<std::string> names{};
    std::vector<Identity> came_through{};
    // Set on entering a folder, not the user's, from a folder others may write to and that is
    // not sticky: anyone who may write there could have put it in place of the user's, and
    // their links in it, or further on, are judged as in the shared folder, whose owner it names.
    bool maybe_put_in_place = false;
    uid_t shared_folder_owner = 0;
};

// The path the walk has taken to name in its current folder, for messages.
std::string part_path(const Walk& walk, const std::string& name) {
    std::string part = walk.from_root ? "/" : "";
    for (const std::string& folder : walk.names) {
        part += folder + "/";
    }
    return part + name;
}

void start_walk(Walk& walk, bool from_root, const std::string& shown) {
    walk.from_root = from_root;
    walk.names.clear();
    walk.came_through.clear();
    // Closed before the open, so that the errno below is the open's.
    close_descriptor(walk.folder);
    walk.folder = UniqueDescriptor(open_start(from_root ? "/" : "."));
    if (walk.folder.descriptor < 0) {
        throw_failure(walk.what, shown, errno);
    }
}

bool others_may_write(const struct stat& folder) {
    return (folder.st_mode & OTHERS_WRITE) != 0;
}

// Into the folder entry, named name, from the walk's folder (of status here).
void go_down(Walk& walk, const std::string& name, Entry& entry, const struct stat& here) {
    if (!walk.maybe_put_in_place && others_may_write(here) && (here.st_mode & S_ISVTX) == 0 &&
        entry.status.st_uid != geteuid() && entry.status.st_uid != here.st_uid) {
        walk.maybe_put_in_place = true;
        walk.shared_folder_owner = here.st_uid;
    }
    walk.came_through.push_back({here.st_dev, here.st_ino});
    walk.names.push_back(name);
    walk.folder = std::move(entry.held);
}

// ".." as the path reads: back to the folder the walk came from, which must still be the
// folder's parent; one moved meanwhile (to where its ".." is another folder) stops the walk.
// At "/" it stays; above a relative start it is the working folder's own parent.
void go_up(Walk& walk, const std::string& shown) {
    if (walk.from_root && walk.came_through.empty()) {
        return;
    }
    Entry up;
    if (const int error = look_up(walk.folder.descriptor, "..", up)) {
        throw_failure(walk.what, shown, error, " (at " + part_path(walk, "..") + ")");
    }
    if (walk.came_through.empty()) {
        walk.names.emplace_back("..");
    } else {
        const Identity back = walk.came_through.back();
        if (up.status.st_dev != back.device || up.status.st_ino != back.number) {
            std::string moved = part_path(walk, "");
            moved.pop_back();  // its "/"
            throw std::runtime_error("cannot " + std::string(walk.what) + " " + shown + ": " +
                                     moved + " was moved while the path was walked");
        }
        walk.came_through.pop_back();
        walk.names.pop_back();
    }
    walk.folder = std::move(up.held);
}

bool is_private(const struct stat& folder) {
    return (folder.st_uid == geteuid() || folder.st_uid == 0) && !others_may_write(folder);
}

// In a folder others may write to, sticky or not, only a link of the process's user or of the
// folder's owner, and with no other name, is followed: any other could be one that someone who
// may write there put in place, to send the walk out of the folder.
void check_link_may_be_followed(const Walk& walk, const struct stat& link,
                                const struct stat& folder, const std::string& part,
                                const std::string& shown) {
    if (!others_may_write(folder) && !walk.maybe_put_in_place) {
        return;
    }
    const uid_t folder_owner = walk.maybe_put_in_place ? walk.shared_folder_owner : folder.st_uid;
    const char* refused = link.st_nlink > 1 ? "a symbolic link with other names"
                          : link.st_uid != geteuid() && link.st_uid != folder_owner
                              ? "another user's symbolic link"
                              : nullptr;
    if (refused != nullptr) {
        throw std::runtime_error("cannot " + std::string(walk.what) + " " + shown +
                                 ": not following " + part + ", " + refused +
                                 (walk.maybe_put_in_place
                                      ? " in a folder another user could have put in place"
                                      : " in a folder others may write to"));
    }
}

}  // namespace

WalkedFile walk_to_file(const std::string& path, const char* what) {
    WalkedFile target;
    target.what = what;
    std::string target_path = path;  // where the file's own links lead
    Walk walk;
    walk.what = what;
    std::string rest = path;  // what is left to walk from the walk's current folder
    if (rest.rfind('/', 0) != 0) {
        start_walk(walk, false, path);
    }
    for (int links = 0;;) {
        const std::string shown = shown_path(path, target_path);
        if (rest.rfind('/', 0) == 0) {
            start_walk(walk, true, shown);
        }
        const std::string name = take_first_name(rest);
        if (name == "." || name == "..") {
            if (name == "..") {
                go_up(walk, shown);
            }
            if (rest.empty()) {
                throw_failure(what, shown, EISDIR);
            }
            continue;
        }
        const int folder = walk.folder.descriptor;
        const std::string part = part_path(walk, name);
        // Named in a message only when it is a folder on the way, not the file itself.
        const std::string at = rest.empty() ? std::string() : " (at " + part + ")";
        struct stat folder_status {};
        if (fstat(folder, &folder_status) != 0) {
            throw_failure(what, shown, errno);
        }
        Entry entry;
        if (const int error = look_up(folder, name, entry)) {
            if (error == ENOENT && rest.empty()) {
                target.path = shown;
                target.folder = std::move(walk.folder);
                target.name = name;
                target.private_folder = is_private(folder_status);
                return target;  // a new file
            }
            throw_failure(what, shown, error, at);
        }
        if (S_ISLNK(entry.status.st_mode)) {
            check_link_may_be_followed(walk, entry.status, folder_status, part, shown);
            if (entry.status.st_uid != geteuid() && entry.status.st_uid != 0) {
                target.through_others_link = true;
            }
            if (links++ == MAX_LINKS_FOLLOWED) {
                throw_failure(what, path, ELOOP);
            }
            std::string to;
            if (const int error = read_link(folder, name, entry, to)) {
                throw_failure(what, shown, error, at);
            }
            if (rest.empty()) {  // the file's own link
                target_path = to.front() == '/' ? to : folder_prefix(target_path) + to;
            }
            rest = rest.empty() ? to : to + "/" + rest;
            continue;
        }
        if (!rest.empty()) {
            if (!S_ISDIR(entry.status.st_mode)) {
                throw_failure(what, shown, ENOTDIR, at);
            }
            go_down(walk, name, entry, folder_status);
            continue;
        }
        if (S_ISDIR(entry.status.st_mode)) {
            throw_failure(what, shown, EISDIR);
        }
        if (!S_ISREG(entry.status.st_mode)) {
            throw std::runtime_error("cannot " + std::string(what) + " " + shown +
                                     ": not a regular file");
        }
        target.path = shown;
        target.folder = std::move(walk.folder);
        target.name = name;
        target.exists = true;
        target.status = entry.status;
        target.file = std::move(entry.held);
        target.private_folder = is_private(folder_status);
        return target;
    }
}

UniqueDescriptor open_walked(const WalkedFile& walked, int flags, mode_t mode) {
    UniqueDescriptor file(openat(walked.folder.descriptor, walked.name.c_str(),
                                 flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (file.descriptor < 0) {
        throw_failure(walked.what, walked.path, errno);
    }
    struct stat now {};
    if (fstat(file.descriptor, &now) != 0) {
        throw_failure(walked.what, walked.path, errno);
    }
    if (!S_ISREG(now.st_mode) || (walked.exists && (now.st_dev != walked.status.st_dev ||
                                                    now.st_ino != walked.status.st_ino))) {
        throw std::runtime_error("cannot " + std::string(walked.what) + " " + walked.path +
                                 ": another file took its place");
    }
    return file;
}

UniqueDescriptor open_to_read(const std::string& path) {
    const WalkedFile walked = walk_to_file(path, "read");
    if (!walked.exists) {
        throw_failure("read", walked.path, ENOENT);
    }
    // Not checked to be the file the walk saw: one renamed over it meanwhile is read whole, as
    // opened. Never through a link, though, and never a name another user could have given the
    // user's file (where fs.protected_hardlinks lets them), to have its notes written out for
    // them beside it.
    UniqueDescriptor file(openat(walked.folder.descriptor, walked.name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat now {};
    if (file.descriptor < 0 || fstat(file.descriptor, &now) != 0) {
        throw_failure("read", walked.path, errno);
    }
    if (!S_ISREG(now.st_mode)) {
        throw std::runtime_error("cannot read " + walked.path + ": not a regular file");
    }
    if (now.st_nlink > 1 && !walked.private_folder) {
        throw std::runtime_error(
            "cannot read " + walked.path +
            ": a file with other names, in a folder another user may write to");
    }
    return file;
}

}  // namespace cuewright
