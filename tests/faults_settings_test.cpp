// A hostile settings file, or a home folder that is not one: whatever stands at the settings
// path, loading gives none (or the folder, where it is still readable) without blocking,
// saving does nothing it should not, and the run goes on and ends as it would otherwise, with
// no message about the settings file. And where the settings file lives for what HOME holds.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/run_sequence.hpp"
#include "settings/settings.hpp"
#include "tests/midi_fixtures.hpp"
#include "tests/test_support.hpp"

namespace cuewright {
namespace {

using namespace fixtures;
namespace fs = std::filesystem;

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& param_info) {
    return param_info.param.name;
}

void make_fifo(const std::string& path) {
    if (mkfifo(path.c_str(), 0644) != 0) {
        throw std::runtime_error("cannot make a FIFO at " + path);
    }
}

void leave_nothing(const std::string&) {}

std::string loaded(const std::optional<std::string>& folder) {
    return folder ? "folder " + *folder : "none";
}

// What call writes to standard output and standard error.
std::string printed_by(const std::function<void()>& call) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    call();
    const std::string printed = testing::internal::GetCapturedStdout();
    return printed + testing::internal::GetCapturedStderr();
}

// A settings file holding text, in the written form around it.
std::string holding(const std::string& raw_value) {
    return "{\"last_output_folder\": \"" + raw_value + "\"}";
}

// --- Loading from whatever stands at the settings path -----------------------------------

struct HostileSettings {
    const char* name;
    std::function<void(const std::string& path)> make;    // puts it at the settings path
    const char* expected;                                 // what loading gives
    const char* path_in_home = ".cuewright_config.json";  // where in the home it stands
};

void PrintTo(const HostileSettings& param, std::ostream* out) {
    *out << param.name;
}

const std::vector<HostileSettings>& hostile_settings() {
    static const std::vector<HostileSettings> cases = {
        {"nothing", leave_nothing, "none"},
        {"under_a_missing_folder", leave_nothing, "none", "gone/.cuewright_config.json"},
        {"empty_folder", [](const std::string& path) { fs::create_directory(path); }, "none"},
        {"folder",
         [](const std::string& path) {
             fs::create_directory(path);
             write_text(path + "/inside", holding("/x"));
         },
         "none"},
        {"fifo_without_writer", make_fifo, "none"},
        {"fifo_with_the_written_form_waiting",
         [](const std::string& path) {
             make_fifo(path);
             // Held open for reading and writing by this process, so the text waits in it.
             const int fifo = open(path.c_str(), O_RDWR | O_NONBLOCK);
             const std::string text = holding("/from/the/fifo");
             if (fifo < 0 || write(fifo, text.data(), text.size()) < 0) {
                 throw std::runtime_error("cannot fill the FIFO");
             }
         },
         "none"},
        {"endless_device", [](const std::string& path) { fs::create_symlink("/dev/zero", path); },
         "none"},
        {"sparse_100_mb",
         [](const std::string& path) {
             write_text(path, holding("/x"));
             fs::resize_file(path, std::uintmax_t{100} << 20);
         },
         "none"},
        {"deep_nesting",
         [](const std::string& path) { write_text(path, std::string(1000000, '[')); }, "none"},
        {"deep_nesting_after_the_member",
         [](const std::string& path) {
             write_text(path, "{\"last_output_folder\": \"/tmp\", \"x\": " +
                                  std::string(400000, '[') + std::string(400000, ']') + "}");
         },
         "folder /tmp"},
        {"invalid_utf8_in_the_value",
         [](const std::string& path) { write_text(path, holding("/caf\xC3\x28")); }, "none"},
        {"overlong_slash", [](const std::string& path) { write_text(path, holding("\xC0\xAF")); },
         "none"},
        {"utf8_surrogate",
         [](const std::string& path) { write_text(path, holding("/\xED\xA0\x80")); }, "none"},
        {"above_u10ffff",
         [](const std::string& path) { write_text(path, holding("/\xF4\x90\x80\x80")); }, "none"},
        {"cut_in_a_sequence",
         [](const std::string& path) { write_text(path, holding("/\xE2\x9C")); }, "none"},
        {"lone_continuation_byte",
         [](const std::string& path) { write_text(path, holding("/\x80")); }, "none"},
        {"invalid_utf8_in_another_member",
         [](const std::string& path) {
             write_text(path, "{\"x\": \"\xFF\", \"last_output_folder\": \"/x\"}");
         },
         "none"},
        {"escaped_lone_surrogate",
         [](const std::string& path) { write_text(path, holding("/\\ud800")); }, "none"},
        {"escaped_pair_reads_as_utf8",
         [](const std::string& path) { write_text(path, holding("/\\ud83c\\udfb5")); },
         "folder /\xF0\x9F\x8E\xB5"},
    };
    return cases;
}

class HostileSettingsFile : public testing::TestWithParam<HostileSettings> {};

// Loading returns at once with none (or the folder for what is still a readable settings
// file), never blocking on a FIFO or a device and never crashing on deep nesting, and prints
// nothing.
TEST_P(HostileSettingsFile, LoadsAsNoneWithoutBlocking) {
    const HostileSettings& settings = GetParam();
    const std::string folder = make_temp_folder();
    const std::string path = folder + "/" + settings.path_in_home;
    const ChildOutcome child = run_in_child([&] {
        settings.make(path);
        std::string result;
        const std::string printed =
            printed_by([&] { result = loaded(load_last_output_folder(path)); });
        return printed.empty() ? result : result + ", and printed: " + printed;
    });
    ASSERT_TRUE(child.finished && child.exit_code == 0) << describe(child);
    EXPECT_EQ(child.output, settings.expected);
}

// The whole run goes on as if nothing were remembered: status 0, the success line alone, the
// folder chooser at the home folder (or the still readable folder).
TEST_P(HostileSettingsFile, RunGoesOnAndPrintsOnlyTheSuccessLine) {
    const HostileSettings& settings = GetParam();
    const std::string home = make_temp_folder();
    const std::string output_folder = make_temp_folder();
    const std::string path = home + "/" + settings.path_in_home;
    write_file(home + "/song.mid", midi_file(480, {{{0, note_on(60)}}}));

    const GuardedRun run = run_guarded({home + "/song.mid", output_folder, {home, path}},
                                       [&] { settings.make(path); });

    ASSERT_TRUE(run.finished) << run.details;
    EXPECT_EQ(run.outcome.status, 0);
    EXPECT_EQ(run.outcome.line, EXPORTED + output_folder + "/song_timecode.csv");
    // Of the folders these files could name, only /tmp exists.
    const std::string expected_initial =
        std::string(settings.expected) == "folder /tmp" ? "/tmp" : home;
    EXPECT_EQ(run.outcome.dialogs,
              (std::vector<std::string>{"file", "folder " + expected_initial}));
}

INSTANTIATE_TEST_SUITE_P(Faults, HostileSettingsFile, testing::ValuesIn(hostile_settings()),
                         case_name<HostileSettings>);

// --- A remembered folder as long as the file allows ---------------------------------------

// The settings file may hold any string up to its size limit: a remembered path of a million
// characters that does not exist must not hold up the run before the folder chooser.
TEST(HostileRememberedFolder, VeryLongMissingPathDoesNotHoldUpTheRun) {
    const std::string home = make_temp_folder();
    const std::string output_folder = make_temp_folder();
    std::string long_path;
    while (long_path.size() < 1000000) {
        long_path += "/a";
    }
    write_text(home + "/.cuewright_config.json", settings_text(long_path));
    write_file(home + "/song.mid", midi_file(480, {{{0, note_on(60)}}}));

    const GuardedRun run =
        run_guarded({home + "/song.mid", output_folder, {home, home + "/.cuewright_config.json"}});

    ASSERT_TRUE(run.finished) << run.details;
    EXPECT_EQ(run.outcome.status, 0);
    EXPECT_EQ(run.outcome.dialogs, (std::vector<std::string>{"file", "folder " + home}));
}

// --- Saving to whatever stands at the settings path ---------------------------------------

struct SaveTarget {
    const char* name;
    // Lays out the trouble under folder and returns the settings path to save to.
    std::function<std::string(const std::string& folder)> make;
    std::string remembered = "/Users/me/Cues";  // the folder saved
    rlim_t file_size_limit = 0;                 // 0: none
};

void PrintTo(const SaveTarget& param, std::ostream* out) {
    *out << param.name;
}

const std::vector<SaveTarget>& save_targets() {
    static const std::vector<SaveTarget> cases = {
        {"empty_folder",
         [](const std::string& folder) {
             fs::create_directory(folder + "/settings.json");
             return folder + "/settings.json";
         }},
        {"folder",
         [](const std::string& folder) {
             fs::create_directory(folder + "/settings.json");
             write_text(folder + "/settings.json/inside", "keep");
             return folder + "/settings.json";
         }},
        {"fifo_without_reader",
         [](const std::string& folder) {
             make_fifo(folder + "/settings.json");
             return folder + "/settings.json";
         }},
        {"under_a_file",
         [](const std::string& folder) {
             write_text(folder + "/home", "not a folder");
             return folder + "/home/.cuewright_config.json";
         }},
        {"under_a_missing_folder",
         [](const std::string& folder) { return folder + "/gone/.cuewright_config.json"; }},
        {"folder_not_valid_utf8",
         [](const std::string& folder) {
             write_text(folder + "/settings.json", holding("/older"));
             return folder + "/settings.json";
         },
         "/caf\xE9"},
    };
    return cases;
}

class SaveToHostilePlace : public testing::TestWithParam<SaveTarget> {};

// Saving returns at once, prints nothing and changes nothing: a folder stays a folder with
// what it holds, a FIFO stays a FIFO (no writer blocks on it), nothing is created under a file
// or a missing folder, and a folder path that has no JSON string leaves the older settings
// file as it was.
TEST_P(SaveToHostilePlace, ReturnsAtOnceAndChangesNothing) {
    const SaveTarget& target = GetParam();
    const std::string folder = make_temp_folder();
    const std::string path = target.make(folder);
    const auto before = snapshot(folder);

    const ChildOutcome child = run_in_child(
        [&] { return printed_by([&] { save_last_output_folder(target.remembered, path); }); });

    ASSERT_TRUE(child.finished && child.exit_code == 0) << describe(child);
    EXPECT_EQ(child.output, "") << "printed";
    EXPECT_EQ(snapshot(folder), before);
}

INSTANTIATE_TEST_SUITE_P(Faults, SaveToHostilePlace, testing::ValuesIn(save_targets()),
                         case_name<SaveTarget>);

// A FIFO that has a reader: the open succeeds, but nothing may be written into it.
TEST(SaveToFifo, WritesNothingIntoAFifoWithAReader) {
    const std::string folder = make_temp_folder();
    const std::string path = folder + "/settings.json";
    make_fifo(path);
    const ChildOutcome child = run_in_child([&] {
        const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (reader < 0) {
            return std::string("cannot open the FIFO");
        }
        save_last_output_folder("/Users/me/Cues", path);
        char byte;
        const ssize_t got = read(reader, &byte, 1);
        return got > 0 ? std::string("written into the FIFO") : std::string("nothing");
    });
    ASSERT_TRUE(child.finished && child.exit_code == 0) << describe(child);
    EXPECT_EQ(child.output, "nothing");
}

// The disk fills up while the settings file is written (a file-size limit, with SIGXFSZ at its
// default): saving stays silent, and what is left reads back as none or as the folder, never as
// something else.
TEST(SaveToFullDisk, CutShortFileReadsAsNoneOrTheFolder) {
    const std::string folder = make_temp_folder();
    const std::string path = folder + "/settings.json";
    write_text(path, holding("/older"));
    for (const rlim_t limit : {rlim_t{1}, rlim_t{10}, rlim_t{30}}) {
        const ChildOutcome child = run_in_child([&] {
            const rlimit file_size{limit, limit};
            if (setrlimit(RLIMIT_FSIZE, &file_size) != 0) {
                return std::string("cannot set RLIMIT_FSIZE");
            }
            save_last_output_folder("/Users/me/Cues", path);
            return loaded(load_last_output_folder(path));
        });
        ASSERT_TRUE(child.finished && child.exit_code == 0) << describe(child);
        EXPECT_TRUE(child.output == "none" || child.output == "folder /Users/me/Cues")
            << "limit " << limit << ": " << child.output;
    }
}

// --- The home folder ----------------------------------------------------------------------

std::string account_home() {
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

// HOME as it is, whatever stands there; unset or empty, the account's home directory. The
// settings file lies directly in it.
TEST(HomeFolder, HomeElseTheAccountsHomeDirectory) {
    const std::string account = account_home();
    ASSERT_FALSE(account.empty());
    const std::string in_account =
        account + (account.back() == '/' ? "" : "/") + ".cuewright_config.json";
    const std::string a_file = make_temp_folder() + "/home";
    write_text(a_file, "not a folder");
    struct Case {
        const char* home;  // null: HOME unset
        std::string home_folder;
        std::string config_file;
    };
    const std::vector<Case> cases = {
        {"/Users/somebody", "/Users/somebody", "/Users/somebody/.cuewright_config.json"},
        {"/Users/somebody/", "/Users/somebody/", "/Users/somebody/.cuewright_config.json"},
        {"/", "/", "/.cuewright_config.json"},
        {a_file.c_str(), a_file, a_file + "/.cuewright_config.json"},
        {"", account, in_account},
        {nullptr, account, in_account},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.home != nullptr ? test.home : "(unset)");
        const ChildOutcome child = run_in_child([&] {
            if (test.home == nullptr) {
                unsetenv("HOME");
            } else {
                setenv("HOME", test.home, 1);
            }
            return home_folder() + "\n" + config_file_path();
        });
        ASSERT_TRUE(child.finished && child.exit_code == 0) << describe(child);
        EXPECT_EQ(child.output, test.home_folder + "\n" + test.config_file);
    }
}

struct BadHome {
    const char* name;
    std::function<RunPlaces(const std::string& folder)> make;  // lays it out under folder
};

void PrintTo(const BadHome& param, std::ostream* out) {
    *out << param.name;
}

const std::vector<BadHome>& bad_homes() {
    static const std::vector<BadHome> cases = {
        {"missing",
         [](const std::string& folder) {
             return RunPlaces{folder + "/gone", folder + "/gone/.cuewright_config.json"};
         }},
        {"a_file",
         [](const std::string& folder) {
             write_text(folder + "/home", "not a folder");
             return RunPlaces{folder + "/home", folder + "/home/.cuewright_config.json"};
         }},
        {"settings_path_is_the_home_folder",
         [](const std::string& folder) {
             fs::create_directory(folder + "/home");
             return RunPlaces{folder + "/home", folder + "/home"};
         }},
        {"none",
         [](const std::string&) {
             return RunPlaces{"", ""};
         }},
    };
    return cases;
}

class HomeWhereNoSettingsFileCanBe : public testing::TestWithParam<BadHome> {};

// The run goes on and ends as it would otherwise, whether it writes the cue sheet, finds no
// struck note or is cancelled at the folder chooser (which opens at the home folder): it
// prints nothing and creates nothing, neither at home nor in the working folder.
TEST_P(HomeWhereNoSettingsFileCanBe, RunsEndAsUsualAndLeaveHomeAlone) {
    const std::string folder = make_temp_folder();
    const std::string output_folder = make_temp_folder();
    const RunPlaces places = GetParam().make(folder);
    const std::string song = output_folder + "/song.mid";
    const std::string silent = output_folder + "/silent.mid";
    write_file(song, midi_file(480, {{{0, note_on(60)}}}));
    write_file(silent, midi_file(480, {{{0, note_on(60, 0)}}}));
    const auto before = snapshot(folder);

    // A run as its status, the folder chooser's initial folder and its line.
    const auto told = [](int status, const std::string& folder_dialog, const std::string& line) {
        return std::to_string(status) + ", " + folder_dialog + ", " + line + "\n";
    };

    const ChildOutcome child = run_in_child([&] {
        // Working in the folder, a settings file written to a relative path would show too.
        if (chdir(folder.c_str()) != 0) {
            return std::string("cannot work in ") + folder;
        }
        std::string runs;
        const std::string printed = printed_by([&] {
            for (const ScriptedRun& run :
                 {ScriptedRun{song, output_folder, places},
                  ScriptedRun{silent, output_folder, places}, ScriptedRun{song, "", places}}) {
                const ScriptedOutcome outcome = run_scripted(run);
                runs += told(outcome.status, outcome.dialogs.back(), outcome.line);
            }
        });
        return runs + printed;
    });

    ASSERT_TRUE(child.finished && child.exit_code == 0) << describe(child);
    const std::string folder_dialog = "folder " + places.home_folder;
    EXPECT_EQ(child.output,
              told(0, folder_dialog, EXPORTED + output_folder + "/song_timecode.csv") +
                  told(1, folder_dialog, NO_NOTES_LINE) + told(1, folder_dialog, NO_FOLDER_LINE));
    EXPECT_EQ(snapshot(folder), before);
}

INSTANTIATE_TEST_SUITE_P(Faults, HomeWhereNoSettingsFileCanBe, testing::ValuesIn(bad_homes()),
                         case_name<BadHome>);

// --- Links and privacy ---------------------------------------------------------------------

// In a child: what loading from path gives, and then a save of /Users/me/Cues there.
ChildOutcome load_then_save(const std::string& path) {
    return run_in_child([&] {
        const std::string outcome = loaded(load_last_output_folder(path));
        save_last_output_folder("/Users/me/Cues", path);
        return outcome;
    });
}

struct SettingsLinkCase {
    const char* name;
    uid_t link_owner;    // another user, or the test's own (getuid())
    const char* target;  // of the link at the settings path, in the test's folder
    const char* loaded;  // what loading gives
    const char* after;   // what the target holds after a save; nullptr: it stays missing
};

// A link at the settings path is followed only when it is the user's own. Another's (planted
// in a home that root runs in, under a sudo that keeps HOME) is left alone: loading gives none
// and saving writes nothing, so a file of root's through it stays byte for byte as it was.
TEST(SettingsLink, AnotherUsersLinkIsLeftAloneTheUsersOwnIsFollowed) {
    const std::string written = holding("/Users/me/Cues");
    const SettingsLinkCase cases[] = {
        {"own_link", getuid(), "root_only", "folder /root/secret", written.c_str()},
        {"own_dangling_link", getuid(), "missing", "none", written.c_str()},
        {"another_users_link_to_a_root_only_file", 12345, "root_only", "none",
         "{\"last_output_folder\": \"/root/secret\"}"},
        {"another_users_dangling_link", 12345, "missing", "none", nullptr},
    };
    for (const SettingsLinkCase& test : cases) {
        SCOPED_TRACE(test.name);
        if (test.link_owner != getuid() && geteuid() != 0) {
            GTEST_SKIP() << "needs root: a link of another user (uid 12345) at the settings path, "
                            "which only root can make (the user's own links were checked)";
        }
        const std::string folder = make_temp_folder();
        const std::string path = folder + "/.cuewright_config.json";
        const std::string target = folder + "/" + test.target;
        write_text(folder + "/root_only", holding("/root/secret"));
        ASSERT_EQ(chmod((folder + "/root_only").c_str(), 0600), 0);
        fs::create_symlink(test.target, path);
        ASSERT_EQ(lchown(path.c_str(), test.link_owner, test.link_owner), 0);

        const ChildOutcome child = load_then_save(path);

        ASSERT_TRUE(child.finished && child.exit_code == 0) << describe(child);
        EXPECT_EQ(child.output, test.loaded);
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
        if (test.after == nullptr) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        } else {
            EXPECT_EQ(read_file(target), test.after);
        }
        if (std::string(test.target) != "root_only") {
            EXPECT_EQ(read_file(folder + "/root_only"), holding("/root/secret"));
        }
    }
}

// The settings path laid out under base (root's, 0755), with root_only (a file of root's,
// 0600, holding /root/secret) and elsewhere/ (a folder of the other user's, with a settings
// file holding /their/choice) in it.
struct SettingsPathCase {
    const char* name;
    std::function<std::string(const std::string& base)> lay_out;  // gives the settings path
    const char* loaded;                                           // what loading gives
    std::vector<std::string> written;  // the names, under base, of the file a save writes
};

void make_link(const std::string& to, const std::string& at, uid_t owner) {
    fs::create_symlink(to, at);
    if (lchown(at.c_str(), owner, owner) != 0) {
        throw std::runtime_error("cannot give " + at + " its owner");
    }
}

void make_folder(const std::string& path, mode_t mode, uid_t owner) {
    fs::create_directory(path);
    if (chown(path.c_str(), owner, owner) != 0 || chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("cannot give " + path + " its owner and mode");
    }
}

// The settings file is reached a name at a time, and under the sheet's rule for links at every
// part of the path: the file root writes with another user's HOME (a sudo that keeps it) is
// the one that HOME names, not one that user's links or hard links lead to. Each case runs
// at both values of fs.protected_symlinks and fs.protected_hardlinks.
TEST(SettingsPath, OtherUsersLinksAndHardLinksOnTheWayLeadNowhere) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: folders and links of another user (uid 12345) on the way "
                        "to the settings file";
    }
    constexpr uid_t OTHER = 12345;
    // A home folder of that mode and owner, whose settings file is a second name of root_only.
    const auto hard_link_to_root_only_in_a_home = [](mode_t mode, uid_t owner) {
        return [mode, owner](const std::string& base) {
            make_folder(base + "/home", mode, owner);
            fs::create_hard_link(base + "/root_only", base + "/home/.cuewright_config.json");
            return base + "/home/.cuewright_config.json";
        };
    };
    // HOME as base/sticky/home, a link of owner's in a sticky folder to base/<folder>.
    const auto home_through_a_link_in_a_sticky_folder = [](const char* folder, uid_t owner) {
        return [folder, owner](const std::string& base) {
            make_folder(base + "/sticky", 01777, 0);
            if (!fs::exists(base + "/" + folder)) {
                make_folder(base + "/" + folder, 0755, owner);
            }
            make_link("../" + std::string(folder), base + "/sticky/home", owner);
            return base + "/sticky/home/.cuewright_config.json";
        };
    };
    const std::vector<SettingsPathCase> cases = {
        {"hard_link_to_roots_file_in_another_users_home",
         hard_link_to_root_only_in_a_home(0755, OTHER),
         "folder /root/secret",
         {}},
        {"hard_link_to_roots_file_in_a_sticky_home",
         hard_link_to_root_only_in_a_home(01777, 0),
         "folder /root/secret",
         {}},
        {"hard_link_in_a_home_nobody_else_may_write_to",
         hard_link_to_root_only_in_a_home(0755, 0),
         "folder /root/secret",
         {"root_only", "home/.cuewright_config.json"}},
        {"home_through_another_users_link_in_a_sticky_folder",
         home_through_a_link_in_a_sticky_folder("elsewhere", OTHER),
         "none",
         {}},
        {"own_link_at_the_settings_path_to_another_users_link_in_a_sticky_folder",
         [](const std::string& base) {
             make_folder(base + "/sticky", 01777, 0);
             make_folder(base + "/home", 0755, 0);
             make_link("../elsewhere/.cuewright_config.json", base + "/sticky/theirs", OTHER);
             make_link("../sticky/theirs", base + "/home/.cuewright_config.json", 0);
             return base + "/home/.cuewright_config.json";
         },
         "none",
         {}},
        {"home_through_another_users_link_outside_a_sticky_folder",
         [](const std::string& base) {
             make_link("elsewhere", base + "/home", OTHER);
             return base + "/home/.cuewright_config.json";
         },
         "none",
         {}},
        {"home_through_roots_link_in_a_sticky_folder",
         home_through_a_link_in_a_sticky_folder("real_home", 0),
         "none",
         {"real_home/.cuewright_config.json"}},
    };
    for (const auto& [test, settings] : each_case_at_each_link_setting(cases)) {
        SCOPED_TRACE(test.name + std::string(", ") + describe(settings));
        const KernelLinkSettings set(settings);
        const std::string base = make_temp_folder();
        ASSERT_EQ(chmod(base.c_str(), 0755), 0);
        write_text(base + "/root_only", holding("/root/secret"));
        ASSERT_EQ(chmod((base + "/root_only").c_str(), 0600), 0);
        make_folder(base + "/elsewhere", 0755, OTHER);
        write_text(base + "/elsewhere/.cuewright_config.json", holding("/their/choice"));
        const std::string path = test.lay_out(base);
        std::map<std::string, std::string> expected = snapshot(base);
        for (const std::string& name : test.written) {
            expected[name] = holding("/Users/me/Cues");
        }

        const ChildOutcome child = load_then_save(path);

        ASSERT_TRUE(child.finished && child.exit_code == 0) << describe(child);
        EXPECT_EQ(child.output, test.loaded);
        EXPECT_EQ(snapshot(base), expected);
    }
}

// A new settings file is the user's alone (it tells where their work is), whatever the umask
// lets others have; it holds the written form byte for byte.
TEST(SettingsFile, NewFileIsMadePrivate) {
    const std::string folder = make_temp_folder();
    const std::string path = folder + "/.cuewright_config.json";
    const ChildOutcome child = run_in_child([&] {
        umask(0);
        save_last_output_folder("/Users/me/Cues", path);
        struct stat status {};
        return stat(path.c_str(), &status) == 0 ? std::to_string(status.st_mode & 07777)
                                                : std::string("missing");
    });
    ASSERT_TRUE(child.finished && child.exit_code == 0) << describe(child);
    EXPECT_EQ(child.output, std::to_string(0600));
    EXPECT_EQ(read_file(path), holding("/Users/me/Cues"));
}

struct SettingsOwnerCase {
    const char* name;
    uid_t runner;      // who loads and saves
    uid_t file_owner;  // of the settings file there beforehand, mode 0666; NOBODY: none
    const char* loaded;
    bool written;  // the file holds the saved folder afterwards
};

constexpr uid_t NOBODY = static_cast<uid_t>(-1);

// Only a settings file of the user's own, or one the save makes, is written. Another user's
// (root's run with their HOME, under a sudo that keeps it; or an ordinary user's with a HOME
// whose file they may write to) is read as it is, but keeps its bytes, mode and owner, so that
// the folder chosen is not told to them. The home is the other user's, 0777 so that either
// runner may make a file in it.
TEST(SettingsOwner, AnotherUsersFileIsReadButNeverWritten) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: a settings file of another user (uid 12345), and a run as "
                        "a second user (uid 12346)";
    }
    constexpr uid_t OTHER = 12345;
    constexpr uid_t SECOND = 12346;
    const std::vector<SettingsOwnerCase> cases = {
        {"root_with_another_users_file", 0, OTHER, "folder /their/choice", false},
        {"second_user_with_another_users_file", SECOND, OTHER, "folder /their/choice", false},
        {"root_with_its_own_file", 0, 0, "folder /their/choice", true},
        {"second_user_with_their_own_file", SECOND, SECOND, "folder /their/choice", true},
        {"root_with_no_file", 0, NOBODY, "none", true},
        {"second_user_with_no_file", SECOND, NOBODY, "none", true},
    };
    for (const SettingsOwnerCase& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string base = make_temp_folder();
        ASSERT_EQ(chmod(base.c_str(), 0755), 0);
        ASSERT_EQ(chmod(fs::path(base).parent_path().c_str(), 0755), 0);
        const std::string home = base + "/home";
        make_folder(home, 0777, OTHER);
        const std::string path = home + "/.cuewright_config.json";
        if (test.file_owner != NOBODY) {
            write_text(path, holding("/their/choice"));
            ASSERT_EQ(chown(path.c_str(), test.file_owner, test.file_owner), 0);
            ASSERT_EQ(chmod(path.c_str(), 0666), 0);
        }

        const ChildOutcome child = run_in_child([&] {
            // From root, setgid and setuid set the real, effective and saved ids alike.
            if (test.runner != 0 && (setgroups(0, nullptr) != 0 || setgid(test.runner) != 0 ||
                                     setuid(test.runner) != 0)) {
                return std::string("cannot become uid ") + std::to_string(test.runner);
            }
            const std::string outcome = loaded(load_last_output_folder(path));
            save_last_output_folder("/Users/me/Cues", path);
            return outcome;
        });

        ASSERT_TRUE(child.finished && child.exit_code == 0) << describe(child);
        EXPECT_EQ(child.output, test.loaded);
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(read_file(path), holding(test.written ? "/Users/me/Cues" : "/their/choice"));
        EXPECT_EQ(status.st_uid, test.file_owner == NOBODY ? test.runner : test.file_owner);
        EXPECT_EQ(status.st_mode & 07777, test.file_owner == NOBODY ? 0600u : 0666u);
    }
}

}  // namespace
}  // namespace cuewright
