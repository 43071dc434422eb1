// Replacing a file while another user of the machine watches: a folder's default ACL that names
// them gives them nothing of the new file before it is whole.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "convert/replace_file.hpp"
#include "tests/test_support.hpp"

namespace cuewright {
namespace {

using namespace fixtures;
namespace fs = std::filesystem;

// The other user of the machine: no account is needed for a uid.
constexpr uid_t OTHER_USER = 12345;

// Large enough that the replace takes a while after the temporary file appears.
const std::string LARGE_SHEET(std::size_t{16} << 20, 'n');
const std::string OLD_SHEET = "old sheet\n";

// Makes this process the other user, with no groups of root's; false when it may not.
bool become_other_user() {
    return setgroups(0, nullptr) == 0 && setresgid(OTHER_USER, OTHER_USER, OTHER_USER) == 0 &&
           setresuid(OTHER_USER, OTHER_USER, OTHER_USER) == 0;
}

// A fresh folder that the other user may pass through and list, as may be of any folder with a
// default ACL that names them.
std::string folder_for_everyone() {
    const std::string base = make_temp_folder();
    for (const std::string& folder : {fs::path(base).parent_path().string(), base}) {
        chmod(folder.c_str(), 0755);
    }
    return base;
}

// The other user, watching folder: at each new temporary file, it tries to open it for reading
// again and again until it is gone. Its exit status: 0 when it opened none, 1 when it opened
// one, 2 when it saw none appear, 3 when it could not start. It writes a byte to ready once it
// watches.
[[noreturn]] void watch_and_open(const std::string& folder, int rounds, int ready) {
    const int watcher = inotify_init1(IN_CLOEXEC);
    if (!become_other_user() || watcher < 0 ||
        inotify_add_watch(watcher, folder.c_str(), IN_CREATE) < 0 || write(ready, "r", 1) != 1) {
        _exit(3);
    }
    alignas(inotify_event) char buffer[4096];
    for (int seen = 0; seen < rounds;) {
        pollfd event{watcher, POLLIN, 0};
        if (poll(&event, 1, static_cast<int>(DEADLINE.count()) * 1000) != 1) {
            _exit(2);
        }
        const ssize_t got = read(watcher, buffer, sizeof buffer);
        for (ssize_t at = 0; at < got;) {
            const auto* created = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + created->len);
            if (created->len == 0 || std::strncmp(created->name, ".cuewright-", 11) != 0) {
                continue;
            }
            ++seen;
            const std::string path = folder + "/" + created->name;
            for (;;) {
                const int opened = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (opened >= 0) {
                    _exit(1);
                }
                if (errno == ENOENT) {
                    break;
                }
            }
        }
    }
    _exit(0);
}

// The user's own sheet, mode 0640 and without an ACL, in a folder whose default ACL gives the
// other user read and write: the temporary file takes that ACL when it is made, and the other
// user, opening it again and again from the moment it appears, never gets a descriptor (one
// would read the whole new sheet later). Afterwards the sheet is 0640, without an ACL.
TEST(ReplaceFileDefaultAcl, OtherUserNamedInTheFoldersDefaultAclOpensNothing) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to act as a second user (uid " << OTHER_USER << ")";
    }
    if (std::system("command -v setfacl >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "setfacl is not installed (Debian: acl)";
    }
    const std::string folder = folder_for_everyone();
    if (std::system(
            ("setfacl -m d:u:" + std::to_string(OTHER_USER) + ":rw '" + folder + "'").c_str()) !=
        0) {
        GTEST_SKIP() << "the file system of " << folder << " takes no ACL";
    }
    const std::string sheet = folder + "/sheet.csv";
    write_text(sheet, OLD_SHEET);  // takes the default ACL, which is taken away again
    ASSERT_EQ(removexattr(sheet.c_str(), "system.posix_acl_access"), 0) << std::strerror(errno);
    ASSERT_EQ(chmod(sheet.c_str(), 0640), 0);

    constexpr int ROUNDS = 5;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t watcher = fork();
    ASSERT_GE(watcher, 0);
    if (watcher == 0) {
        watch_and_open(folder, ROUNDS, ready[1]);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the other user could not start watching";
    close(ready[0]);
    close(ready[1]);
    for (int round = 0; round < ROUNDS; ++round) {
        replace_file(sheet, [](OpenFile file) {
            write_all(file, LARGE_SHEET.data(), LARGE_SHEET.size(), "the new sheet");
        });
    }
    int status = 0;
    ASSERT_EQ(waitpid(watcher, &status, 0), watcher);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: it opened a temporary file; 2: it saw none; 3: it "
                                         "could not start";

    struct stat now {};
    ASSERT_EQ(stat(sheet.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, 0640u);
    EXPECT_LT(getxattr(sheet.c_str(), "system.posix_acl_access", nullptr, 0), 0)
        << "the new sheet has an ACL";
    EXPECT_TRUE(read_file(sheet) == LARGE_SHEET) << "the sheet is not the new content, whole";
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"sheet.csv"});
}

}  // namespace
}  // namespace cuewright
