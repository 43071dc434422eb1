#include "app/standard_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace cuewright
