// The few POSIX file operations the program is built from: a descriptor that closes itself,
// the one form of a failure's message, reading the whole of a regular file, writing the whole
// of a buffer, flushing it to the disk, a file-size limit met as an error, the umask, joining a
// folder and a name.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/progress.hpp"

namespace cuewright {

// An open file descriptor, closed when it goes out of scope; -1 holds none.
struct UniqueDescriptor {
    int descriptor = -1;

    UniqueDescriptor() = default;
    explicit UniqueDescriptor(int opened) noexcept : descriptor(opened) {}
    UniqueDescriptor(UniqueDescriptor&& other) noexcept
        : descriptor(std::exchange(other.descriptor, -1)) {}
    UniqueDescriptor& operator=(UniqueDescriptor&& other) noexcept;
    UniqueDescriptor(const UniqueDescriptor&) = delete;
    UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;
    ~UniqueDescriptor();
};

// Closes the descriptor now, where the outcome matters (a file just written): 0, or the cause
// (an errno value). It holds none afterwards, whatever the outcome.
int close_descriptor(UniqueDescriptor& file) noexcept;

// Throws std::runtime_error with one line, "cannot <what> <path>: <cause><note>", the cause
// being error's text. Nothing in the call itself allocates (what a literal, path an existing
// string, note a view), so that errno passed as error is read before anything can change it;
// the message is built only inside.
[[noreturn]] void throw_failure(const char* what, const std::string& path, int error,
                                std::string_view note = {});

// The whole content of the regular file at path, at most max_size bytes. It is opened without
// blocking and without taking a terminal, so that a FIFO or a device is refused before any
// read, then read to its real end (a virtual file that says it is empty may hold bytes).
// open_flags are added to the open's (O_NOFOLLOW, say). Throws std::runtime_error with one
// line: "cannot open <path>: <cause>", "<path> is a folder", "<path> is not a regular file",
// "cannot read <path>: <cause>" or "<path> holds more than <max_size> bytes". check_start,
// if given, is called with the file's first bytes (64 KiB, or all of a shorter file) before
// memory is taken for the rest: it throws to refuse a file by how it starts, however large.
// progress, if given, is told the bytes read of the size the file gives (more, when it holds
// more) every megabyte and at the end; a stop throws std::runtime_error. std::bad_alloc when
// the file does not fit in the memory left (files/memory_left.hpp), before memory is taken
// for the rest of it, or when an allocation fails.
std::vector<unsigned char> read_regular_file(
    const std::string& path, std::size_t max_size = std::numeric_limits<std::size_t>::max(),
    int open_flags = 0,
    const std::function<void(const unsigned char* start, std::size_t size)>& check_start = {},
    const Progress& progress = {});

// The same for a file already open for reading (descriptor), path naming it in messages.
std::vector<unsigned char> read_open_file(
    int descriptor, const std::string& path,
    std::size_t max_size = std::numeric_limits<std::size_t>::max(),
    const std::function<void(const unsigned char* start, std::size_t size)>& check_start = {},
    const Progress& progress = {});

// Writes all size bytes at data, again after an interruption: 0 when they are written, else the
// cause (an errno value; EIO for a write that takes nothing).
int write_fully(int descriptor, const char* data, std::size_t size) noexcept;

// The same, throwing std::runtime_error "cannot write <path>: <cause>".
void write_all(int descriptor, const char* data, std::size_t size, const std::string& path);

// Flushes the file onto the disk itself: fsync, or on macOS F_FULLFSYNC, past the drive's
// cache (fsync where the file system lacks it). 0, or -1 with errno set.
int flush_to_disk(int descriptor) noexcept;

// While it lives, a write past the file-size limit (RLIMIT_FSIZE) fails with EFBIG ("File too
// large"), as on a full disk, instead of raising SIGXFSZ, whose default ends the process: the
// signal is ignored meanwhile when its action is the default. An ignored or caught one is its
// owner's business and stays as it is.
struct FileSizeLimitAsError {
    struct sigaction previous;

    FileSizeLimitAsError();
    ~FileSizeLimitAsError();
    FileSizeLimitAsError(const FileSizeLimitAsError&) = delete;
    FileSizeLimitAsError& operator=(const FileSizeLimitAsError&) = delete;
};

// The process's umask, left as it is. Only umask() tells it elsewhere, by setting it and then
// putting it back, and a file another thread makes in between would miss it; Linux tells it in
// /proc/self/status (since 4.7) without that.
mode_t current_umask();

// folder, one "/" unless it already ends with one, and name; name alone for no folder.
std::string join_path(const std::string& folder, const std::string& name);

}  // namespace cuewright
