#include "files/posix_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include "files/large_pages.hpp"
#include "files/memory_left.hpp"

namespace cuewright {

namespace {

// What is read past the size the file gives, a piece at a time.
constexpr std::size_t READ_PIECE = std::size_t{64} << 10;
// How many bytes are read between two reports of progress.
constexpr std::size_t PROGRESS_STEP = std::size_t{1} << 20;

}  // namespace

void throw_failure(const char* what, const std::string& path, int error, std::string_view note) {
    throw std::runtime_error("cannot " + std::string(what) + " " + path + ": " +
                             std::strerror(error) + std::string(note));
}

UniqueDescriptor& UniqueDescriptor::operator=(UniqueDescriptor&& other) noexcept {
    if (this != &other) {
        close_descriptor(*this);
        descriptor = std::exchange(other.descriptor, -1);
    }
    return *this;
}

UniqueDescriptor::~UniqueDescriptor() {
    close_descriptor(*this);
}

int close_descriptor(UniqueDescriptor& file) noexcept {
    const int descriptor = std::exchange(file.descriptor, -1);
    // A close that is interrupted has closed the descriptor all the same on Linux and macOS: it
    // is not closed again, which could close another thread's new file.
    return descriptor < 0 || close(descriptor) == 0 ? 0 : errno;
}

std::vector<unsigned char> read_regular_file(
    const std::string& path, std::size_t max_size, int open_flags,
    const std::function<void(const unsigned char* start, std::size_t size)>& check_start,
    const Progress& progress) {
    const UniqueDescriptor file(
        open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | open_flags));
    if (file.descriptor < 0) {
        throw_failure("open", path, errno);
    }
    return read_open_file(file.descriptor, path, max_size, check_start, progress);
}

std::vector<unsigned char> read_open_file(
    int descriptor, const std::string& path, std::size_t max_size,
    const std::function<void(const unsigned char* start, std::size_t size)>& check_start,
    const Progress& progress) {
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        throw_failure("read", path, errno);
    }
    if (!S_ISREG(status.st_mode)) {
        throw std::runtime_error(
            path + (S_ISDIR(status.st_mode) ? " is a folder" : " is not a regular file"));
    }
    const std::string too_large = path + " holds more than " + std::to_string(max_size) + " bytes";
    if (static_cast<std::uintmax_t>(status.st_size) > max_size) {
        throw std::runtime_error(too_large);
    }
    // A piece first, for check_start; then room for what the size says and a piece more, where
    // the end shows; past that, half as much again each time it fills. The room is asked for as
    // large pages before it is first touched.
    std::vector<unsigned char> content(READ_PIECE);
    std::size_t size = 0;
    std::size_t reported = 0;
    bool started = false;
    for (;;) {
        // At most a step at a time, so that progress hears of each.
        const ssize_t got =
            read(descriptor, content.data() + size, std::min(content.size() - size, PROGRESS_STEP));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_failure("read", path, errno);
        }
        size += static_cast<std::size_t>(got);
        if (size > max_size) {
            throw std::runtime_error(too_large);
        }
        if (size - reported >= PROGRESS_STEP || got == 0) {
            reported = size;
            report_progress(
                progress, size,
                got == 0 ? size : std::max(size, static_cast<std::size_t>(status.st_size)));
        }
        if (got != 0 && size != content.size()) {
            continue;
        }
        if (!started && check_start) {
            check_start(content.data(), size);
        }
        started = true;
        if (got == 0) {
            break;
        }
        const std::size_t room = std::max(static_cast<std::size_t>(status.st_size) + READ_PIECE,
                                          content.size() + content.size() / 2);
        // Under a memory cgroup the kernel would lend the room and end the process as it is
        // filled: a file that cannot fit is refused before (the old room lives while it moves).
        if (room + content.size() > memory_left()) {
            throw std::bad_alloc();
        }
        content.reserve(room);
        ask_for_large_pages(content.data(), room);
        // resize zero-fills what read then overwrites: left unfilled it would save 4 % of a 12M
        // run (bench/README), too little for an allocator of its own.
        content.resize(room);
    }
    content.resize(size);
    return content;
}

int write_fully(int descriptor, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t written = write(descriptor, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return written < 0 ? errno : EIO;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

void write_all(int descriptor, const char* data, std::size_t size, const std::string& path) {
    if (const int error = write_fully(descriptor, data, size)) {
        throw_failure("write", path, error);
    }
}

int flush_to_disk(int descriptor) noexcept {
#ifdef F_FULLFSYNC
    if (fcntl(descriptor, F_FULLFSYNC) == 0) {
        return 0;
    }
#endif
    return fsync(descriptor);
}

FileSizeLimitAsError::FileSizeLimitAsError() {
    sigaction(SIGXFSZ, nullptr, &previous);
    if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_DFL) {
        signal(SIGXFSZ, SIG_IGN);
    }
}

FileSizeLimitAsError::~FileSizeLimitAsError() {
    sigaction(SIGXFSZ, &previous, nullptr);
}

mode_t current_umask() {
#if defined(__linux__)
    try {
        const std::vector<unsigned char> status = read_regular_file("/proc/self/status", 1 << 16);
        const std::string text(status.begin(), status.end());
        constexpr std::string_view FIELD = "\nUmask:\t";
        if (const std::size_t at = text.find(FIELD); at != std::string::npos) {
            return static_cast<mode_t>(std::stoul(text.substr(at + FIELD.size()), nullptr, 8));
        }
    } catch (const std::exception&) {
        // an older kernel, or no /proc: as elsewhere
    }
#endif
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

std::string join_path(const std::string& folder, const std::string& name) {
    if (folder.empty()) {
        return name;
    }
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace cuewright
