// Where the run's one line goes, whether the person who started the program can see it, and
// writing it there.
#pragma once

#include <string_view>

namespace cuewright {

// True when a line written to fd reaches no one: the descriptor is closed, or it is a
// character device that is not a terminal (/dev/null, as a desktop launcher or the Finder
// gives), a socket, or anything else that neither keeps nor shows text. False for a terminal,
// a pipe and a regular file, where the line is seen or kept as it is.
bool line_needs_message_box(int fd);

// Opens /dev/null on each of standard input, output and error that is closed, so that no
// file or connection opened later takes its number and receives what was meant for it.
void open_missing_standard_streams();

// What standard error says, before the cause, when the run's line cannot be written.
inline constexpr std::string_view LINE_NOT_WRITTEN_PREFIX =
    "cuewright: could not write the outcome line to standard output: ";

// Writes line and a line feed to standard output. A reader that has gone (SIGPIPE, EPIPE) or a
// full disk does not end the process: the run's status stays its outcome's, and standard error
// says in one line that the line was not written, and why. SIGPIPE is ignored only during the
// write; its action is given back afterwards.
void write_outcome_line(std::string_view line);

}  // namespace cuewright
