#include "app/standard_output.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/run_sequence.hpp"

namespace cuewright {
namespace {

// Descriptors a case opens, closed when the case ends.
struct OpenedFds {
    std::vector<int> fds;
    ~OpenedFds() {
        for (int fd : fds) {
            close(fd);
        }
    }
};

// Closes fd, one of those opened, before the case ends.
void close_now(OpenedFds& opened, int fd) {
    close(fd);
    std::erase(opened.fds, fd);
}

// Opens one kind of standard output and returns the descriptor the program would write to.
struct OutputCase {
    const char* name;
    std::function<int(OpenedFds&)> open_output;
    bool box_expected;
};

int open_pipe(OpenedFds& opened) {
    int ends[2];
    if (pipe(ends) != 0) {
        return -1;
    }
    opened.fds = {ends[0], ends[1]};
    return ends[1];
}

int open_regular_file(OpenedFds& opened) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) {
        return -1;
    }
    const int fd = dup(fileno(file));
    std::fclose(file);
    opened.fds = {fd};
    return fd;
}

int open_dev_null(OpenedFds& opened) {
    const int fd = open("/dev/null", O_WRONLY);
    opened.fds = {fd};
    return fd;
}

int open_socket(OpenedFds& opened) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
        return -1;
    }
    opened.fds = {ends[0], ends[1]};
    return ends[0];
}

int open_terminal(OpenedFds& opened) {
    const int leader = posix_openpt(O_RDWR | O_NOCTTY);
    if (leader < 0 || grantpt(leader) != 0 || unlockpt(leader) != 0) {
        return -1;
    }
    const char* name = ptsname(leader);
    const int follower = name == nullptr ? -1 : open(name, O_RDWR | O_NOCTTY);
    opened.fds = {leader, follower};
    return follower;
}

// A number that was a descriptor and has been closed.
int closed_fd(OpenedFds& /*opened*/) {
    const int fd = open("/dev/null", O_WRONLY);
    close(fd);
    return fd;
}

TEST(LineNeedsMessageBox, FollowsWhereStandardOutputGoes) {
    const OutputCase cases[] = {
        {"pipe", open_pipe, false},         {"regular file", open_regular_file, false},
        {"terminal", open_terminal, false}, {"/dev/null", open_dev_null, true},
        {"socket", open_socket, true},      {"closed descriptor", closed_fd, true},
    };
    for (const OutputCase& output : cases) {
        SCOPED_TRACE(output.name);
        OpenedFds opened;
        const int fd = output.open_output(opened);
        ASSERT_GE(fd, 0) << "could not open the case's descriptor";
        EXPECT_EQ(line_needs_message_box(fd), output.box_expected);
    }
}

// Runs body in a child process and returns its exit status, or -1 when it did not exit.
int in_child(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

bool is_dev_null(int fd) {
    struct stat opened {};
    struct stat dev_null {};
    return fstat(fd, &opened) == 0 && stat("/dev/null", &dev_null) == 0 &&
           S_ISCHR(opened.st_mode) && opened.st_rdev == dev_null.st_rdev;
}

TEST(OpenMissingStandardStreams, GivesClosedStreamsDevNullSoLaterFilesDoNotTakeThem) {
    // Standard output closed: a file opened afterwards must not become descriptor 1.
    EXPECT_EQ(in_child([] {
                  close(STDOUT_FILENO);
                  open_missing_standard_streams();
                  if (!is_dev_null(STDOUT_FILENO)) {
                      return 1;
                  }
                  const int later = open("/dev/zero", O_RDONLY);
                  return later > STDERR_FILENO ? 0 : 2;
              }),
              0);
    // All three closed: each gets /dev/null, input for reading and the others for writing.
    EXPECT_EQ(in_child([] {
                  close(STDIN_FILENO);
                  close(STDOUT_FILENO);
                  close(STDERR_FILENO);
                  open_missing_standard_streams();
                  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
                      if (!is_dev_null(fd)) {
                          return 10 + fd;
                      }
                  }
                  const bool modes_right =
                      (fcntl(STDIN_FILENO, F_GETFL) & O_ACCMODE) == O_RDONLY &&
                      (fcntl(STDOUT_FILENO, F_GETFL) & O_ACCMODE) == O_WRONLY &&
                      (fcntl(STDERR_FILENO, F_GETFL) & O_ACCMODE) == O_WRONLY;
                  return modes_right ? 0 : 3;
              }),
              0);
    // Open streams are left as they are: a pipe on standard output stays that pipe.
    EXPECT_EQ(in_child([] {
                  int ends[2];
                  if (pipe(ends) != 0 || dup2(ends[1], STDOUT_FILENO) < 0) {
                      return 1;
                  }
                  open_missing_standard_streams();
                  struct stat status {};
                  return fstat(STDOUT_FILENO, &status) == 0 && S_ISFIFO(status.st_mode) ? 0 : 2;
              }),
              0);
}

// Where write_outcome_line's child sends standard output or standard error: a pipe the test
// reads, a pipe whose reader has gone (as in "cuewright | true"; for standard error, the very
// pipe standard output has, as with 2>&1), or /dev/full, a disk with no room left.
enum class Stream { READ_PIPE, GONE_PIPE, DEV_FULL };

// All that can still be read from fd, until every writer has closed it.
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        text.append(buffer, static_cast<std::size_t>(got > 0 ? got : 0));
    }
    return text;
}

// How a child ended: "status N" or "signal N".
std::string how_it_ended(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return "status " + std::to_string(WEXITSTATUS(wait_status));
    }
    if (WIFSIGNALED(wait_status)) {
        return "signal " + std::to_string(WTERMSIG(wait_status));
    }
    return "neither";
}

// The run's line written in a child whose standard output and error go where the case says,
// with SIGPIPE's action as whoever started the program left it (the default, as a shell gives,
// or ignored). The child ends with the status of the run's outcome, STATUS; it ends with 2
// when SIGPIPE's action is not what it was before the line.
TEST(WriteOutcomeLine, ABrokenPipeOrAFullDiskIsSaidOnStandardErrorAndTheStatusStays) {
    const std::string line = "\xE2\x9C\x85 CSV exported: /home/me/Cues/song_timecode.csv";
    const std::string broken_pipe = std::string(LINE_NOT_WRITTEN_PREFIX) + "Broken pipe\n";
    const std::string disk_full =
        std::string(LINE_NOT_WRITTEN_PREFIX) + "No space left on device\n";
    constexpr int STATUS = 0;
    struct LineCase {
        const char* name;
        Stream output;
        Stream error;
        bool sigpipe_ignored;
        std::string output_read;  // what the reader of a READ_PIPE output got
        std::string error_read;   // what the reader of a READ_PIPE error got
    };
    const LineCase cases[] = {
        {"a pipe that is read", Stream::READ_PIPE, Stream::READ_PIPE, false, line + "\n", ""},
        {"a pipe whose reader has gone", Stream::GONE_PIPE, Stream::READ_PIPE, false, "",
         broken_pipe},
        {"a pipe whose reader has gone, SIGPIPE ignored by the caller", Stream::GONE_PIPE,
         Stream::READ_PIPE, true, "", broken_pipe},
        {"a full disk", Stream::DEV_FULL, Stream::READ_PIPE, false, "", disk_full},
        {"standard error on the same pipe whose reader has gone", Stream::GONE_PIPE,
         Stream::GONE_PIPE, false, "", ""},
        {"standard error on a full disk too", Stream::DEV_FULL, Stream::DEV_FULL, false, "", ""},
    };
    for (const LineCase& test : cases) {
        SCOPED_TRACE(test.name);
        OpenedFds opened;
        int output_ends[2];
        int error_ends[2];
        ASSERT_EQ(pipe(output_ends), 0);
        ASSERT_EQ(pipe(error_ends), 0);
        opened.fds = {output_ends[0], output_ends[1], error_ends[0], error_ends[1]};
        const int dev_full = open("/dev/full", O_WRONLY);
        ASSERT_GE(dev_full, 0) << "no /dev/full";
        opened.fds.push_back(dev_full);
        if (test.output == Stream::GONE_PIPE) {
            close_now(opened, output_ends[0]);
        }
        const auto target = [&](Stream stream, int read_pipe_end) {
            return stream == Stream::DEV_FULL    ? dev_full
                   : stream == Stream::GONE_PIPE ? output_ends[1]
                                                 : read_pipe_end;
        };
        const int output = target(test.output, output_ends[1]);
        const int error = target(test.error, error_ends[1]);

        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            signal(SIGPIPE, test.sigpipe_ignored ? SIG_IGN : SIG_DFL);
            if (dup2(output, STDOUT_FILENO) < 0 || dup2(error, STDERR_FILENO) < 0) {
                _exit(3);
            }
            write_outcome_line(line);
            struct sigaction after {};
            sigaction(SIGPIPE, nullptr, &after);
            const bool given_back = after.sa_handler == (test.sigpipe_ignored ? SIG_IGN : SIG_DFL);
            _exit(given_back ? STATUS : 2);
        }
        // The child's ends closed here, so that a read ends when the child has gone.
        close_now(opened, output_ends[1]);
        close_now(opened, error_ends[1]);
        const std::string output_read =
            test.output == Stream::READ_PIPE ? read_all(output_ends[0]) : "";
        const std::string error_read =
            test.error == Stream::READ_PIPE ? read_all(error_ends[0]) : "";
        int wait_status = 0;
        ASSERT_EQ(waitpid(child, &wait_status, 0), child);
        EXPECT_EQ(how_it_ended(wait_status), "status " + std::to_string(STATUS));
        EXPECT_EQ(output_read, test.output_read);
        EXPECT_EQ(error_read, test.error_read);
    }
}

}  // namespace
}  // namespace cuewright
