// Where the run's one line goes, and whether the person who started the program can see it.
#pragma once

namespace cuewright {

// True when a line written to fd reaches no one: the descriptor is closed, or it is a
// character device that is not a terminal (/dev/null, as a desktop launcher or the Finder
// gives), a socket, or anything else that neither keeps nor shows text. False for a terminal,
// a pipe and a regular file, where the line is seen or kept as it is.
bool line_needs_message_box(int fd);

// Opens /dev/null on each of standard input, output and error that is closed, so that no
// file or connection opened later takes its number and receives what was meant for it.
void open_missing_standard_streams();

}  // namespace cuewright
