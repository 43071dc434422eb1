#include "app/standard_output.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace cuewright {

namespace {

// Writes all of text to fd, going on where an interrupted or short write stopped. Returns 0,
// or the errno of the write that failed.
int write_whole(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace

bool line_needs_message_box(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return true;  // closed, or not a descriptor at all
    }
    if (S_ISFIFO(status.st_mode) || S_ISREG(status.st_mode)) {
        return false;
    }
    if (S_ISCHR(status.st_mode)) {
        return isatty(fd) == 0;
    }
    return true;
}

void open_missing_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

void write_outcome_line(std::string_view line) {
    // One write for the line and its line feed, so that a pipe gets them in one piece.
    std::string whole(line);
    whole += '\n';
    // A pipe whose reader has gone would end the process with SIGPIPE, after a cue sheet was
    // written; ignored, the write fails with EPIPE instead. Standard error may be that same
    // pipe (2>&1), so the signal stays ignored until the message has been tried too. The
    // action is given back afterwards: an ignored signal stays ignored across exec, and the
    // file manager that the message box may start would inherit it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction previous {};
    sigaction(SIGPIPE, &ignore, &previous);
    const int error = write_whole(STDOUT_FILENO, whole);
    if (error != 0) {
        // With standard error gone as well there is no one left to tell.
        write_whole(STDERR_FILENO,
                    std::string(LINE_NOT_WRITTEN_PREFIX) + std::strerror(error) + '\n');
    }
    sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace cuewright
