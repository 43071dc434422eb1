#include "app/standard_output.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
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

}  // namespace
}  // namespace cuewright
