#include "app/standard_output.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "files/posix_file.hpp"

namespace cuewright {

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
    const int error = write_fully(STDOUT_FILENO, whole.data(), whole.size());
    if (error != 0) {
        // With standard error gone as well there is no one left to tell.
        const std::string message =
            std::string(LINE_NOT_WRITTEN_PREFIX) + std::strerror(error) + '\n';
        write_fully(STDERR_FILENO, message.data(), message.size());
    }
    sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace cuewright
