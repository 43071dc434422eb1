#include "files/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <vector>

#include "files/file_attributes.hpp"
#include "files/path_walk.hpp"
#include "files/posix_file.hpp"
#include "files/signal_trap.hpp"

namespace cuewright {

namespace {

constexpr int TEMPORARY_NAME_ATTEMPTS = 100;
constexpr std::size_t COPY_BUFFER_SIZE = std::size_t{1} << 20;
constexpr const char* INCOMPLETE_NOTE =
    " (it was being rewritten in place for its other hard links and is now incomplete)";
constexpr const char* IN_PLACE_NOTE = " (the new content is in place)";
constexpr const char* NOT_LASTING_NOTE =
    " (the new content is in place, but may not outlast a power loss)";

// The temporary file beside the old one: its descriptor and its name in the folder.
struct Temporary {
    UniqueDescriptor file{};
    char name[TEMPORARY_NAME_SIZE] = {};
};

// Creates the temporary file in folder, private (0600), with the signal trap armed for it
// before it exists, so that a signal finds no file or one it removes, and disarmed again when
// the name turns out to be another's (EEXIST).
void create_temporary(int folder, const std::string& shown, Temporary& temporary) {
    std::random_device seed_source;
    std::mt19937_64 random(seed_source());
    int error = EEXIST;
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS && error == EEXIST; ++attempt) {
        const HeldSignals held;
        const std::uint64_t number = random();
        format_temporary_name(number, temporary.name);
        arm_temporary(folder, number);
        temporary.file = UniqueDescriptor(
            openat(folder, temporary.name,
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
        error = errno;
        if (temporary.file.descriptor >= 0) {
            return;
        }
        disarm_temporary();
    }
    throw_failure("create", shown, error);
}

// Copies count bytes at offset at of the file from to the same place in the file to: 0, or
// the error.
int copy_range(int from, int to, off_t at, off_t count, std::vector<char>& buffer) {
    if (lseek(to, at, SEEK_SET) != at) {
        return errno;
    }
    while (count > 0) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<off_t>(count, static_cast<off_t>(buffer.size())));
        const ssize_t got = pread(from, buffer.data(), wanted, at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got < 0 ? errno : EIO;  // shorter than when it was flushed
        }
        if (const int error = write_fully(to, buffer.data(), static_cast<std::size_t>(got))) {
            return error;
        }
        at += got;
        count -= got;
    }
    return 0;
}

// Reserves the disk space for the first length bytes of file without changing its size (Linux):
// 0, or the error. A file system that cannot reserve (EOPNOTSUPP) leaves it to the copy.
int reserve_length([[maybe_unused]] int file, [[maybe_unused]] off_t length) {
#if defined(__linux__)
    int result = 0;
    do {
        result = length > 0 ? fallocate(file, FALLOC_FL_KEEP_SIZE, 0, length) : 0;
    } while (result != 0 && errno == EINTR);
    if (result != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
        return errno;
    }
#endif
    return 0;
}

// Takes a file back to its old length after a reservation or a write past its end that failed,
// and gives back what was reserved past it (Linux). Only a tidying: its own failures change
// nothing that a reader sees.
void give_back_growth(int file, off_t old_length, [[maybe_unused]] off_t length) {
    if (ftruncate(file, old_length) != 0) {
        return;
    }
#if defined(__linux__)
    if (length > old_length) {
        fallocate(file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, old_length,
                  length - old_length);  // no check: see above
    }
#endif
}

// Copies the new content, whole in the temporary file, over the old file, so that all of its
// names show it. The new length is reserved and the part past the old end written first, so
// that a full disk fails the rewrite before it overwrites an old byte, and the old file is left
// as it was. The trapped signals wait for the copy's end; a failure once it overwrites leaves
// the file incomplete, as the message says.
void rewrite_in_place(int temporary, UniqueDescriptor& old, const std::string& shown) {
    std::vector<char> buffer(COPY_BUFFER_SIZE);
    struct stat written {};
    struct stat before {};
    if (flush_to_disk(temporary) != 0 || fstat(temporary, &written) != 0 ||
        fstat(old.descriptor, &before) != 0) {
        throw_failure("write", shown, errno);
    }
    const off_t length = written.st_size;
    const off_t old_length = before.st_size;
    int error = 0;
    bool overwriting = false;
    {
        const HeldSignals held;
        error = reserve_length(old.descriptor, length);
        if (error == 0 && length > old_length) {
            error = copy_range(temporary, old.descriptor, old_length, length - old_length, buffer);
        }
        if (error != 0) {
            give_back_growth(old.descriptor, old_length, length);
        } else {
            overwriting = true;
            error = copy_range(temporary, old.descriptor, 0, std::min(length, old_length), buffer);
            if (error == 0 &&
                (ftruncate(old.descriptor, length) != 0 || flush_to_disk(old.descriptor) != 0)) {
                error = errno;
            }
        }
        if (const int closed = close_descriptor(old); error == 0) {
            error = closed;
        }
    }
    if (error != 0) {
        throw_failure("write", shown, error, overwriting ? INCOMPLETE_NOTE : "");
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
        throw_failure("flush the folder of", shown, errno, NOT_LASTING_NOTE);
    }
}

// Gives the temporary file, once its last byte is written and before it is flushed, the owner,
// mode and attributes the new file is to have: the old one's owner and group where the process
// may; the rest only from the process's own old file, and otherwise a fresh file's. Until then
// the file is 0600, and the ACL it took from the folder's default is masked to nothing: the
// ACL given here (the old file's, or the folder's default whole) carries a mask of its own, so
// given earlier it would let another user it names open the file while it fills, and keep the
// descriptor to read all of it. The attributes come before the mode all the same: a mode given
// first would unmask for a moment the ACL the file took from the folder, and so give the whole
// new content to a user the old file's ACL does not name. A failure here, as any after the
// file is made, takes the temporary file away.
void prepare_new_file(int file, const WalkedFile& target) {
    const uid_t owner = target.status.st_uid;
    const gid_t group = target.status.st_gid;
    // Not every process may give a file away, nor to every group: then the new one stays its
    // own, or in the folder's group.
    const bool group_kept = target.exists && (fchown(file, owner, group) == 0 ||
                                              fchown(file, static_cast<uid_t>(-1), group) == 0);
    const bool own = target.exists && owner == geteuid();
    mode_t mode = 0;
    if (own) {
        copy_attributes(target.file.descriptor, file);
        mode = target.status.st_mode & 0777;
        if (!group_kept) {
            // The new group's members were others to the old file (or in its group): they get
            // no bits beyond those both had, nor beyond those the umask leaves a fresh file.
            const auto others_as_group = static_cast<mode_t>((mode & S_IRWXO) << 3);
            const mode_t fresh_group_bits = 0666 & ~current_umask() & S_IRWXG;
            mode = (mode & ~mode_t{S_IRWXG}) | (mode & others_as_group & fresh_group_bits);
        }
    } else {
        mode = fresh_mode(target.folder.descriptor, file);
    }
    if (fchmod(file, mode) != 0) {
        throw_failure("write", target.path, errno);
    }
}

}  // namespace

void start_writeback([[maybe_unused]] OpenFile file, [[maybe_unused]] std::uint64_t offset,
                     [[maybe_unused]] std::uint64_t length) {
#if defined(__linux__)
    sync_file_range(file, static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);  // a hint: no check
#endif
}

void replace_file(const std::string& path, const std::function<void(OpenFile)>& write_content) {
    const WalkedFile target = walk_to_file(path);
    const std::string& shown = target.path;
    const int folder = target.folder.descriptor;
    const bool in_place = target.exists && target.status.st_nlink > 1 && target.private_folder;
    // Opened now, and written through later, whatever the name stands for by then.
    UniqueDescriptor old;
    if (in_place) {
        old = open_walked(target, O_WRONLY);
    }
    // SIGXFSZ ignored first, so that the trap leaves it so.
    const FileSizeLimitAsError file_size_limit;
    const TrappedSignals trapped;
    Temporary temporary;
    create_temporary(folder, shown, temporary);
    // From here on, whatever goes wrong (even a failed allocation) takes the temporary file
    // away again.
    try {
        write_content(temporary.file.descriptor);
        if (!in_place) {
            prepare_new_file(temporary.file.descriptor, target);
        }
        if (in_place) {
            rewrite_in_place(temporary.file.descriptor, old, shown);
        } else if (flush_to_disk(temporary.file.descriptor) != 0) {
            throw_failure("write", shown, errno);
        }
        if (const int error = close_descriptor(temporary.file)) {
            throw_failure("write", shown, error);
        }
        const HeldSignals held;
        if (in_place ? unlinkat(folder, temporary.name, 0) != 0
                     : renameat(folder, temporary.name, folder, target.name.c_str()) != 0) {
            const int error = errno;
            if (in_place) {
                throw_failure("remove the temporary file of", shown, error, IN_PLACE_NOTE);
            }
            throw_failure("write", shown, error);
        }
        disarm_temporary();
    } catch (...) {
        close_descriptor(temporary.file);
        const HeldSignals held;
        unlinkat(folder, temporary.name, 0);
        disarm_temporary();
        throw;
    }
    flush_folder(folder, shown);
}

}  // namespace cuewright
