#include "app/standard_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace cuewright {

namespace {

constexpr std::string_view CHECK_MARK = "\u2705";
constexpr std::string_view WARNING_SIGN = "\u26A0";
constexpr std::string_view CROSS_MARK = "\u274C";
// Asks for the colourful emoji form of the symbol before it.
constexpr std::string_view EMOJI_PRESENTATION = "\uFE0F";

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

MessageKind message_kind(std::string_view line) {
    if (line.starts_with(CHECK_MARK)) {
        return MessageKind::INFORMATION;
    }
    if (line.starts_with(WARNING_SIGN)) {
        return MessageKind::WARNING;
    }
    if (line.starts_with(CROSS_MARK)) {
        return MessageKind::CRITICAL;
    }
    return MessageKind::INFORMATION;
}

std::string_view message_text(std::string_view line) {
    for (const std::string_view symbol : {CHECK_MARK, WARNING_SIGN, CROSS_MARK}) {
        if (line.starts_with(symbol)) {
            line.remove_prefix(symbol.size());
            if (line.starts_with(EMOJI_PRESENTATION)) {
                line.remove_prefix(EMOJI_PRESENTATION.size());
            }
            if (line.starts_with(' ')) {
                line.remove_prefix(1);
            }
            return line;
        }
    }
    return line;
}

}  // namespace cuewright
