// Reaching a file the program writes, a name at a time, under one rule for links.
#pragma once

#include <sys/stat.h>

#include <string>

#include "files/posix_file.hpp"

namespace cuewright {

// The file a path stands for, at the end of its links: its folder, held open, and its name
// there, and what the walk saw of both.
struct WalkedFile {
    const char* what = "write";  // the verb of its messages: "write", "read"
    std::string path;            // as messages show it: the path, and where its own links lead
    UniqueDescriptor folder{};
    std::string name{};
    bool exists = false;
    struct stat status {};  // of the existing file
    // The existing file, held without being opened for its bytes (O_PATH) on Linux; on macOS
    // opened for reading, or none (-1) where the process may not read it.
    UniqueDescriptor file{};
    bool private_folder = false;  // nobody but the process's user and root may write to it
    // A link followed on the way belongs to neither the process's user nor root: where the path
    // is not the user's choice (HOME, under a sudo that keeps it), the file is not theirs.
    bool through_others_link = false;
};

// Walks path a name at a time, from "/" or the working folder, and holds the folder it stands in
// by its descriptor, so that no name is looked up twice and nothing is reached by a path that
// changes meanwhile. Throws std::runtime_error "cannot <what> <path>: <cause>", naming the part
// of the path that failed or was refused when it is not the file itself.
//
// - Each name is opened once, without following a link, and examined through that descriptor
//   (on macOS, which has no O_PATH, looked at first, then opened and checked to be the same).
// - Symbolic links are followed by hand (up to 40 in all, relative ones from their own folder),
//   the folders' on the way as well as the file's own; a dangling one at the end gives a new
//   file, provided its folder exists.
// - In a folder that others than its owner may write to, sticky or not (anyone, as /tmp, or a
//   group, as a project folder of mode 2775 or 3770), a link is followed only when it is the
//   process's user's or the folder owner's and has no other name: a hard link to a link says
//   nothing of who put it there (Linux's fs.protected_symlinks rule, whatever the machine's
//   setting, for sticky folders and the others too, and closing the gaps it leaves). A folder
//   of neither the user nor that owner, met in such a folder that is not sticky, may have been
//   put in place of the user's by anyone who may write there: the rule holds in it and beyond,
//   with the shared folder's owner.
// - Only one folder is held at a time. "." is skipped, and ".." goes back to the folder the
//   walk came from, as the path reads: the folder's parent, checked to be that folder, so that
//   a folder another user has moved meanwhile (where its ".." leads elsewhere) stops the walk
//   instead; at "/" it stays there.
// - Only a regular file, or no file, is a walk's end.
WalkedFile walk_to_file(const std::string& path, const char* what = "write");

// The walked file, opened through its folder without following a link, blocking or taking a
// terminal, with flags (O_WRONLY, say, or O_CREAT with mode), and checked to be a regular file
// and, when the walk found one, the same file. Throws std::runtime_error as walk_to_file does.
UniqueDescriptor open_walked(const WalkedFile& walked, int flags, mode_t mode = 0);

// The existing regular file at path, walked as above and opened for reading, without following
// a link; a file with other names only in a folder nobody but the user and root may write to.
// Throws std::runtime_error "cannot read <path>: <cause>", a missing file's too.
UniqueDescriptor open_to_read(const std::string& path);

}  // namespace cuewright
