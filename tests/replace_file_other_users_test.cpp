// Replacing a file among other users of the machine: a folder's default ACL that names one of
// them gives them nothing of the new file before it is whole; their links in a folder others may
// write to, sticky or not, lead nowhere, wherever on the path they stand; and a folder the user may
// write to but not read takes the new file as any other.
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
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "files/posix_file.hpp"
#include "files/replace_file.hpp"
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
const std::string NEW_SHEET = "new sheet\n";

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

// A second ordinary user, the one who replaces a sheet where root's power to read anything
// would hide what the mode refuses.
constexpr uid_t SECOND_USER = 12346;

// Why the cases with a folder's default ACL cannot run here; empty when they can.
std::string why_default_acl_cases_cannot_run() {
    if (geteuid() != 0) {
        return "needs root, to act as a second user (uid " + std::to_string(OTHER_USER) + ")";
    }
    if (std::system("command -v setfacl >/dev/null 2>&1") != 0) {
        return "setfacl is not installed (Debian: acl)";
    }
    return "";
}

// A fresh folder of user's, 0755 whatever the umask (the other user enters it), whose default
// ACL gives the other user read and write; empty when its file system takes no ACL.
std::string folder_naming_other_user(uid_t user) {
    const std::string folder = folder_for_everyone() + "/mine";
    if (mkdir(folder.c_str(), 0755) != 0 || chmod(folder.c_str(), 0755) != 0 ||
        chown(folder.c_str(), user, user) != 0) {
        throw std::runtime_error("cannot make " + folder + ": " + std::strerror(errno));
    }
    if (std::system(
            ("setfacl -m d:u:" + std::to_string(OTHER_USER) + ":rw '" + folder + "'").c_str()) !=
        0) {
        return "";
    }
    return folder;
}

struct DefaultAclCase {
    const char* name;
    uid_t user;         // who replaces the sheet, and owns it and its folder
    mode_t sheet_mode;  // of the old sheet, and so of the new one
};

// The user's own sheet, without an ACL, in a folder whose default ACL gives the other user read
// and write: the temporary file takes that ACL when it is made, and the other user, opening it
// again and again from the moment it appears, never gets a descriptor (one would read the whole
// new sheet later). Afterwards the sheet has the old one's mode, without an ACL. A sheet the
// user may not read (0260) gives its attributes all the same: none, so none of the folder's.
TEST(ReplaceFileDefaultAcl, OtherUserNamedInTheFoldersDefaultAclOpensNothing) {
    if (const std::string reason = why_default_acl_cases_cannot_run(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const DefaultAclCase cases[] = {
        {"roots_sheet_0640", 0, 0640},
        {"users_sheet_0640", SECOND_USER, 0640},
        {"users_sheet_0260_that_the_user_may_not_read", SECOND_USER, 0260},
    };
    for (const DefaultAclCase& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string folder = folder_naming_other_user(test.user);
        if (folder.empty()) {
            GTEST_SKIP() << "the file system of " << fs::temp_directory_path() << " takes no ACL";
        }
        const std::string sheet = folder + "/sheet.csv";
        write_text(sheet, OLD_SHEET);  // takes the default ACL, which is taken away again
        ASSERT_EQ(removexattr(sheet.c_str(), "system.posix_acl_access"), 0) << std::strerror(errno);
        ASSERT_EQ(chown(sheet.c_str(), test.user, test.user), 0);
        ASSERT_EQ(chmod(sheet.c_str(), test.sheet_mode), 0);

        constexpr int ROUNDS = 5;
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t watcher = fork();
        ASSERT_GE(watcher, 0);
        if (watcher == 0) {
            watch_and_open(folder, ROUNDS, ready[1]);
        }
        // Closed here, so that a watcher that ends without its byte ends the read too.
        close(ready[1]);
        char byte = 0;
        const ssize_t got = read(ready[0], &byte, 1);
        close(ready[0]);
        if (got != 1) {
            int status = 0;
            waitpid(watcher, &status, 0);
            FAIL() << "the other user could not start watching (status " << status << ")";
        }
        const ChildOutcome child = run_in_child([&]() -> std::string {
            if (test.user != 0 &&
                (setgroups(0, nullptr) != 0 || setresgid(test.user, test.user, test.user) != 0 ||
                 setresuid(test.user, test.user, test.user) != 0)) {
                return "cannot become the user";
            }
            for (int round = 0; round < ROUNDS; ++round) {
                replace_file(sheet, [](OpenFile file) {
                    write_all(file, LARGE_SHEET.data(), LARGE_SHEET.size(), "the new sheet");
                });
            }
            return "replaced";
        });
        EXPECT_TRUE(child.finished && child.output == "replaced") << describe(child);
        int status = 0;
        ASSERT_EQ(waitpid(watcher, &status, 0), watcher);
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: it opened a temporary file; 2: it saw none; 3: "
                                             "it could not start";

        struct stat now {};
        ASSERT_EQ(stat(sheet.c_str(), &now), 0);
        EXPECT_EQ(now.st_mode & 07777, test.sheet_mode);
        EXPECT_EQ(now.st_uid, test.user);
        EXPECT_LT(getxattr(sheet.c_str(), "system.posix_acl_access", nullptr, 0), 0)
            << "the new sheet has an ACL";
        EXPECT_TRUE(read_file(sheet) == LARGE_SHEET) << "the sheet is not the new content, whole";
        EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"sheet.csv"});
    }
}

// The other user, at hand in a child process for the questions of a case: what they can open.
struct OtherUser {
    pid_t process;
    int questions;  // written to: one byte a question
    int answers;    // read from: one line an answer
};

constexpr char TEMPORARY_FILES = 't';  // every temporary file in the folder
constexpr char THE_SHEET = 's';

// Starts the other user, who answers each question by trying to open for reading each file it
// names (in folder) and telling, for each, "opened" or why not, joined by ", " ("none" when
// there is none), until the questions end.
OtherUser start_other_user(const std::string& folder, const std::string& sheet) {
    int questions[2];
    int answers[2];
    if (pipe(questions) != 0 || pipe(answers) != 0) {
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    const pid_t process = fork();
    if (process < 0) {
        throw std::runtime_error(std::string("cannot fork: ") + std::strerror(errno));
    }
    if (process == 0) {
        close(questions[1]);
        close(answers[0]);
        const bool became = become_other_user();
        for (char question = 0; read(questions[0], &question, 1) == 1;) {
            std::vector<std::string> paths;
            if (question == THE_SHEET) {
                paths.push_back(sheet);
            }
            std::error_code unlisted;  // none listed: "none"
            for (const auto& entry : fs::directory_iterator(folder, unlisted)) {
                const std::string name = entry.path().filename().string();
                if (question == TEMPORARY_FILES && name.rfind(".cuewright-", 0) == 0 &&
                    name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
                    paths.push_back(entry.path().string());
                }
            }
            std::string answer;
            for (const std::string& path : paths) {
                const UniqueDescriptor opened(open(path.c_str(), O_RDONLY | O_CLOEXEC));
                answer += (answer.empty() ? "" : ", ") +
                          std::string(opened.descriptor >= 0 ? "opened" : std::strerror(errno));
            }
            answer = (became ? (paths.empty() ? "none" : answer) : "not the other user") + "\n";
            if (write_fully(answers[1], answer.data(), answer.size()) != 0) {
                _exit(1);
            }
        }
        _exit(0);
    }
    close(questions[0]);
    close(answers[1]);
    return {process, questions[1], answers[0]};
}

std::string ask(const OtherUser& other, char question) {
    if (write(other.questions, &question, 1) != 1) {
        return std::string("cannot ask: ") + std::strerror(errno);
    }
    std::string answer;
    for (char byte = 0; read(other.answers, &byte, 1) == 1 && byte != '\n';) {
        answer += byte;
    }
    return answer;
}

void stop_other_user(const OtherUser& other) {
    close(other.questions);
    close(other.answers);
    waitpid(other.process, nullptr, 0);
}

struct PrivateUntilWholeCase {
    const char* name;
    uid_t user;       // who replaces the sheet, and owns it and its folder
    const char* acl;  // of the user's own old sheet (setfacl --set); nullptr: no old sheet
    mode_t new_mode;
    const char* sheet_answer;  // whether the other user may open the new sheet
};

// In a folder whose default ACL gives the other user read and write, the temporary file is
// theirs to open neither when it is a new sheet (which gets what the default ACL gives) nor
// when it replaces the user's own sheet whose ACL names them: asked halfway through the
// content, they are refused every temporary file. Once replaced, the sheet grants them what the
// default ACL, or the old sheet, did.
TEST(ReplaceFileDefaultAcl, TemporaryFileIsPrivateUntilItsLastByte) {
    if (const std::string reason = why_default_acl_cases_cannot_run(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const std::string other = std::to_string(OTHER_USER);
    const std::string named_rw = "u::rw,u:" + other + ":rw,g::---,o::---,m::";
    const PrivateUntilWholeCase cases[] = {
        {"roots_new_sheet", 0, nullptr, 0664, "opened"},
        {"users_new_sheet", SECOND_USER, nullptr, 0664, "opened"},
        {"users_sheet_0660_naming_the_other_user", SECOND_USER, "rw", 0660, "opened"},
        {"roots_sheet_0660_naming_the_other_user", 0, "rw", 0660, "opened"},
        {"users_sheet_0600_naming_the_other_user_masked", SECOND_USER, "---", 0600,
         "Permission denied"},
    };
    for (const PrivateUntilWholeCase& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string folder = folder_naming_other_user(test.user);
        if (folder.empty()) {
            GTEST_SKIP() << "the file system of " << fs::temp_directory_path() << " takes no ACL";
        }
        const std::string sheet = folder + "/sheet.csv";
        if (test.acl != nullptr) {
            write_text(sheet, OLD_SHEET);
            ASSERT_EQ(chown(sheet.c_str(), test.user, test.user), 0);
            ASSERT_EQ(
                std::system(("setfacl --set " + named_rw + test.acl + " '" + sheet + "'").c_str()),
                0);
            struct stat old {};
            ASSERT_EQ(stat(sheet.c_str(), &old), 0);
            ASSERT_EQ(old.st_mode & 07777, test.new_mode);
        }
        const OtherUser other_user = start_other_user(folder, sheet);
        const ChildOutcome child = run_in_child([&]() -> std::string {
            if (test.user != 0 &&
                (setgroups(0, nullptr) != 0 || setresgid(test.user, test.user, test.user) != 0 ||
                 setresuid(test.user, test.user, test.user) != 0)) {
                return "cannot become the user";
            }
            std::string answer;
            replace_file(sheet, [&](OpenFile file) {
                write_all(file, NEW_SHEET.data(), NEW_SHEET.size() / 2, "the new sheet");
                answer = ask(other_user, TEMPORARY_FILES);
                write_all(file, NEW_SHEET.data() + NEW_SHEET.size() / 2,
                          NEW_SHEET.size() - NEW_SHEET.size() / 2, "the new sheet");
            });
            return answer;
        });
        EXPECT_TRUE(child.finished) << describe(child);
        EXPECT_EQ(child.output, "Permission denied")
            << "the other user, at each temporary file halfway through the content";
        EXPECT_EQ(ask(other_user, THE_SHEET), test.sheet_answer) << "the new sheet";
        stop_other_user(other_user);

        struct stat now {};
        ASSERT_EQ(stat(sheet.c_str(), &now), 0);
        EXPECT_EQ(now.st_mode & 07777, test.new_mode);
        EXPECT_EQ(now.st_uid, test.user);
        EXPECT_GT(getxattr(sheet.c_str(), "system.posix_acl_access", nullptr, 0), 0)
            << "the new sheet has no ACL";
        EXPECT_EQ(read_file(sheet), NEW_SHEET);
        EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"sheet.csv"});
    }
}

// --- The group -----------------------------------------------------------------------------

constexpr gid_t SECRET_GROUP = 23456;
constexpr gid_t PROJECT_GROUP = 34567;

struct GroupCase {
    const char* name;
    std::vector<gid_t> groups;  // the user's, besides their own
    mode_t umask;
    mode_t old_mode;
    gid_t new_group;  // of the new sheet
    mode_t new_mode;
};

// The user's own sheet, of group secret, in a set-group-ID folder of group proj. Where the user
// may give the new sheet the group secret, it has the old mode; where not (they are not in
// secret), it stays in proj, whose members were others to the old sheet, or in secret too: they
// get no bits beyond those both had of it, nor beyond those the umask leaves a fresh file.
TEST(ReplaceFileGroup, GroupNotKeptGetsNoBitsBeyondAFreshFiles) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to act as an ordinary user (uid " << SECOND_USER
                     << ") of some groups";
    }
    const std::vector<GroupCase> cases = {
        {"in_the_old_group", {PROJECT_GROUP, SECRET_GROUP}, 022, 0640, SECRET_GROUP, 0640},
        {"not_in_the_old_group_umask_077", {PROJECT_GROUP}, 077, 0640, PROJECT_GROUP, 0600},
        {"not_in_the_old_group_umask_022", {PROJECT_GROUP}, 022, 0640, PROJECT_GROUP, 0600},
        {"not_in_the_old_group_umask_027", {PROJECT_GROUP}, 027, 0640, PROJECT_GROUP, 0600},
        {"not_in_the_old_group_umask_002", {PROJECT_GROUP}, 002, 0640, PROJECT_GROUP, 0600},
        // What others could read, proj may, as far as the umask and the old group's bits let it.
        {"readable_by_others_umask_022", {PROJECT_GROUP}, 022, 0664, PROJECT_GROUP, 0644},
        {"others_more_than_the_group_umask_002", {PROJECT_GROUP}, 002, 0646, PROJECT_GROUP, 0646},
        {"everyone_umask_002", {PROJECT_GROUP}, 002, 0666, PROJECT_GROUP, 0666},
        {"others_but_not_the_group_umask_022", {PROJECT_GROUP}, 022, 0604, PROJECT_GROUP, 0604},
    };
    for (const GroupCase& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string folder = folder_for_everyone() + "/project";
        ASSERT_EQ(mkdir(folder.c_str(), 0775), 0);
        ASSERT_EQ(chown(folder.c_str(), SECOND_USER, PROJECT_GROUP), 0);
        ASSERT_EQ(chmod(folder.c_str(), 02775), 0);
        const std::string sheet = folder + "/sheet.csv";
        write_text(sheet, OLD_SHEET);
        ASSERT_EQ(chown(sheet.c_str(), SECOND_USER, SECRET_GROUP), 0);
        ASSERT_EQ(chmod(sheet.c_str(), test.old_mode), 0);

        const ChildOutcome child = run_in_child([&]() -> std::string {
            if (setgroups(test.groups.size(), test.groups.data()) != 0 ||
                setresgid(SECOND_USER, SECOND_USER, SECOND_USER) != 0 ||
                setresuid(SECOND_USER, SECOND_USER, SECOND_USER) != 0) {
                return "cannot become the user";
            }
            umask(test.umask);
            replace_file(sheet, [](OpenFile file) {
                write_all(file, NEW_SHEET.data(), NEW_SHEET.size(), "the new sheet");
            });
            return "replaced";
        });
        EXPECT_TRUE(child.finished && child.output == "replaced") << describe(child);
        struct stat now {};
        ASSERT_EQ(stat(sheet.c_str(), &now), 0);
        EXPECT_EQ(now.st_uid, SECOND_USER);
        EXPECT_EQ(now.st_gid, test.new_group);
        EXPECT_EQ(now.st_mode & 07777, test.new_mode);
        EXPECT_EQ(read_file(sheet), NEW_SHEET);
    }
}

// --- Links on the way -------------------------------------------------------------------------

const std::string VICTIM_NOTES = "the victim's own notes\n";

// Runs command in a shell as the other user, with no groups of root's.
void as_other_user(const std::string& command) {
    const std::string line = "setpriv --reuid=" + std::to_string(OTHER_USER) +
                             " --regid=" + std::to_string(OTHER_USER) + " --clear-groups -- " +
                             command;
    if (std::system(line.c_str()) != 0) {
        throw std::runtime_error("failed: " + line);
    }
}

constexpr const char* ANOTHER_USERS =
    "another user's symbolic link in a folder others may write to";
constexpr const char* WITH_OTHER_NAMES =
    "a symbolic link with other names in a folder others may write to";
constexpr const char* PUT_IN_PLACE =
    "another user's symbolic link in a folder another user could have put in place";

// A second name, at to, for the symbolic link at from (a link of root's): made by the other
// user where fs.protected_hardlinks lets them (0), else by root, which leaves the same files as
// the other user would have on a machine that let them.
void plant_hard_link(const std::string& from, const std::string& to) {
    try {
        as_other_user("ln -P " + from + " " + to);
    } catch (const std::runtime_error&) {
        if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
            throw std::runtime_error("cannot link " + to + ": " + std::strerror(errno));
        }
    }
}

struct LinkCase {
    const char* name;
    // Lays out links under base, which holds sticky/ (01777, root's), group/ (02775, root's,
    // of the other user's group: a project folder without the sticky bit), victim/ (0700,
    // root's, with notes.txt) and cues/ (0755), and returns the path to replace.
    std::function<std::string(const std::string& base)> lay_out;
    // The part of the path refused, under base, and why; nullptr: replaced, and the new sheet is
    // at the path afterwards.
    const char* refused_part;
    const char* reason;
    std::map<std::string, std::string> written;  // entries snapshot(base) gains or changes
};

// In a folder others may write to, sticky or not, another user's link is not followed wherever
// it stands on the path: at the sheet's name, as the output folder, or as a folder part of where
// the sheet's own link leads; nor is one in a folder of theirs put in place of the user's in a
// group folder; the run stops and nothing is written. This holds whatever the machine's
// fs.protected_symlinks says, as the program lets the kernel follow no link: the kernel
// protects no folder that is not sticky, and with 0 (its own default) none at all. The user's
// own links are followed there, the folder owner's too, and anyone's elsewhere.
TEST(ReplaceFileLinksOnTheWay, AnotherUsersLinkInAFolderOthersMayWriteToIsNotFollowedAnywhere) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to make links of a second user (uid " << OTHER_USER << ")";
    }
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "setpriv is not installed (Debian: util-linux)";
    }
    const std::vector<LinkCase> cases = {
        {"another_users_link_as_the_output_folder",
         [](const std::string& base) {
             as_other_user("ln -s ../victim " + base + "/sticky/out");
             return base + "/sticky/out/song_timecode.csv";
         },
         "sticky/out",
         ANOTHER_USERS,
         {{"sticky/out", "<symlink to ../victim>"}}},
        {"another_users_link_in_a_folder_part_of_the_sheets_own_link",
         [](const std::string& base) {
             as_other_user("ln -s ../victim " + base + "/sticky/dl");
             fs::create_symlink(base + "/sticky/dl/target.csv", base + "/cues/song_timecode.csv");
             return base + "/cues/song_timecode.csv";
         },
         "sticky/dl",
         ANOTHER_USERS,
         {{"sticky/dl", "<symlink to ../victim>"},
          {"cues/song_timecode.csv", "<symlink to {base}/sticky/dl/target.csv>"}}},
        {"another_users_link_as_a_folder_part_two_links_deep",
         [](const std::string& base) {
             as_other_user("ln -s ../victim " + base + "/sticky/dl");
             fs::create_symlink("sticky/dl", base + "/mine");
             return base + "/mine/song_timecode.csv";
         },
         "sticky/dl",
         ANOTHER_USERS,
         {{"sticky/dl", "<symlink to ../victim>"}, {"mine", "<symlink to sticky/dl>"}}},
        // Root's own link, given a second name by the other user: its owner says nothing of
        // who put it there.
        {"hard_link_to_roots_link_at_the_sheets_name",
         [](const std::string& base) {
             fs::create_symlink("../victim/notes.txt", base + "/cues/roots_link");
             plant_hard_link(base + "/cues/roots_link", base + "/sticky/song_timecode.csv");
             return base + "/sticky/song_timecode.csv";
         },
         "sticky/song_timecode.csv",
         WITH_OTHER_NAMES,
         {{"cues/roots_link", "<symlink to ../victim/notes.txt>"},
          {"sticky/song_timecode.csv", "<symlink to ../victim/notes.txt>"}}},
        {"hard_link_to_roots_link_as_the_output_folder",
         [](const std::string& base) {
             fs::create_symlink("../victim", base + "/cues/roots_link");
             plant_hard_link(base + "/cues/roots_link", base + "/sticky/out");
             return base + "/sticky/out/song_timecode.csv";
         },
         "sticky/out",
         WITH_OTHER_NAMES,
         {{"cues/roots_link", "<symlink to ../victim>"}, {"sticky/out", "<symlink to ../victim>"}}},
        {"own_link_as_the_output_folder",
         [](const std::string& base) {
             fs::create_symlink("../victim", base + "/sticky/out");
             return base + "/sticky/out/song_timecode.csv";
         },
         nullptr,
         nullptr,
         {{"sticky/out", "<symlink to ../victim>"}, {"victim/song_timecode.csv", NEW_SHEET}}},
        // A group folder without the sticky bit, as shared project folders often are: the
        // other user, a member, plants a link at the sheet's name.
        {"another_users_link_at_the_sheets_name_in_a_group_folder",
         [](const std::string& base) {
             as_other_user("ln -s ../victim/notes.txt " + base + "/group/song_timecode.csv");
             return base + "/group/song_timecode.csv";
         },
         "group/song_timecode.csv",
         ANOTHER_USERS,
         {{"group/song_timecode.csv", "<symlink to ../victim/notes.txt>"}}},
        {"another_users_link_as_the_output_folder_in_a_group_folder",
         [](const std::string& base) {
             as_other_user("ln -s ../victim " + base + "/group/out");
             return base + "/group/out/song_timecode.csv";
         },
         "group/out",
         ANOTHER_USERS,
         {{"group/out", "<symlink to ../victim>"}}},
        // The user's output folder group/out, renamed away by the member, who puts a folder of
        // their own at its name with their link at the sheet's.
        {"another_users_link_in_their_folder_put_in_place_of_the_users",
         [](const std::string& base) {
             fs::create_directory(base + "/group/out");
             as_other_user("mv " + base + "/group/out " + base + "/group/old");
             as_other_user("mkdir " + base + "/group/out");
             as_other_user("ln -s ../../victim/notes.txt " + base + "/group/out/song_timecode.csv");
             return base + "/group/out/song_timecode.csv";
         },
         "group/out/song_timecode.csv",
         PUT_IN_PLACE,
         {{"group/old", "<folder>"},
          {"group/out", "<folder>"},
          {"group/out/song_timecode.csv", "<symlink to ../../victim/notes.txt>"}}},
        {"own_link_at_the_sheets_name_in_a_group_folder",
         [](const std::string& base) {
             fs::create_symlink("../victim/notes.txt", base + "/group/song_timecode.csv");
             return base + "/group/song_timecode.csv";
         },
         nullptr,
         nullptr,
         {{"group/song_timecode.csv", "<symlink to ../victim/notes.txt>"},
          {"victim/notes.txt", NEW_SHEET}}},
        {"another_users_link_outside_a_sticky_folder",
         [](const std::string& base) {
             if (chown((base + "/cues").c_str(), OTHER_USER, OTHER_USER) != 0) {
                 throw std::runtime_error("cannot chown cues/");
             }
             as_other_user("ln -s ../victim " + base + "/cues/out");
             return base + "/cues/out/song_timecode.csv";
         },
         nullptr,
         nullptr,
         {{"cues/out", "<symlink to ../victim>"}, {"victim/song_timecode.csv", NEW_SHEET}}},
    };
    for (const auto& [test, settings] : each_case_at_each_link_setting(cases)) {
        SCOPED_TRACE(test.name + std::string(", ") + describe(settings));
        const KernelLinkSettings set(settings);
        const std::string base = make_temp_folder();
        for (const std::string& folder : {fs::path(base).parent_path().string(), base}) {
            chmod(folder.c_str(), 0711);
        }
        for (const auto& [folder, mode] : std::map<std::string, mode_t>{
                 {"sticky", 01777}, {"group", 02775}, {"victim", 0700}, {"cues", 0755}}) {
            fs::create_directory(base + "/" + folder);
            chmod((base + "/" + folder).c_str(), mode);
        }
        ASSERT_EQ(chown((base + "/group").c_str(), 0, OTHER_USER), 0);
        write_text(base + "/victim/notes.txt", VICTIM_NOTES);
        const std::string path = test.lay_out(base);
        std::map<std::string, std::string> expected = snapshot(base);
        for (auto [name, content] : test.written) {
            if (const std::size_t at = content.find("{base}"); at != std::string::npos) {
                content.replace(at, 6, base);
            }
            expected[name] = content;
        }

        std::string message;
        try {
            replace_file(path, [](OpenFile file) {
                write_all(file, NEW_SHEET.data(), NEW_SHEET.size(), "the new sheet");
            });
        } catch (const std::runtime_error& error) {
            message = error.what();
        }
        if (test.refused_part != nullptr) {
            const std::string refusal =
                ": not following " + base + "/" + test.refused_part + ", " + test.reason;
            EXPECT_EQ(message.rfind("cannot write " + path, 0), 0u) << message;
            EXPECT_TRUE(message.size() > refusal.size() &&
                        message.compare(message.size() - refusal.size(), refusal.size(), refusal) ==
                            0)
                << message;
        } else {
            EXPECT_EQ(message, "");
            EXPECT_EQ(read_file(path), NEW_SHEET);
        }
        EXPECT_EQ(snapshot(base), expected);
    }
}

// --- ".." on the way ---------------------------------------------------------------------------

// The output folder S/a/../b, meaning the user's own S/b in a sticky folder S, while the other
// user moves their S/a back and forth to T/a, a folder of theirs that is not sticky, where T/b
// is their link to the victim's folder. ".." goes back to S as the path reads, not to wherever
// S/a is by then: each run writes S/b's sheet or fails (S/a missing, or moved while the path
// was walked), and none reaches the victim's folder.
TEST(ReplaceFileDotDot, FolderMovedByAnotherUserLeadsNowhereElse) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to act as a second user (uid " << OTHER_USER << ")";
    }
    constexpr int RUNS = 400;
    const std::string base = folder_for_everyone();
    const std::string sticky = base + "/S";
    const std::string theirs = base + "/T";
    const std::string victim = base + "/victim";
    ASSERT_EQ(mkdir(sticky.c_str(), 0755), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(mkdir((sticky + "/b").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((sticky + "/a").c_str(), 0755), 0);
    ASSERT_EQ(chown((sticky + "/a").c_str(), OTHER_USER, OTHER_USER), 0);
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(chown(theirs.c_str(), OTHER_USER, OTHER_USER), 0);
    ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
    ASSERT_EQ(symlink(victim.c_str(), (theirs + "/b").c_str()), 0);
    ASSERT_EQ(lchown((theirs + "/b").c_str(), OTHER_USER, OTHER_USER), 0);

    const pid_t mover = fork();
    ASSERT_GE(mover, 0);
    if (mover == 0) {
        if (!become_other_user()) {
            _exit(3);
        }
        const std::string here = sticky + "/a";
        const std::string there = theirs + "/a";
        for (;;) {
            rename(here.c_str(), there.c_str());
            rename(there.c_str(), here.c_str());
        }
    }
    int written = 0;
    for (int run = 0; run < RUNS; ++run) {
        try {
            replace_file(sticky + "/a/../b/song_timecode.csv", [](OpenFile file) {
                write_all(file, NEW_SHEET.data(), NEW_SHEET.size(), "the new sheet");
            });
            ++written;
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            EXPECT_TRUE(message.find("No such file or directory") != std::string::npos ||
                        message.find(sticky + "/a was moved while the path was walked") !=
                            std::string::npos)
                << message;
        }
    }
    kill(mover, SIGKILL);
    waitpid(mover, nullptr, 0);
    EXPECT_EQ(folder_entries(victim), std::vector<std::string>{});
    EXPECT_GT(written, 0);
    EXPECT_EQ(read_file(sticky + "/b/song_timecode.csv"), NEW_SHEET);
}

// --- A folder that cannot be read ---------------------------------------------------------------

// A folder of mode 0300 (write and search, no read), the sheet in it old or new: an ordinary
// user's run replaces the sheet and succeeds, though the folder cannot be opened to be flushed
// (as on a file system that cannot flush a folder). Root, whom the mode does not stop, runs the
// replace as the other user, who owns the folder.
TEST(ReplaceFileUnreadableFolder, SheetIsReplacedAndTheRunSucceeds) {
    for (const bool old_sheet : {true, false}) {
        SCOPED_TRACE(old_sheet ? "an old sheet" : "a new sheet");
        const std::string base = make_temp_folder();
        chmod(fs::path(base).parent_path().c_str(), 0711);
        chmod(base.c_str(), 0711);
        const std::string folder = base + "/write-only";
        const std::string sheet = folder + "/sheet.csv";
        fs::create_directory(folder);
        if (old_sheet) {
            write_text(sheet, OLD_SHEET);
        }
        if (geteuid() == 0) {
            ASSERT_EQ(chown(folder.c_str(), OTHER_USER, OTHER_USER), 0);
            ASSERT_TRUE(!old_sheet || chown(sheet.c_str(), OTHER_USER, OTHER_USER) == 0);
        }
        ASSERT_EQ(chmod(folder.c_str(), 0300), 0);
        const ChildOutcome child = run_in_child([&]() -> std::string {
            if (geteuid() == 0 && !become_other_user()) {
                return "cannot become the other user";
            }
            if (open(folder.c_str(), O_RDONLY | O_DIRECTORY) >= 0) {
                return "the folder opens for reading: the mode is not 0300 to this user";
            }
            try {
                replace_file(sheet, [](OpenFile file) {
                    write_all(file, NEW_SHEET.data(), NEW_SHEET.size(), "the new sheet");
                });
            } catch (const std::runtime_error& error) {
                return error.what();
            }
            return "replaced";
        });
        ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
        EXPECT_TRUE(child.finished) << describe(child);
        EXPECT_EQ(child.output, "replaced");
        EXPECT_EQ(read_file(sheet), NEW_SHEET);
        EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"sheet.csv"});
    }
}

}  // namespace
}  // namespace cuewright
