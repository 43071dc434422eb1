// Replacing a file: what every name shows afterwards for each kind of target (plain, of any
// mode, linked, hard-linked, in a folder or of a file that takes no change), that nothing else
// is left beside it, that the new file keeps the old one's extended attributes and ACL, that a
// signal in the middle takes the temporary file away, and that the file is flushed before the
// rename and the folder after it.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files/posix_file.hpp"
#include "files/replace_file.hpp"
#include "files/signal_trap.hpp"
#include "tests/midi_fixtures.hpp"
#include "tests/test_support.hpp"

namespace cuewright {
namespace {

using namespace fixtures;
namespace fs = std::filesystem;

// More than one copy buffer (1 MiB), so that an in-place rewrite takes several rounds.
const std::string NEW_CONTENT = [] {
    std::string text;
    for (int line = 0; text.size() < 1536 * 1024; ++line) {
        text += "new line " + std::to_string(line) + "\n";
    }
    return text;
}();
const std::string OLD_CONTENT = "old content\n";
const std::string LONG_OLD_CONTENT(3 << 20, 'o');  // longer than the new content

// Writes the new content in pieces, as the cue sheet does; pause_after_first, when given, runs
// after the first half.
void write_new_content(OpenFile file, const std::function<void()>& pause_after_first = nullptr) {
    const std::size_t half = NEW_CONTENT.size() / 2;
    write_all(file, NEW_CONTENT.data(), half, "the new file");
    if (pause_after_first) {
        pause_after_first();
    }
    write_all(file, NEW_CONTENT.data() + half, NEW_CONTENT.size() - half, "the new file");
}

// Started with this variable naming a file (by the flush-order test, under strace), the test
// program replaces that file once, before any test runs, and ends.
constexpr const char* TRACED_TARGET_VARIABLE = "CUEWRIGHT_TRACED_REPLACE";
const bool TRACED_RUN = [] {
    const char* target = std::getenv(TRACED_TARGET_VARIABLE);
    if (target == nullptr) {
        return false;
    }
    try {
        replace_file(target, [](OpenFile file) { write_new_content(file); });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        std::_Exit(1);
    }
    std::_Exit(0);
}();

// Every entry under base (see snapshot), with the test's contents shown by name, so
// that a difference reads short.
std::map<std::string, std::string> contents(const std::string& base) {
    std::map<std::string, std::string> entries = snapshot(base);
    for (auto& [name, content] : entries) {
        if (content == NEW_CONTENT) {
            content = "<new>";
        } else if (content == OLD_CONTENT) {
            content = "<old>";
        } else if (content == LONG_OLD_CONTENT) {
            content = "<long old>";
        } else if (content.size() > 100) {
            content = "<" + std::to_string(content.size()) + " other bytes>";
        }
    }
    return entries;
}

void put(const std::string& path, const std::string& content, mode_t mode = 0644) {
    write_text(path, content);
    if (chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("cannot chmod " + path);
    }
}

struct stat status_of(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        ADD_FAILURE() << "cannot stat " << path << ": " << std::strerror(errno);
    }
    return status;
}

// What a case needs that this run lacks (root, to give a file another owner or an attribute
// only root may set): the case is skipped with this as its reason.
struct Unavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool running_as_root() {
    return geteuid() == 0;
}

// Throws Unavailable unless the test runs as root, which what needs.
void require_root(const std::string& what) {
    if (!running_as_root()) {
        throw Unavailable("needs root: " + what);
    }
}

// Sets or clears the immutable attribute; false (errno set) where the file system refuses.
bool set_immutable(const std::string& path, bool immutable) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    int flags = 0;
    bool done = ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
    }
    const int error = errno;
    close(descriptor);
    errno = error;
    return done;
}

using Check = std::function<void(const std::string& base)>;

// The file at name (under base) has the mode and the owner, by default the test's own user.
Check expect_identity(std::string name, mode_t mode, uid_t owner = getuid(),
                      gid_t group = getgid()) {
    return [=](const std::string& base) {
        const struct stat status = status_of(base + "/" + name);
        EXPECT_EQ(status.st_mode & 07777, mode) << name;
        EXPECT_EQ(status.st_uid, owner) << name;
        EXPECT_EQ(status.st_gid, group) << name;
    };
}

// The names (under base) are one file, with that many links and the mode.
Check expect_one_file(std::string first, std::string second, mode_t mode) {
    return [=](const std::string& base) {
        const struct stat one = status_of(base + "/" + first);
        const struct stat other = status_of(base + "/" + second);
        EXPECT_EQ(one.st_ino, other.st_ino);
        EXPECT_EQ(one.st_nlink, 2u);
        EXPECT_EQ(one.st_mode & 07777, mode);
    };
}

// The file written is always base/cues/sheet.csv.
constexpr const char* WRITTEN = "cues/sheet.csv";

// A fresh base folder holding an empty cues/.
std::string base_with_cues() {
    const std::string base = make_temp_folder();
    fs::create_directory(base + "/cues");
    return base;
}

struct TargetCase {
    const char* name;
    std::function<void(const std::string& base)> lay_out;
    // nullptr when the replace succeeds; otherwise part of its message, and everything must
    // be as it was before.
    const char* error;
    // contents(base) after a success; "{base}" in a value stands for base
    std::map<std::string, std::string> after;
    std::vector<std::string> immutable = {};  // given the immutable attribute after lay_out
    Check check = nullptr;                    // anything else to check afterwards
    mode_t umask = 022;                       // of the process that replaces
};

void PrintTo(const TargetCase& param, std::ostream* out) {
    *out << param.name;
}

// A chain of count links, cues/sheet.csv -> link1 -> ... -> real.csv, all in cues/.
TargetCase link_chain(const char* name, int count, const char* error) {
    TargetCase chain{name,
                     [count](const std::string& base) {
                         put(base + "/cues/real.csv", OLD_CONTENT);
                         std::string from = "sheet.csv";
                         for (int link = 1; link < count; ++link) {
                             const std::string to = "link" + std::to_string(link);
                             fs::create_symlink(to, base + "/cues/" + from);
                             from = to;
                         }
                         fs::create_symlink("real.csv", base + "/cues/" + from);
                     },
                     error,
                     {{"cues", "<folder>"}, {"cues/real.csv", "<new>"}}};
    std::string from = "sheet.csv";
    for (int link = 1; link < count; ++link) {
        const std::string to = "link" + std::to_string(link);
        chain.after["cues/" + from] = "<symlink to " + to + ">";
        from = to;
    }
    chain.after["cues/" + from] = "<symlink to real.csv>";
    return chain;
}

// A plain old file of that content, mode and owner (by default the test's own user): the new
// one has the same owner and the mode it is to get (the same, or a fresh file's under the
// umask).
TargetCase plain_file(const char* name, const std::string& content, mode_t mode, mode_t new_mode,
                      mode_t umask = 022, uid_t owner = getuid(), gid_t group = getgid()) {
    return {name,
            [=](const std::string& base) {
                if (owner != getuid()) {
                    require_root("the old file belongs to another user (uid " +
                                 std::to_string(owner) + ")");
                }
                // The mode after the owner: a chown takes set-ID bits away.
                put(base + "/" + WRITTEN, content);
                if (chown((base + "/" + WRITTEN).c_str(), owner, group) != 0 ||
                    chmod((base + "/" + WRITTEN).c_str(), mode) != 0) {
                    throw std::runtime_error("cannot give the old file its owner and mode: " +
                                             std::string(std::strerror(errno)));
                }
            },
            nullptr,
            {{"cues", "<folder>"}, {WRITTEN, "<new>"}},
            {},
            expect_identity(WRITTEN, new_mode, owner, group),
            umask};
}

const std::vector<TargetCase>& target_cases() {
    static const std::vector<TargetCase> cases = {
        plain_file("plain_file", LONG_OLD_CONTENT, 0644, 0644),
        // A fresh file's mode comes from the umask of the process that replaces.
        {"no_old_file",
         [](const std::string&) {},
         nullptr,
         {{"cues", "<folder>"}, {WRITTEN, "<new>"}},
         {},
         expect_identity(WRITTEN, 0640),
         027},
        plain_file("mode_600", OLD_CONTENT, 0600, 0600),
        plain_file("mode_664", OLD_CONTENT, 0664, 0664),
        // No set-ID or sticky bit passes on, even from the user's own file.
        plain_file("mode_6755", OLD_CONTENT, 06755, 0755),
        plain_file("mode_1644", OLD_CONTENT, 01644, 0644),
        // Another user's file: root gives the new one its owner, but a fresh file's mode.
        plain_file("mode_640_of_another_owner", OLD_CONTENT, 0640, 0644, 022, 1234, 5678),
        plain_file("mode_6777_of_another_owner", OLD_CONTENT, 06777, 0600, 077, 1234, 5678),
        {"symlink_to_a_file",
         [](const std::string& base) {
             put(base + "/cues/real.csv", OLD_CONTENT, 0640);
             fs::create_symlink("real.csv", base + "/" + WRITTEN);
         },
         nullptr,
         {{"cues", "<folder>"}, {"cues/real.csv", "<new>"}, {WRITTEN, "<symlink to real.csv>"}},
         {},
         expect_identity("cues/real.csv", 0640)},
        {"symlink_into_another_folder",
         [](const std::string& base) {
             fs::create_directory(base + "/show");
             put(base + "/show/sheet.csv", OLD_CONTENT);
             fs::create_symlink("../show/sheet.csv", base + "/" + WRITTEN);
         },
         nullptr,
         {{"cues", "<folder>"},
          {WRITTEN, "<symlink to ../show/sheet.csv>"},
          {"show", "<folder>"},
          {"show/sheet.csv", "<new>"}}},
        // The second link is relative to its own folder, show/deep/, not to cues/; the third
        // is absolute.
        {"symlink_to_a_symlink",
         [](const std::string& base) {
             fs::create_directories(base + "/show/deep");
             fs::create_directory(base + "/final");
             put(base + "/final/sheet.csv", OLD_CONTENT, 0600);
             fs::create_symlink(base + "/final/sheet.csv", base + "/show/deep/other.csv");
             fs::create_symlink("other.csv", base + "/show/deep/link.csv");
             fs::create_symlink("../show/deep/link.csv", base + "/" + WRITTEN);
         },
         nullptr,
         {{"cues", "<folder>"},
          {WRITTEN, "<symlink to ../show/deep/link.csv>"},
          {"final", "<folder>"},
          {"final/sheet.csv", "<new>"},
          {"show", "<folder>"},
          {"show/deep", "<folder>"},
          {"show/deep/link.csv", "<symlink to other.csv>"},
          {"show/deep/other.csv", "<symlink to {base}/final/sheet.csv>"}},
         {},
         expect_identity("final/sheet.csv", 0600)},
        {"dangling_symlink",
         [](const std::string& base) {
             fs::create_directory(base + "/show");
             fs::create_symlink("../show/sheet.csv", base + "/" + WRITTEN);
         },
         nullptr,
         {{"cues", "<folder>"},
          {WRITTEN, "<symlink to ../show/sheet.csv>"},
          {"show", "<folder>"},
          {"show/sheet.csv", "<new>"}},
         {},
         expect_identity("show/sheet.csv", 0600),
         077},
        {"dangling_symlink_into_a_missing_folder",
         [](const std::string& base) {
             fs::create_symlink("../gone/sheet.csv", base + "/" + WRITTEN);
         },
         "/cues/../gone/sheet.csv): No such file or directory",
         {}},
        {"symlink_loop",
         [](const std::string& base) {
             fs::create_symlink("loop.csv", base + "/" + WRITTEN);
             fs::create_symlink("sheet.csv", base + "/cues/loop.csv");
         },
         "Too many levels of symbolic links",
         {}},
        {"symlink_to_itself",
         [](const std::string& base) { fs::create_symlink("sheet.csv", base + "/" + WRITTEN); },
         "Too many levels of symbolic links",
         {}},
        link_chain("forty_symlinks", 40, nullptr),
        link_chain("forty_one_symlinks", 41, "Too many levels of symbolic links"),
        {"symlink_to_a_folder",
         [](const std::string& base) {
             fs::create_directory(base + "/show");
             fs::create_symlink("../show", base + "/" + WRITTEN);
         },
         "Is a directory",
         {}},
        {"symlink_to_a_device",
         [](const std::string& base) { fs::create_symlink("/dev/null", base + "/" + WRITTEN); },
         "/dev/null): not a regular file",
         {},
         {},
         [](const std::string&) { EXPECT_TRUE(S_ISCHR(status_of("/dev/null").st_mode)); }},
        {"hard_linked_file",
         [](const std::string& base) {
             fs::create_directory(base + "/show");
             put(base + "/" + WRITTEN, OLD_CONTENT, 0640);
             fs::create_hard_link(base + "/" + WRITTEN, base + "/show/other.csv");
         },
         nullptr,
         {{"cues", "<folder>"},
          {WRITTEN, "<new>"},
          {"show", "<folder>"},
          {"show/other.csv", "<new>"}},
         {},
         expect_one_file(WRITTEN, "show/other.csv", 0640)},
        {"hard_linked_file_longer_than_the_new_content",
         [](const std::string& base) {
             put(base + "/" + WRITTEN, LONG_OLD_CONTENT, 0600);
             fs::create_hard_link(base + "/" + WRITTEN, base + "/cues/other.csv");
         },
         nullptr,
         {{"cues", "<folder>"}, {WRITTEN, "<new>"}, {"cues/other.csv", "<new>"}},
         {},
         expect_one_file(WRITTEN, "cues/other.csv", 0600)},
        {"symlink_to_a_hard_linked_file",
         [](const std::string& base) {
             put(base + "/cues/real.csv", OLD_CONTENT);
             fs::create_hard_link(base + "/cues/real.csv", base + "/cues/other.csv");
             fs::create_symlink("real.csv", base + "/" + WRITTEN);
         },
         nullptr,
         {{"cues", "<folder>"},
          {WRITTEN, "<symlink to real.csv>"},
          {"cues/real.csv", "<new>"},
          {"cues/other.csv", "<new>"}},
         {},
         expect_one_file("cues/real.csv", "cues/other.csv", 0644)},
        // Read-only by other means than permission bits, which do not stop root.
        {"immutable_folder",
         [](const std::string& base) { put(base + "/" + WRITTEN, OLD_CONTENT); },
         "Operation not permitted",
         {},
         {"cues"}},
        {"immutable_file",
         [](const std::string& base) { put(base + "/" + WRITTEN, OLD_CONTENT); },
         "Operation not permitted",
         {},
         {WRITTEN}},
        {"immutable_hard_linked_file",
         [](const std::string& base) {
             put(base + "/" + WRITTEN, OLD_CONTENT);
             fs::create_hard_link(base + "/" + WRITTEN, base + "/cues/other.csv");
         },
         "Operation not permitted",
         {},
         {WRITTEN}},
    };
    return cases;
}

class ReplaceFileTarget : public testing::TestWithParam<TargetCase> {};

TEST_P(ReplaceFileTarget, EveryNameShowsTheOutcomeAndNothingElseIsLeft) {
    const TargetCase& test = GetParam();
    const std::string base = base_with_cues();
    try {
        test.lay_out(base);
    } catch (const Unavailable& reason) {
        GTEST_SKIP() << reason.what();
    }
    std::map<std::string, std::string> after = test.after;
    for (auto& [name, content] : after) {
        if (const std::size_t at = content.find("{base}"); at != std::string::npos) {
            content.replace(at, 6, base);
        }
    }
    for (const std::string& name : test.immutable) {
        if (!set_immutable(base + "/" + name, true)) {
            GTEST_SKIP() << (running_as_root() ? "the file system takes no immutable attribute: "
                                               : "needs root: only root may set the immutable "
                                                 "attribute (CAP_LINUX_IMMUTABLE): ")
                         << std::strerror(errno);
        }
    }
    const std::map<std::string, std::string> before = contents(base);

    // Replaced by a child with the case's umask.
    const ChildOutcome child = run_in_child([&]() -> std::string {
        umask(test.umask);
        try {
            replace_file(base + "/" + WRITTEN, [](OpenFile file) { write_new_content(file); });
        } catch (const std::runtime_error& failure) {
            return failure.what();
        }
        return "";
    });
    EXPECT_TRUE(child.finished && child.exit_code == 0) << describe(child);
    const std::string message = child.output;
    for (const std::string& name : test.immutable) {
        EXPECT_TRUE(set_immutable(base + "/" + name, false)) << std::strerror(errno);
    }

    if (test.error == nullptr) {
        EXPECT_EQ(message, "");
        EXPECT_EQ(contents(base), after);
    } else {
        EXPECT_EQ(message.rfind("cannot ", 0), 0u) << message;
        EXPECT_NE(message.find(base + "/" + WRITTEN), std::string::npos) << message;
        EXPECT_NE(message.find(test.error), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        EXPECT_EQ(contents(base), before);
    }
    if (test.check) {
        test.check(base);
    }
}

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& param_info) {
    return param_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Targets, ReplaceFileTarget, testing::ValuesIn(target_cases()),
                         case_name<TargetCase>);

struct DiskFullCase {
    const char* name;
    const char* size;  // of the small file system
    bool hard_linked;  // with a second name, other.csv, so rewritten in place
    const char* message;
    const char* left;  // the folder's names afterwards, and what sheet.csv holds
};

// Writes text to the file at path; false when it cannot.
bool write_whole(const std::string& path, const std::string& text) {
    const int descriptor = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    const bool written =
        write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(descriptor);
    return written;
}

// Gives this (single-threaded) process a mount namespace of its own: directly as root, or
// else inside a user namespace of its own where the user is root, as `unshare -rm` does.
// False, with errno set, when neither can be had.
bool enter_own_mount_namespace() {
    if (unshare(CLONE_NEWNS) == 0) {
        return true;
    }
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return false;
    }
    return write_whole("/proc/self/setgroups", "deny") &&
           write_whole("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write_whole("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// A disk that fills up while the new content is written (a small file system of its own,
// mounted in a mount namespace of the child's, so that it goes away with the child). By
// rename: the temporary file cannot be filled, and the old file is left as it was. In place,
// where the temporary file fits but the sheet's new length does not: the rewrite fails before
// it overwrites, and both names show the old content. Either way the temporary file is gone.
const DiskFullCase DISK_FULL_CASES[] = {
    {"by_rename", "size=1m,mode=755", false, "cannot write the new file: No space left on device",
     "sheet.csv the old content"},
    {"in_place", "size=2m,mode=755", true, "cannot write {base}/sheet.csv: No space left on device",
     "other.csv sheet.csv one file, the old content"},
};

TEST(ReplaceFileDiskFull, FailsWithTheCauseAndLeavesNoTemporaryFile) {
    for (const DiskFullCase& test : DISK_FULL_CASES) {
        SCOPED_TRACE(test.name);
        const std::string base = make_temp_folder();
        const ChildOutcome child = run_in_child([&]() -> std::string {
            if (!enter_own_mount_namespace() ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", base.c_str(), "tmpfs", 0, test.size) != 0) {
                return std::string("skip: no small file system of its own: ") +
                       std::strerror(errno);
            }
            put(base + "/sheet.csv", OLD_CONTENT);
            if (test.hard_linked) {
                fs::create_hard_link(base + "/sheet.csv", base + "/other.csv");
            }
            std::string message = "returned";
            try {
                replace_file(base + "/sheet.csv", [](OpenFile file) { write_new_content(file); });
            } catch (const std::runtime_error& error) {
                message = error.what();
            }
            const std::string content = read_file(base + "/sheet.csv");
            std::string names;
            for (const std::string& name : folder_entries(base)) {
                names += name + " ";
            }
            if (!test.hard_linked) {
                return message + "\n" + names +
                       (content == OLD_CONTENT ? "the old content" : "other content");
            }
            const bool one_file =
                status_of(base + "/sheet.csv").st_ino == status_of(base + "/other.csv").st_ino;
            const bool new_part = content.size() > OLD_CONTENT.size() &&
                                  content.size() < NEW_CONTENT.size() &&
                                  NEW_CONTENT.compare(0, content.size(), content) == 0;
            return message + "\n" + names + (one_file ? "one file" : "two files") +
                   (content == OLD_CONTENT ? ", the old content"
                    : new_part             ? ", a part of the new content"
                                           : ", neither");
        });
        ASSERT_TRUE(child.finished && child.exit_code == 0) << describe(child);
        if (child.output.rfind("skip: ", 0) == 0) {
            GTEST_SKIP() << child.output.substr(6);
        }
        std::string message = test.message;
        if (const std::size_t at = message.find("{base}"); at != std::string::npos) {
            message.replace(at, 6, base);
        }
        EXPECT_EQ(child.output, message + "\n" + test.left);
    }
}

// --- Attributes ---------------------------------------------------------------------------------

bool program_missing(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) != 0;
}

void run_command(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

// Every extended attribute of the file at path, by name: the bytes of its value.
std::map<std::string, std::string> attributes_of(const std::string& path) {
    std::map<std::string, std::string> attributes;
    const ssize_t list_size = llistxattr(path.c_str(), nullptr, 0);
    std::string list(static_cast<std::size_t>(std::max<ssize_t>(list_size, 0)), '\0');
    if (list_size < 0 || llistxattr(path.c_str(), list.data(), list.size()) != list_size) {
        ADD_FAILURE() << "cannot list the attributes of " << path << ": " << std::strerror(errno);
        return attributes;
    }
    for (std::size_t at = 0; at < list.size(); at = list.find('\0', at) + 1) {
        const std::string name = list.c_str() + at;
        const ssize_t size = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
        std::string value(static_cast<std::size_t>(std::max<ssize_t>(size, 0)), '\0');
        if (size < 0 || lgetxattr(path.c_str(), name.c_str(), value.data(), value.size()) != size) {
            ADD_FAILURE() << "cannot read " << name << " of " << path << ": "
                          << std::strerror(errno);
            continue;
        }
        attributes[name] = value;
    }
    return attributes;
}

// The file's ACL as getfacl shows it, its entries one a line (no header, no blank line).
std::string acl_of(const std::string& path) {
    const std::string command = "getfacl --omit-header --absolute-names --numeric '" + path + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run " + command);
    }
    std::string text;
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        if (line[0] != '\n') {
            text += line;
        }
    }
    if (pclose(pipe) != 0) {
        ADD_FAILURE() << command << " failed";
    }
    return text;
}

// Gives the file a file capability (binding to a low port), which root may set: a security.*
// attribute that a process without CAP_SETFCAP may read but not set.
void set_file_capability(const std::string& path) {
    vfs_cap_data capability{};
    capability.magic_etc = VFS_CAP_REVISION_2;
    capability.data[0].permitted = CAP_TO_MASK(CAP_NET_BIND_SERVICE);
    if (setxattr(path.c_str(), "security.capability", &capability, sizeof capability, 0) != 0) {
        throw std::runtime_error("cannot set a file capability: " +
                                 std::string(std::strerror(errno)));
    }
}

// Takes CAP_SETFCAP, the right to set file capabilities, from this process; false when it
// cannot.
bool give_up_setting_file_capabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    data[CAP_TO_INDEX(CAP_SETFCAP)].effective &= ~CAP_TO_MASK(CAP_SETFCAP);
    data[CAP_TO_INDEX(CAP_SETFCAP)].permitted &= ~CAP_TO_MASK(CAP_SETFCAP);
    return syscall(SYS_capset, &header, data) == 0;
}

// A long comment, as a file manager may keep one: more than a small first guess of its size.
const std::string LONG_COMMENT = [] {
    std::string text;
    for (int cue = 1; text.size() < 3000; ++cue) {
        text += "Cue " + std::to_string(cue) + ": house lights down. ";
    }
    return text;
}();

// The old sheet is always base/cues/sheet.csv, mode 0640, written before tag runs.
struct AttributeCase {
    const char* name;
    std::function<void(const std::string& sheet)> tag;  // gives the old sheet its attributes
    std::function<void(const std::string& base)> lay_out = nullptr;  // before the sheet exists
    bool hard_linked = false;      // with a second name, cues/other.csv, so replaced in place
    bool without_setfcap = false;  // replaced by a process without CAP_SETFCAP
    std::vector<std::string> not_kept = {};  // attributes of the old sheet the new one lacks
    const char* acl =
        "user::rw-\ngroup::r--\nother::---\n";  // of the new sheet, as getfacl shows it
    mode_t new_mode = 0;                        // of the new sheet; 0: the old one's
};

void PrintTo(const AttributeCase& param, std::ostream* out) {
    *out << param.name;
}

void tag_as_file_manager(const std::string& sheet) {
    run_command("setfattr -n user.xdg.tags -v 'Show,Act 2' '" + sheet + "'");
    run_command("setfattr -n user.xdg.comment -v '" + LONG_COMMENT + "' '" + sheet + "'");
}

const AttributeCase ATTRIBUTE_CASES[] = {
    {"tags_and_a_long_comment", tag_as_file_manager},
    {"trusted_attribute_root_may_set",
     [](const std::string& sheet) {
         require_root("only root may set a trusted.* attribute");
         run_command("setfattr -n trusted.cuewright.show -v 'Tour 2025' '" + sheet + "'");
     }},
    {"acl_entry_for_another_user",
     [](const std::string& sheet) { run_command("setfacl -m u:12345:rw '" + sheet + "'"); },
     nullptr,
     false,
     false,
     {},
     "user::rw-\nuser:12345:rw-\ngroup::r--\nmask::rw-\nother::---\n"},
    // The new file gets the folder's default ACL when it is made; the old one had it taken away.
    {"folder_default_acl_the_old_sheet_went_without",
     [](const std::string& sheet) { run_command("setfacl -b '" + sheet + "'"); },
     [](const std::string& base) { run_command("setfacl -m d:u:12345:rw '" + base + "/cues'"); }},
    {"folder_default_acl_and_another_acl_of_the_old_sheet",
     [](const std::string& sheet) { run_command("setfacl -b -m u:23456:r '" + sheet + "'"); },
     [](const std::string& base) { run_command("setfacl -m d:u:12345:rw '" + base + "/cues'"); },
     false,
     false,
     {},
     "user::rw-\nuser:23456:r--\ngroup::r--\nmask::r--\nother::---\n"},
    {"file_capability_the_process_may_not_set",
     [](const std::string& sheet) {
         require_root("setting a file capability takes CAP_SETFCAP");
         tag_as_file_manager(sheet);
         set_file_capability(sheet);
     },
     nullptr,
     false,
     true,
     {"security.capability"}},
    // Rewritten in place: the same file, which keeps all it had.
    // Another user's sheet passes on none of its rights: a fresh file's mode (root keeps its
    // owner), neither its ACL nor its attributes.
    {"another_users_sheet_with_set_id_bits_an_acl_and_an_attribute",
     [](const std::string& sheet) {
         require_root("the old sheet belongs to another user (uid 12345)");
         run_command("chown 12345:12345 '" + sheet + "' && chmod 06777 '" + sheet +
                     "' && setfacl -m u:12345:rwx '" + sheet + "' && setfattr -n user.note -v " +
                     "planted '" + sheet + "'");
     },
     nullptr,
     false,
     false,
     {"system.posix_acl_access", "user.note"},
     "user::rw-\ngroup::r--\nother::r--\n",
     S_IFREG | 0644},
    // In place of another user's sheet, in a folder with a default ACL: what the default ACL
    // gives a file made there (with 0666), as it would give any new sheet.
    {"another_users_sheet_in_a_folder_with_a_default_acl",
     [](const std::string& sheet) {
         require_root("the old sheet belongs to another user (uid 12345)");
         run_command("chown 12345:12345 '" + sheet + "'");
     },
     [](const std::string& base) { run_command("setfacl -m d:u:12345:rw '" + base + "/cues'"); },
     false,
     false,
     {"system.posix_acl_access"},
     "user::rw-\nuser:12345:rw-\ngroup::r-x\t#effective:r--\nmask::rw-\nother::r--\n",
     S_IFREG | 0664},
    {"hard_linked_with_tags_and_an_acl",
     [](const std::string& sheet) {
         tag_as_file_manager(sheet);
         run_command("setfacl -m u:12345:rw '" + sheet + "'");
     },
     nullptr,
     true,
     false,
     {},
     "user::rw-\nuser:12345:rw-\ngroup::r--\nmask::rw-\nother::---\n"},
};

class ReplaceFileAttributes : public testing::TestWithParam<AttributeCase> {};

// Sets the umask for the life of a test and puts the old one back after it.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
    ~ScopedUmask() { umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

// Why the file system at folder takes no user extended attribute, or empty when it takes them.
std::string without_user_attributes(const std::string& folder) {
    const std::string probe = folder + "/.attribute-probe";
    write_text(probe, "");
    const bool taken = setxattr(probe.c_str(), "user.cuewright.probe", "1", 1, 0) == 0;
    const std::string reason = taken ? "" : std::strerror(errno);
    fs::remove(probe);
    return reason;
}

// The new sheet carries the old one's attributes (its ACL among them) and no others, with its
// mode, and the folder holds the new sheet whole and nothing else. The umask is 022 for every
// case, which the ACL texts and the fresh modes follow.
TEST_P(ReplaceFileAttributes, NewSheetKeepsWhatTheOldOneCarried) {
    const AttributeCase& test = GetParam();
    for (const char* tool : {"setfattr", "setfacl", "getfacl"}) {
        if (program_missing(tool)) {
            GTEST_SKIP() << tool << " is not installed (Debian: attr, acl): attributes not checked";
        }
    }
    const ScopedUmask mask(022);
    const std::string base = base_with_cues();
    const std::string sheet = base + "/" + WRITTEN;
    if (const std::string reason = without_user_attributes(base); !reason.empty()) {
        GTEST_SKIP() << "the file system of the temporary folder takes no user extended "
                        "attributes ("
                     << reason << ")";
    }
    try {
        if (test.lay_out) {
            test.lay_out(base);
        }
        put(sheet, OLD_CONTENT, 0640);
        if (test.hard_linked) {
            fs::create_hard_link(sheet, base + "/cues/other.csv");
        }
        test.tag(sheet);
    } catch (const Unavailable& reason) {
        GTEST_SKIP() << reason.what();
    }
    std::map<std::string, std::string> kept = attributes_of(sheet);
    for (const std::string& name : test.not_kept) {
        ASSERT_EQ(kept.erase(name), 1u) << name;
    }
    const struct stat before = status_of(sheet);

    const ChildOutcome child = run_in_child([&]() -> std::string {
        if (test.without_setfcap && !give_up_setting_file_capabilities()) {
            return "cannot give up CAP_SETFCAP: " + std::string(std::strerror(errno));
        }
        try {
            replace_file(sheet, [](OpenFile file) { write_new_content(file); });
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "replaced";
    });

    ASSERT_TRUE(child.finished && child.exit_code == 0) << describe(child);
    EXPECT_EQ(child.output, "replaced");
    std::map<std::string, std::string> after = {{"cues", "<folder>"}, {WRITTEN, "<new>"}};
    if (test.hard_linked) {
        after["cues/other.csv"] = "<new>";
        EXPECT_EQ(status_of(sheet).st_ino, before.st_ino);
    }
    EXPECT_EQ(contents(base), after);
    // The ACL as getfacl shows it; the other attributes byte for byte.
    std::map<std::string, std::string> now = attributes_of(sheet);
    now.erase("system.posix_acl_access");
    kept.erase("system.posix_acl_access");
    EXPECT_EQ(now, kept);
    EXPECT_EQ(acl_of(sheet), test.acl);
    EXPECT_EQ(status_of(sheet).st_mode, test.new_mode != 0 ? test.new_mode : before.st_mode);
    EXPECT_EQ(status_of(sheet).st_uid, before.st_uid);
}

INSTANTIATE_TEST_SUITE_P(Attributes, ReplaceFileAttributes, testing::ValuesIn(ATTRIBUTE_CASES),
                         case_name<AttributeCase>);

// --- Signals ----------------------------------------------------------------------------------

// The highest signal number, the last real-time one.
int last_signal_number() {
    return SIGRTMAX;
}

// A signal's short name, for a case's name: "term", "rtmin", "rtmin_plus_3".
std::string signal_name(int signal_number) {
    if (signal_number >= SIGRTMIN) {
        return signal_number == SIGRTMIN ? "rtmin"
                                         : "rtmin_plus_" + std::to_string(signal_number - SIGRTMIN);
    }
    const char* name = sigabbrev_np(signal_number);
    std::string text = name != nullptr ? name : "number_" + std::to_string(signal_number);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A child that a core-dumping signal (SIGQUIT, SIGXCPU, a fault) ends leaves no core file about.
void without_core_files() {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

// Every signal back to its default action, none blocked: the start of a process that finds
// them so.
void default_signal_actions() {
    for (int signal_number = 1; signal_number <= last_signal_number(); ++signal_number) {
        signal(signal_number, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

volatile sig_atomic_t caught_signals = 0;
void count_signal(int) {
    caught_signals = caught_signals + 1;
}

enum class Disposition { DEFAULT, IGNORED, CAUGHT };

struct SignalCase {
    std::string name;
    int signal_number;
    Disposition disposition;  // of that signal in the writing process
    bool ends;                // the signal ends the writing process
};

void PrintTo(const SignalCase& param, std::ostream* out) {
    *out << param.name;
}

// Each trapped signal under its default action, and some ignored or caught by the program.
std::vector<SignalCase> signal_cases() {
    std::vector<SignalCase> cases;
    for (int signal_number : trapped_signals()) {
        // SIGXFSZ is ignored while the file is written, so that a file-size limit is an error.
        cases.push_back({signal_name(signal_number), signal_number, Disposition::DEFAULT,
                         signal_number != SIGXFSZ});
    }
    cases.push_back({"hup_ignored", SIGHUP, Disposition::IGNORED, false});
    cases.push_back({"pipe_ignored", SIGPIPE, Disposition::IGNORED, false});
    cases.push_back({"rtmax_ignored", SIGRTMAX, Disposition::IGNORED, false});
    cases.push_back({"usr1_caught", SIGUSR1, Disposition::CAUGHT, false});
    cases.push_back({"term_caught", SIGTERM, Disposition::CAUGHT, false});
    cases.push_back({"segv_caught", SIGSEGV, Disposition::CAUGHT, false});
    cases.push_back({"rtmin_caught", SIGRTMIN, Disposition::CAUGHT, false});
    return cases;
}

// What every signal's action is: its handler and flags, by number (not the C library's own
// SA_RESTORER, which it adds to every action it sets).
std::vector<std::pair<void*, unsigned>> signal_actions() {
    constexpr unsigned FLAGS = SA_SIGINFO | SA_RESTART | SA_NODEFER | SA_RESETHAND | SA_ONSTACK;
    std::vector<std::pair<void*, unsigned>> actions;
    for (int signal_number = 1; signal_number <= last_signal_number(); ++signal_number) {
        struct sigaction action {};
        sigaction(signal_number, nullptr, &action);
        actions.emplace_back(reinterpret_cast<void*>(action.sa_handler),
                             static_cast<unsigned>(action.sa_flags) & FLAGS);
    }
    return actions;
}

// What the kernel does with a signal under its default action, told by a child that raises it:
// whether the child ended by it, and whether it could have caught it.
struct DefaultAction {
    bool ends = false;
    bool catchable = false;
};

DefaultAction default_action(int signal_number) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot make a pipe";
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        without_core_files();
        struct sigaction handler {};
        handler.sa_handler = count_signal;
        const char catchable = sigaction(signal_number, &handler, nullptr) == 0 ? 'c' : 'u';
        if (write(report[1], &catchable, 1) != 1) {
            _exit(5);
        }
        default_signal_actions();
        raise(signal_number);
        _exit(0);
    }
    close(report[1]);
    char catchable = 'u';
    const bool told = read(report[0], &catchable, 1) == 1;
    close(report[0]);
    // The child does nothing but raise the signal: it ends, stops or exits at once.
    int status = 0;
    if (child < 0 || waitpid(child, &status, WUNTRACED) != child) {
        ADD_FAILURE() << "cannot follow a child for signal " << signal_number;
        return {};
    }
    if (WIFSTOPPED(status)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return {false, told && catchable == 'c'};
    }
    return {WIFSIGNALED(status) && WTERMSIG(status) == signal_number, told && catchable == 'c'};
}

// The trap's list, made from the signal numbers, is every signal that the kernel says ends a
// process that leaves it at its default action and that a program may catch: the real-time
// ones, SIGIO, SIGPWR, SIGSYS and the faults among them; none that stops a process, that is
// ignored by default, or that cannot be caught.
TEST(ReplaceFileSignals, TrappedAreThoseThatEndTheProcessAndCanBeCaught) {
    std::vector<int> expected;
    for (int signal_number = 1; signal_number <= last_signal_number(); ++signal_number) {
        const DefaultAction action = default_action(signal_number);
        if (action.ends && action.catchable) {
            expected.push_back(signal_number);
        }
        EXPECT_EQ(is_trapped_signal(signal_number), action.ends && action.catchable)
            << signal_name(signal_number) << " (" << signal_number << ")";
    }
    EXPECT_EQ(trapped_signals(), expected);
    for (int outside : {0, -1, last_signal_number() + 1, NSIG}) {
        EXPECT_FALSE(is_trapped_signal(outside)) << outside;
    }
    // Those that the run met by the dozen, named, so that a list gone short shows at once.
    for (int named : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGIO, SIGPWR, SIGSTKFLT, SIGSYS, SIGTRAP,
                      SIGSEGV, SIGBUS, SIGABRT, SIGXFSZ, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX}) {
        EXPECT_TRUE(is_trapped_signal(named)) << signal_name(named);
    }
    for (int left :
         {SIGKILL, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCHLD, SIGCONT, SIGURG, SIGWINCH}) {
        EXPECT_FALSE(is_trapped_signal(left)) << signal_name(left);
    }
}

class ReplaceFileSignal : public testing::TestWithParam<SignalCase> {};

// A child replaces the file and, half-way through the new content, notes what the folder holds
// (through a pipe its parent reads afterwards) and sends itself the signal. Under the default
// action the child dies by that signal, leaving the old file and nothing else; ignored or
// caught (SIGXFSZ, by the replace itself), the signal changes nothing, and the child finishes
// the replace.
TEST_P(ReplaceFileSignal, SignalInTheMiddleTakesTheTemporaryFileAway) {
    const SignalCase& test = GetParam();
    const std::string base = base_with_cues();
    put(base + "/" + WRITTEN, OLD_CONTENT);
    int notes[2];
    ASSERT_EQ(pipe2(notes, O_CLOEXEC), 0);

    const ChildOutcome child = run_in_child([&]() -> std::string {
        without_core_files();
        default_signal_actions();
        if (test.disposition == Disposition::IGNORED) {
            signal(test.signal_number, SIG_IGN);
        } else if (test.disposition == Disposition::CAUGHT) {
            signal(test.signal_number, count_signal);
        }
        const std::vector<std::pair<void*, unsigned>> actions = signal_actions();
        replace_file(base + "/" + WRITTEN, [&](OpenFile file) {
            write_new_content(file, [&] {
                // What the folder holds in the middle: each name, and the size of the first.
                std::string seen;
                const std::vector<std::string> names = folder_entries(base + "/cues");
                for (const std::string& name : names) {
                    seen += name + "\n";
                }
                if (!names.empty()) {
                    seen += std::to_string(status_of(base + "/cues/" + names[0]).st_size);
                }
                if (write(notes[1], seen.data(), seen.size()) !=
                    static_cast<ssize_t>(seen.size())) {
                    _exit(5);
                }
                close(notes[1]);
                kill(getpid(), test.signal_number);
            });
        });
        // The actions are as they were before, and a caught signal was seen once.
        const bool caught_once = test.disposition != Disposition::CAUGHT || caught_signals == 1;
        return signal_actions() == actions && caught_once ? "replaced" : "actions changed";
    });
    close(notes[1]);
    std::string seen;
    char chunk[256];
    for (ssize_t got; (got = read(notes[0], chunk, sizeof chunk)) > 0;) {
        seen.append(chunk, static_cast<std::size_t>(got));
    }
    close(notes[0]);

    // In the middle: the temporary file, half written, beside the old one.
    const std::size_t first_end = seen.find('\n');
    ASSERT_NE(first_end, std::string::npos) << "the child never got half-way: " << describe(child);
    const std::string temporary = seen.substr(0, first_end);
    EXPECT_EQ(temporary.size(), std::string(".cuewright-0123456789abcdef.tmp").size()) << temporary;
    EXPECT_EQ(temporary.find_first_not_of("0123456789abcdef", 11), 27u) << temporary;
    EXPECT_EQ(seen.substr(first_end + 1), "sheet.csv\n" + std::to_string(NEW_CONTENT.size() / 2));
    ASSERT_FALSE(child.timed_out) << describe(child);
    if (test.ends) {
        EXPECT_EQ(child.signal, test.signal_number) << describe(child);
        EXPECT_EQ(contents(base),
                  (std::map<std::string, std::string>{{"cues", "<folder>"}, {WRITTEN, "<old>"}}));
    } else {
        EXPECT_TRUE(child.finished && child.output == "replaced") << describe(child);
        EXPECT_EQ(contents(base),
                  (std::map<std::string, std::string>{{"cues", "<folder>"}, {WRITTEN, "<new>"}}));
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, ReplaceFileSignal, testing::ValuesIn(signal_cases()),
                         case_name<SignalCase>);

// After a replace, written or failed, the signal actions and the signal mask are as before.
TEST(ReplaceFileSignals, ActionsAndMaskAreLeftAsTheyWere) {
    const std::string base = make_temp_folder();
    const ChildOutcome child = run_in_child([&] {
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, count_signal);
        signal(SIGHUP, SIG_IGN);
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, SIGTERM);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        const std::vector<std::pair<void*, unsigned>> actions = signal_actions();
        std::string outcome;
        // Written; failed before the temporary file exists; failed while it exists.
        const std::vector<std::pair<std::string, bool>> writes = {
            {base + "/sheet.csv", false},
            {base + "/missing/sheet.csv", false},
            {base + "/sheet.csv", true}};
        for (const auto& [path, fails] : writes) {
            const bool fail_in_the_middle = fails;  // a binding that a lambda can capture
            try {
                replace_file(path, [&](OpenFile file) {
                    write_new_content(file);
                    if (fail_in_the_middle) {
                        throw std::runtime_error("no more content");
                    }
                });
                outcome += "written;";
            } catch (const std::runtime_error&) {
                outcome += "failed;";
            }
            sigset_t now;
            sigprocmask(SIG_SETMASK, nullptr, &now);
            const bool same_mask = sigismember(&now, SIGTERM) == 1 &&
                                   sigismember(&now, SIGINT) == 0 && sigismember(&now, SIGHUP) == 0;
            outcome += signal_actions() == actions && same_mask ? "same;" : "changed;";
        }
        return outcome;
    });
    ASSERT_TRUE(child.finished && child.exit_code == 0) << describe(child);
    EXPECT_EQ(child.output, "written;same;failed;same;failed;same;");
    EXPECT_EQ(contents(base), (std::map<std::string, std::string>{{"sheet.csv", "<new>"}}));
}

// --- Flush order --------------------------------------------------------------------------------

// Index of the first line from "from" on that holds every part, or lines.size().
std::size_t find_line(const std::vector<std::string>& lines, const std::vector<std::string>& parts,
                      std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
                return lines[i].find(part) != std::string::npos;
            })) {
            return i;
        }
    }
    return lines.size();
}

// Index of the last such line, or lines.size().
std::size_t find_last_line(const std::vector<std::string>& lines,
                           const std::vector<std::string>& parts) {
    std::size_t last = lines.size();
    for (std::size_t i = find_line(lines, parts); i < lines.size();
         i = find_line(lines, parts, i + 1)) {
        last = i;
    }
    return last;
}

// The system calls of one replace of path by this program, as strace writes them (with the
// paths of descriptors); empty, with a test failure, when the run failed.
std::vector<std::string> traced_replace(
    const std::string& path,
    const std::string& calls =
        "fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,write,ftruncate") {
    const std::string log = path + ".strace";
    const std::string output = path + ".output";
    const std::string program = fs::read_symlink("/proc/self/exe").string();
    const std::string command = std::string(TRACED_TARGET_VARIABLE) + "='" + path +
                                "' strace -f -qq -y -e signal=none" + " -e trace=" + calls +
                                " -o '" + log + "' '" + program + "' >'" + output + "' 2>&1";
    const int status = std::system(command.c_str());
    std::vector<std::string> lines;
    if (status != 0) {
        ADD_FAILURE() << command << "\nended with " << status << ":\n" << read_file(output);
        return lines;
    }
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    fs::remove(log);
    fs::remove(output);
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// By rename: the temporary file is flushed after its last write and before the rename, and the
// folder after the rename.
TEST(ReplaceFileFlushOrder, FileFlushedBeforeTheRenameAndFolderAfterIt) {
    ASSERT_FALSE(TRACED_RUN);
    if (program_missing("strace")) {
        GTEST_SKIP() << "strace is not installed: the flush order is not checked";
    }
    const std::string base = base_with_cues();
    put(base + "/" + WRITTEN, OLD_CONTENT);
    const std::vector<std::string> lines = traced_replace(base + "/" + WRITTEN);
    ASSERT_FALSE(lines.empty());

    const std::size_t last_write = find_last_line(lines, {"write(", "/cues/.cuewright-", ".tmp>"});
    const std::size_t file_flush =
        find_line(lines, {"fsync(", "/cues/.cuewright-", ".tmp>)", "= 0"});
    const std::size_t rename =
        find_line(lines, {"rename", "/cues>, \".cuewright-", "/cues>, \"sheet.csv\")", "= 0"});
    const std::size_t folder_flush = find_line(lines, {"fsync(", "<" + base + "/cues>)", "= 0"});
    SCOPED_TRACE(join_lines(lines));
    ASSERT_LT(last_write, lines.size());
    ASSERT_LT(folder_flush, lines.size());
    EXPECT_LT(last_write, file_flush);
    EXPECT_LT(file_flush, rename);
    EXPECT_LT(rename, folder_flush);
    EXPECT_EQ(contents(base),
              (std::map<std::string, std::string>{{"cues", "<folder>"}, {WRITTEN, "<new>"}}));
}

// In place, for a hard-linked file: the temporary file is flushed before the old file's first
// byte changes; the old file is flushed after its last write, and only then is the temporary
// file removed, and the folder flushed after that.
TEST(ReplaceFileFlushOrder, InPlaceCopyStartsAfterTheFlushAndIsFlushedItself) {
    if (program_missing("strace")) {
        GTEST_SKIP() << "strace is not installed: the flush order is not checked";
    }
    const std::string base = base_with_cues();
    put(base + "/" + WRITTEN, OLD_CONTENT);
    fs::create_hard_link(base + "/" + WRITTEN, base + "/cues/other.csv");
    const std::vector<std::string> lines = traced_replace(base + "/" + WRITTEN);
    ASSERT_FALSE(lines.empty());

    const std::string old_file = "<" + base + "/" + WRITTEN + ">";
    const std::size_t temporary_flush =
        find_line(lines, {"fsync(", ".cuewright-", ".tmp>)", "= 0"});
    const std::size_t first_copy = find_line(lines, {"write(", old_file});
    const std::size_t last_copy = find_last_line(lines, {"write(", old_file});
    const std::size_t truncate = find_line(lines, {"ftruncate(", old_file, "= 0"});
    const std::size_t old_flush = find_line(lines, {"fsync(", old_file + ")", "= 0"});
    const std::size_t removal =
        find_line(lines, {"unlink", "/cues>, \".cuewright-", ".tmp\"", "= 0"});
    const std::size_t folder_flush = find_line(lines, {"fsync(", "<" + base + "/cues>)", "= 0"});
    SCOPED_TRACE(join_lines(lines));
    ASSERT_LT(folder_flush, lines.size());
    EXPECT_LT(temporary_flush, first_copy);
    EXPECT_LT(last_copy, truncate);
    EXPECT_LT(truncate, old_flush);
    EXPECT_LT(old_flush, removal);
    EXPECT_LT(removal, folder_flush);
    EXPECT_EQ(find_line(lines, {"rename"}), lines.size());
    EXPECT_EQ(contents(base),
              (std::map<std::string, std::string>{
                  {"cues", "<folder>"}, {WRITTEN, "<new>"}, {"cues/other.csv", "<new>"}}));
}

// --- The path walk ----------------------------------------------------------------------------

// Each name on the way, folders, links and the file, is looked up once: a name looked up again
// could stand for something else by then. The sheet's name is then used once more by the
// rename, which is not a look-up.
TEST(ReplaceFilePathWalk, EachNameIsLookedUpOnce) {
    if (program_missing("strace")) {
        GTEST_SKIP() << "strace is not installed: the look-ups are not counted";
    }
    const std::string base = base_with_cues();
    fs::create_directories(base + "/show/deep");
    put(base + "/show/deep/real.csv", OLD_CONTENT);
    fs::create_symlink("../show", base + "/cues/shows");
    fs::create_symlink("shows/deep/real.csv", base + "/" + WRITTEN);
    const std::vector<std::string> lines = traced_replace(
        base + "/" + WRITTEN,
        "open,openat,openat2,stat,lstat,newfstatat,statx,readlink,readlinkat,access,faccessat,"
        "faccessat2");
    ASSERT_FALSE(lines.empty());
    SCOPED_TRACE(join_lines(lines));
    for (const char* name : {"cues", "sheet.csv", "shows", "show", "deep", "real.csv"}) {
        const std::string quoted = "\"" + std::string(name) + "\"";
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) {
                                    return line.find(quoted) != std::string::npos;
                                }),
                  1)
            << name;
    }
    EXPECT_EQ(read_file(base + "/show/deep/real.csv"), NEW_CONTENT);
}

// --- Other users of the machine -----------------------------------------------------------------

// The other user of the machine: no account is needed for a uid.
constexpr uid_t OTHER_USER = 12345;
const std::string VICTIM_NOTES = "the victim's own notes\n";

// Runs command in a shell as the other user, with no groups of root's.
void as_other_user(const std::string& command) {
    run_command("setpriv --reuid=12345 --regid=12345 --clear-groups -- sh -c '" + command + "'");
}

void change_owner(const std::string& path, uid_t owner, gid_t group) {
    if (chown(path.c_str(), owner, group) != 0) {
        throw std::runtime_error("cannot chown " + path + ": " + std::strerror(errno));
    }
}

// Why the other user cannot act here (not root, who alone can act as another user, or no
// setpriv), or empty.
std::string without_other_user() {
    if (!running_as_root()) {
        return "needs root: a second user (uid 12345) acts in the shared folder";
    }
    if (program_missing("setpriv")) {
        return "setpriv is not installed (Debian: util-linux)";
    }
    return "";
}

// Empty when the other user can pass through every folder down to base, or else why not: the
// temporary folder may lie under a folder that only its owner may enter.
std::string other_user_kept_out_of(const std::string& base) {
    if (std::system(("setpriv --reuid=12345 --regid=12345 --clear-groups -- test -x '" + base + "'")
                        .c_str()) == 0) {
        return "";
    }
    return "the other user (uid 12345) cannot pass through the folders down to " + base +
           " (TMPDIR lies where only its owner may enter)";
}

// A fresh base folder that the other user may pass through (but not list), holding victim/
// (0700, root's) with victim/notes.txt (0600) and an empty shared/ of that mode.
std::string base_with_victim(mode_t shared_mode) {
    const std::string base = make_temp_folder();
    for (const std::string& folder : {fs::path(base).parent_path().string(), base}) {
        chmod(folder.c_str(), 0711);
    }
    fs::create_directory(base + "/victim");
    chmod((base + "/victim").c_str(), 0700);
    put(base + "/victim/notes.txt", VICTIM_NOTES, 0600);
    fs::create_directory(base + "/shared");
    chmod((base + "/shared").c_str(), shared_mode);
    return base;
}

struct SharedFolderCase {
    const char* name;
    mode_t shared_mode;
    std::function<void(const std::string& base)> lay_out;
    const char* error;  // part of the message; nullptr when the replace succeeds
    std::map<std::string, std::string> after;  // contents(base) afterwards
};

// In a sticky folder that anyone may write to, a link is followed only when it is the user's
// own or the folder owner's; a hard-linked sheet there is replaced by rename, so that its
// other names keep the old content. Elsewhere links are followed as they always were.
TEST(ReplaceFileSharedFolder, OtherUsersLinksAndHardLinksReachNoFileOfTheVictims) {
    if (const std::string reason = without_other_user(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const std::map<std::string, std::string> untouched = {
        {"shared", "<folder>"}, {"victim", "<folder>"}, {"victim/notes.txt", VICTIM_NOTES}};
    auto with = [&](std::map<std::string, std::string> changes) {
        std::map<std::string, std::string> entries = untouched;
        for (const auto& [name, content] : changes) {
            entries[name] = content;
        }
        return entries;
    };
    const std::string to_notes = "<symlink to ../victim/notes.txt>";
    const std::vector<SharedFolderCase> cases = {
        {"another_users_link", 01777,
         [](const std::string& base) {
             as_other_user("ln -s ../victim/notes.txt " + base + "/shared/song_timecode.csv");
         },
         "/shared/song_timecode.csv: not following {base}/shared/song_timecode.csv, another "
         "user's symbolic link in a folder others may write to",
         with({{"shared/song_timecode.csv", to_notes}})},
        {"another_users_link_at_the_second_hop", 01777,
         [](const std::string& base) {
             fs::create_symlink("next.csv", base + "/shared/song_timecode.csv");
             as_other_user("ln -s ../victim/notes.txt " + base + "/shared/next.csv");
         },
         "(linked to " /* the refused link is named */,
         with({{"shared/song_timecode.csv", "<symlink to next.csv>"},
               {"shared/next.csv", to_notes}})},
        {"own_link", 01777,
         [](const std::string& base) {
             fs::create_symlink("../victim/notes.txt", base + "/shared/song_timecode.csv");
         },
         nullptr, with({{"shared/song_timecode.csv", to_notes}, {"victim/notes.txt", "<new>"}})},
        {"link_of_the_folders_owner", 01777,
         [](const std::string& base) {
             change_owner(base + "/shared", OTHER_USER, OTHER_USER);
             as_other_user("ln -s ../victim/notes.txt " + base + "/shared/song_timecode.csv");
         },
         nullptr, with({{"shared/song_timecode.csv", to_notes}, {"victim/notes.txt", "<new>"}})},
        // A project folder: sticky, and only its group may write to it.
        {"another_users_link_in_a_sticky_folder_a_group_may_write_to", 03770,
         [](const std::string& base) {
             change_owner(base + "/shared", 0, OTHER_USER);
             as_other_user("ln -s ../victim/notes.txt " + base + "/shared/song_timecode.csv");
         },
         "another user's symbolic link in a folder others may write to",
         with({{"shared/song_timecode.csv", to_notes}})},
        // A hard link to the victim's file in a folder the other user may write to, their own
        // or a group's: the sheet's other names may be theirs, so it is not rewritten in
        // place, and the rename gives the name the new sheet.
        {"hard_link_to_the_victims_file_in_another_users_folder", 0755,
         [](const std::string& base) {
             change_owner(base + "/shared", OTHER_USER, OTHER_USER);
             fs::create_hard_link(base + "/victim/notes.txt", base + "/shared/song_timecode.csv");
         },
         nullptr, with({{"shared/song_timecode.csv", "<new>"}})},
        {"hard_link_to_the_victims_file_in_a_folder_a_group_may_write_to", 0770,
         [](const std::string& base) {
             change_owner(base + "/shared", 0, OTHER_USER);
             fs::create_hard_link(base + "/victim/notes.txt", base + "/shared/song_timecode.csv");
         },
         nullptr, with({{"shared/song_timecode.csv", "<new>"}})},
        // As anyone may make on macOS, or root on Linux.
        {"hard_link_to_the_victims_file", 01777,
         [](const std::string& base) {
             fs::create_hard_link(base + "/victim/notes.txt", base + "/shared/song_timecode.csv");
         },
         nullptr, with({{"shared/song_timecode.csv", "<new>"}})},
    };
    for (const auto& [test, settings] : each_case_at_each_link_setting(cases)) {
        SCOPED_TRACE(test.name + std::string(", ") + describe(settings));
        const KernelLinkSettings set(settings);
        const std::string base = base_with_victim(test.shared_mode);
        if (const std::string reason = other_user_kept_out_of(base); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        test.lay_out(base);
        std::string message;
        try {
            replace_file(base + "/shared/song_timecode.csv",
                         [](OpenFile file) { write_new_content(file); });
        } catch (const std::runtime_error& failure) {
            message = failure.what();
        }
        if (test.error == nullptr) {
            EXPECT_EQ(message, "");
        } else {
            EXPECT_EQ(message.rfind("cannot write " + base + "/shared/song_timecode.csv", 0), 0u)
                << message;
            std::string error = test.error;
            if (const std::size_t at = error.find("{base}"); at != std::string::npos) {
                error.replace(at, 6, base);
            }
            EXPECT_NE(message.find(error), std::string::npos) << message;
        }
        EXPECT_EQ(contents(base), test.after);
    }
}

struct SwapCase {
    const char* name;
    std::function<void(const std::string& path)> make;  // puts the swapped-in thing at path
};

// A hard-linked sheet in a folder the other user may write to (a group's): its other names may
// be the other user's, so it is replaced by rename, not rewritten in place. When the temporary
// file appears, the other user renames a link to the victim's notes, or a FIFO, over the
// sheet's name: the rename puts the new sheet in its place, the old sheet's other name keeps
// the old content, the victim's notes are as they were, and nothing is left.
TEST(ReplaceFileSharedHardLink, NameSwappedWhileTheSheetIsWrittenReachesNoOtherFile) {
    if (const std::string reason = without_other_user(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const std::vector<SwapCase> cases = {
        {"link_to_the_victims_notes",
         [](const std::string& path) {
             if (symlink("../victim/notes.txt", path.c_str()) != 0) {
                 _exit(4);
             }
         }},
        {"fifo",
         [](const std::string& path) {
             if (mkfifo(path.c_str(), 0666) != 0) {
                 _exit(4);
             }
         }},
    };
    for (const SwapCase& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string base = base_with_victim(0770);
        if (const std::string reason = other_user_kept_out_of(base); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        const std::string group = base + "/shared";
        const std::string sheet = group + "/sheet.csv";
        change_owner(group, 0, OTHER_USER);
        put(sheet, OLD_CONTENT, 0600);
        fs::create_hard_link(sheet, group + "/other.csv");

        // The other user: waits for the temporary file, then swaps the name.
        const pid_t attacker = fork();
        ASSERT_GE(attacker, 0);
        if (attacker == 0) {
            const gid_t groups[] = {OTHER_USER};
            if (setgroups(1, groups) != 0 || setresgid(OTHER_USER, OTHER_USER, OTHER_USER) != 0 ||
                setresuid(OTHER_USER, OTHER_USER, OTHER_USER) != 0) {
                _exit(3);
            }
            const auto stop_at = std::chrono::steady_clock::now() + DEADLINE;
            for (;;) {
                const std::vector<std::string> names = folder_entries(group);
                if (std::any_of(names.begin(), names.end(), [](const std::string& name) {
                        return name.rfind(".cuewright-", 0) == 0;
                    })) {
                    break;
                }
                if (std::chrono::steady_clock::now() > stop_at) {
                    _exit(5);
                }
            }
            test.make(group + "/swap");
            _exit(rename((group + "/swap").c_str(), sheet.c_str()) == 0 ? 0 : 6);
        }
        // The victim: done writing, waits for the swap before the copy.
        const ChildOutcome child = run_in_child([&]() -> std::string {
            try {
                replace_file(sheet, [&](OpenFile file) {
                    write_new_content(file);
                    struct stat now {};
                    const auto stop_at = std::chrono::steady_clock::now() + DEADLINE;
                    while (lstat(sheet.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
                           std::chrono::steady_clock::now() < stop_at) {
                    }
                });
            } catch (const std::runtime_error& error) {
                return error.what();
            }
            return "replaced";
        });
        int attacker_status = 0;
        waitpid(attacker, &attacker_status, 0);
        EXPECT_TRUE(WIFEXITED(attacker_status) && WEXITSTATUS(attacker_status) == 0)
            << attacker_status;
        EXPECT_TRUE(child.finished && child.output == "replaced") << describe(child);
        EXPECT_EQ(contents(base),
                  (std::map<std::string, std::string>{{"shared", "<folder>"},
                                                      {"shared/other.csv", "<old>"},
                                                      {"shared/sheet.csv", "<new>"},
                                                      {"victim", "<folder>"},
                                                      {"victim/notes.txt", VICTIM_NOTES}}));
    }
}

struct PrivateCase {
    const char* name;
    mode_t old_mode;  // of the user's own old sheet, with a tag; 0: no old sheet
    mode_t mode;      // the new sheet's
    mode_t umask;     // of the traced run
};

// The temporary file is made 0600, and gets its final mode and the old sheet's attributes
// after its last byte (the attributes first), before it is flushed and renamed: no other user
// can open it and read the sheet while it fills, and the flush covers them.
TEST(ReplaceFilePrivate, TemporaryFileIsMade0600AndGetsItsModeAfterItsLastByte) {
    if (program_missing("strace") || program_missing("setfattr")) {
        GTEST_SKIP() << "strace or setfattr is not installed: the order is not checked";
    }
    const PrivateCase cases[] = {{"own_sheet_of_mode_640", 0640, 0640, 022},
                                 {"own_sheet_of_mode_604", 0604, 0604, 077},
                                 {"new_sheet", 0, 0640, 027}};
    for (const PrivateCase& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string base = base_with_cues();
        const std::string sheet = base + "/" + WRITTEN;
        if (const std::string reason = without_user_attributes(base); !reason.empty()) {
            GTEST_SKIP() << "the file system of the temporary folder takes no user extended "
                            "attributes ("
                         << reason << ")";
        }
        if (test.old_mode != 0) {
            put(sheet, OLD_CONTENT, test.old_mode);
            run_command("setfattr -n user.xdg.tags -v Show '" + sheet + "'");
        }
        // The traced run is a child, with the case's umask.
        std::vector<std::string> lines;
        {
            const ScopedUmask mask(test.umask);
            lines = traced_replace(sheet,
                                   "openat,fchmod,fsetxattr,fremovexattr,write,fsync,rename,"
                                   "renameat,renameat2");
        }
        ASSERT_FALSE(lines.empty());
        SCOPED_TRACE(join_lines(lines));
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(test.mode));
        const std::size_t created =
            find_line(lines, {"openat(", "/cues/.cuewright-", "O_CREAT|O_EXCL", ", 0600)"});
        const std::size_t chmod =
            find_line(lines, {"fchmod(", ".tmp>, " + std::string(mode) + ")", "= 0"});
        const std::size_t first_write = find_line(lines, {"write(", "/cues/.cuewright-", ".tmp>"});
        const std::size_t last_write =
            find_last_line(lines, {"write(", "/cues/.cuewright-", ".tmp>"});
        const std::size_t first_change = std::min({find_line(lines, {"fchmod(", ".tmp>"}),
                                                   find_line(lines, {"fsetxattr(", ".tmp>"}),
                                                   find_line(lines, {"fremovexattr(", ".tmp>"})});
        const std::size_t flush =
            find_line(lines, {"fsync(", "/cues/.cuewright-", ".tmp>)", "= 0"});
        const std::size_t rename =
            find_line(lines, {"rename", "/cues>, \".cuewright-", "/cues>, \"sheet.csv\")", "= 0"});
        ASSERT_LT(first_write, lines.size());
        ASSERT_LT(rename, lines.size());
        EXPECT_LT(created, first_write);
        EXPECT_LT(last_write, first_change) << "the file changed before its last byte";
        EXPECT_LT(chmod, flush);
        EXPECT_LT(flush, rename);
        if (test.old_mode != 0) {
            const std::size_t tags =
                find_line(lines, {"fsetxattr(", ".tmp>, \"user.xdg.tags\"", "= 0"});
            EXPECT_LT(last_write, tags);
            EXPECT_LT(tags, chmod);
            EXPECT_EQ(attributes_of(sheet).count("user.xdg.tags"), 1u);
        }
        EXPECT_EQ(status_of(sheet).st_mode & 07777, test.mode);
        EXPECT_EQ(contents(base),
                  (std::map<std::string, std::string>{{"cues", "<folder>"}, {WRITTEN, "<new>"}}));
    }
}

// Longer than a few rounds of the copy, so that a signal sent at its first write comes before
// its end.
const std::string LARGE_CONTENT(std::size_t{48} << 20, 'n');

// A program with a second thread, as the desktop program has the toolkit's: a process-directed
// A signal sent to the process by that thread at the first write of the in-place copy waits
// for the copy's end, then takes the temporary file away and ends the process. The thread is
// started while the signals are blocked (it inherits them so), or afterwards, as a toolkit may
// start one.
TEST(ReplaceFileSignals, SignalDuringTheInPlaceCopyWaitsForItsEnd) {
    // Some of the first trapped, and of those trapped since; a fault sent by another process
    // waits as the others do.
    for (const std::pair<int, bool>& run : {std::pair{SIGTERM, true},
                                            {SIGTERM, false},
                                            {SIGQUIT, true},
                                            {SIGQUIT, false},
                                            {SIGPIPE, true},
                                            {SIGPIPE, false},
                                            {SIGUSR1, true},
                                            {SIGALRM, false},
                                            {SIGXCPU, true},
                                            {SIGRTMIN, true},
                                            {SIGRTMAX, false},
                                            {SIGIO, true},
                                            {SIGPWR, false},
                                            {SIGSTKFLT, true},
                                            {SIGSYS, false},
                                            {SIGSEGV, true},
                                            {SIGSEGV, false},
                                            {SIGTRAP, true}}) {
        // Named copies, which a lambda can capture.
        const int signal_number = run.first;
        const bool started_blocked = run.second;
        SCOPED_TRACE(std::string(strsignal(signal_number)) +
                     (started_blocked ? ", thread started with the signals blocked"
                                      : ", thread started afterwards"));
        const std::string base = base_with_cues();
        const std::string sheet = base + "/" + WRITTEN;
        put(sheet, OLD_CONTENT);
        fs::create_hard_link(sheet, base + "/cues/other.csv");
        const ChildOutcome child = run_in_child([&]() -> std::string {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            without_core_files();
            signal(signal_number, SIG_DFL);
            const int watcher = start_watching();
            watch_path(watcher, sheet);
            const auto send_at_the_first_write = [watcher, signal_number] {
                pollfd ready{watcher, POLLIN, 0};
                for (;;) {
                    poll(&ready, 1, -1);
                    const std::vector<WatchEvent> events = take_watch_events(watcher);
                    if (std::any_of(events.begin(), events.end(), [](const WatchEvent& event) {
                            return (event.mask & IN_MODIFY) != 0;
                        })) {
                        kill(getpid(), signal_number);
                        return;
                    }
                }
            };
            std::thread sender;
            const sigset_t unblocked = block_trapped_signals();
            if (started_blocked) {
                sender = std::thread(send_at_the_first_write);
            }
            restore_signal_mask(unblocked);
            if (!started_blocked) {
                sender = std::thread(send_at_the_first_write);
            }
            replace_file(sheet, [](OpenFile file) {
                write_all(file, LARGE_CONTENT.data(), LARGE_CONTENT.size(), "the new file");
            });
            sender.join();
            return "survived";
        });
        EXPECT_EQ(child.signal, signal_number) << describe(child);
        EXPECT_TRUE(read_file(sheet) == LARGE_CONTENT) << "the sheet is not the new content, whole";
        EXPECT_EQ(status_of(sheet).st_ino, status_of(base + "/cues/other.csv").st_ino);
        EXPECT_EQ(folder_entries(base + "/cues"),
                  (std::vector<std::string>{"other.csv", "sheet.csv"}));
    }
}

// A fault that really happens while the new content is written (a bad address, a mapping past
// its file's end, an illegal instruction) and the program's own abort end the process by that
// signal, with the temporary file taken away and the old sheet as it was.
TEST(ReplaceFileSignals, FaultInTheMiddleTakesTheTemporaryFileAway) {
    struct FaultCase {
        const char* name;
        int signal_number;
        void (*cause)();
    };
    const FaultCase cases[] = {
        {"bad_address", SIGSEGV,
         [] {
             void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             *static_cast<volatile char*>(page) = 1;
         }},
        {"mapped_past_the_end", SIGBUS,
         [] {
             FILE* empty = tmpfile();
             void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(empty), 0);
             static_cast<void>(*static_cast<volatile char*>(page));
         }},
#if defined(__x86_64__) || defined(__i386__)
        {"illegal_instruction", SIGILL, [] { __builtin_trap(); }},
#endif
        {"abort", SIGABRT, [] { std::abort(); }},
    };
    for (const FaultCase& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string base = base_with_cues();
        put(base + "/" + WRITTEN, OLD_CONTENT);
        const ChildOutcome child = run_in_child([&]() -> std::string {
            without_core_files();
            default_signal_actions();
            replace_file(base + "/" + WRITTEN,
                         [&](OpenFile file) { write_new_content(file, test.cause); });
            return "survived";
        });
        EXPECT_EQ(child.signal, test.signal_number) << describe(child);
        EXPECT_EQ(contents(base),
                  (std::map<std::string, std::string>{{"cues", "<folder>"}, {WRITTEN, "<old>"}}));
    }
}

// While the signals are held, a fault that really happens on the holding thread, or its own
// abort, cannot wait (the thread cannot go on): the armed file goes and the process ends by it
// at once. The same signals sent by another process wait for the hold's end, as every other.
TEST(ReplaceFileSignals, FaultWhileHeldEndsAtOnceAndASentOneWaits) {
    struct HeldCase {
        const char* name;
        int signal_number;
        bool sent;  // by another process, else caused by this one
    };
    const HeldCase cases[] = {
        {"bad_address", SIGSEGV, false},
        {"abort", SIGABRT, false},
        {"segv_sent", SIGSEGV, true},
        {"abrt_sent", SIGABRT, true},
    };
    for (const HeldCase& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string folder = make_temp_folder();
        constexpr std::uint64_t NUMBER = 0x0123456789abcdef;
        char name[TEMPORARY_NAME_SIZE];
        format_temporary_name(NUMBER, name);
        put(folder + "/" + name, OLD_CONTENT);
        int notes[2];
        ASSERT_EQ(pipe2(notes, O_CLOEXEC), 0);
        const ChildOutcome child = run_in_child([&]() -> std::string {
            without_core_files();
            default_signal_actions();
            const int held_folder = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const TrappedSignals trapped;
            {
                const HeldSignals held;
                arm_temporary(held_folder, NUMBER);
                if (!test.sent && test.signal_number == SIGSEGV) {
                    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                    *static_cast<volatile char*>(page) = 1;
                } else if (!test.sent) {
                    std::abort();
                } else {
                    const pid_t sender = fork();
                    if (sender == 0) {
                        kill(getppid(), test.signal_number);
                        _exit(0);
                    }
                    int status = 0;
                    waitpid(sender, &status, 0);
                }
                if (write(notes[1], "held on", 7) != 7) {
                    _exit(5);
                }
            }
            return "survived";
        });
        close(notes[1]);
        char seen[16] = {};
        const ssize_t got = read(notes[0], seen, sizeof seen - 1);
        close(notes[0]);
        EXPECT_FALSE(child.timed_out) << "the fault waited for the hold's end, and came again";
        EXPECT_EQ(child.signal, test.signal_number) << describe(child);
        EXPECT_EQ(got > 0 ? std::string(seen) : std::string(), test.sent ? "held on" : "");
        EXPECT_EQ(folder_entries(folder), std::vector<std::string>{});
    }
}

// --- A disk that another user fills -------------------------------------------------------------

// A sheet with a second name in the user's private folder, rewritten in place, on a small file
// system of its own that another user (or, without root, another process) fills up at the
// moment the temporary file is whole: a sheet that grows fails before an old byte is
// overwritten, with the old sheet whole under both names; one that does not grow needs no new
// space and is rewritten all the same. The temporary file is gone either way.
TEST(ReplaceFileDiskFull, FilledOnceTheTemporaryFileIsWholeLeavesTheOldSheetWhole) {
    struct FilledCase {
        const char* name;
        const std::string* old_content;
        const char* message;  // {sheet} stands for its path
        const char* left;     // what both names show
    };
    const FilledCase cases[] = {
        {"growing", &OLD_CONTENT, "cannot write {sheet}: No space left on device", "<old>"},
        {"shrinking", &LONG_OLD_CONTENT, "returned", "<new>"},
    };
    for (const FilledCase& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string base = make_temp_folder();
        int go[2];
        int full[2];
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(full, O_CLOEXEC), 0);
        const ChildOutcome child = run_in_child([&]() -> std::string {
            const bool as_root = geteuid() == 0;
            if (!enter_own_mount_namespace() ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", base.c_str(), "tmpfs", 0, "size=6m,mode=1777") != 0) {
                return std::string("skip: no small file system of its own: ") +
                       std::strerror(errno);
            }
            const std::string folder = base + "/private";
            const std::string sheet = folder + "/sheet.csv";
            if (mkdir(folder.c_str(), 0700) != 0) {
                return "cannot make the private folder";
            }
            put(sheet, *test.old_content);
            fs::create_hard_link(sheet, folder + "/other.csv");
            // The other user waits for the word, then fills the file system and says so. It
            // reaches it through a descriptor: the folders above are not theirs to enter.
            const int top = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const pid_t filler = fork();
            if (filler == 0) {
                char word = 0;
                if ((as_root && (setgroups(0, nullptr) != 0 ||
                                 setresgid(OTHER_USER, OTHER_USER, OTHER_USER) != 0 ||
                                 setresuid(OTHER_USER, OTHER_USER, OTHER_USER) != 0)) ||
                    read(go[0], &word, 1) != 1) {
                    _exit(3);
                }
                const int ballast =
                    openat(top, "ballast", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                const std::string block(64 << 10, 'b');
                while (ballast >= 0 && write(ballast, block.data(), block.size()) > 0) {
                }
                const char done = errno == ENOSPC ? 'f' : 'x';
                _exit(write(full[1], &done, 1) == 1 ? 0 : 4);
            }
            std::string message = "returned";
            char filled = 0;
            try {
                replace_file(sheet, [&](OpenFile file) {
                    write_new_content(file);
                    // Whole: the other user fills the disk now, before the rewrite goes on.
                    if (write(go[1], "g", 1) != 1 || read(full[0], &filled, 1) != 1) {
                        filled = 0;
                    }
                });
            } catch (const std::runtime_error& error) {
                message = error.what();
            }
            int status = 0;
            waitpid(filler, &status, 0);
            if (filled != 'f') {
                return "the disk was not filled";
            }
            const std::string content = read_file(sheet);
            const bool one_file =
                status_of(sheet).st_ino == status_of(folder + "/other.csv").st_ino;
            std::string names;
            for (const std::string& name : folder_entries(folder)) {
                names += name + " ";
            }
            return message + "\n" + names + (one_file ? "one file " : "two files ") +
                   (content == NEW_CONTENT ? "<new>"
                    : content == *test.old_content
                        ? "<old>"
                        : std::to_string(content.size()) + " other bytes");
        });
        ASSERT_TRUE(child.finished && child.exit_code == 0) << describe(child);
        if (child.output.rfind("skip: ", 0) == 0) {
            GTEST_SKIP() << child.output.substr(6);
        }
        std::string message = test.message;
        if (const std::size_t at = message.find("{sheet}"); at != std::string::npos) {
            message.replace(at, 7, base + "/private/sheet.csv");
        }
        EXPECT_EQ(child.output,
                  message + "\nother.csv sheet.csv one file " + std::string(test.left));
    }
}

}  // namespace
}  // namespace cuewright
