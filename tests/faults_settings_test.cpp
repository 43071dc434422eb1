// A hostile settings file, or a home folder that is not one: whatever stands at the settings
// path, loading gives none (or the folder, where it is still readable) without blocking,
// saving does nothing it should not, and the run goes on and ends as it would otherwise, with
// no message about the settings file.
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

std::string loaded(const std::optional<std::string>& folder) {
    return folder ? "folder " + *folder : "none";
}

// A settings file holding text, in the written form around it.
std::string holding(const std::string& raw_value) {
    return "{\"last_output_folder\": \"" + raw_value + "\"}";
}

// --- Loading from whatever stands at the settings path -----------------------------------

struct HostileSettings {
    const char* name;
    std::function<void(const std::string& path)> make;  // puts it at the settings path
    const char* expected;                               // what loading gives
};

void PrintTo(const HostileSettings& param, std::ostream* out) {
    *out << param.name;
}

const std::vector<HostileSettings>& hostile_settings() {
    static const std::vector<HostileSettings> cases = {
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
// file), never blocking on a FIFO or a device and never crashing on deep nesting.
TEST_P(HostileSettingsFile, LoadsAsNoneWithoutBlocking) {
    const HostileSettings& settings = GetParam();
    const std::string folder = make_temp_folder();
    const std::string path = folder + "/.cuewright_config.json";
    const ChildOutcome child = run_in_child([&] {
        settings.make(path);
        return loaded(load_last_output_folder(path));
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
    const std::string path = home + "/.cuewright_config.json";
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

// Saving returns at once and changes nothing: a folder keeps its content, a FIFO stays a FIFO
// (no writer blocks on it), nothing is created under a file or a missing folder, and a folder
// path that has no JSON string leaves the older settings file as it was.
TEST_P(SaveToHostilePlace, ReturnsAtOnceAndChangesNothing) {
    const SaveTarget& target = GetParam();
    const std::string folder = make_temp_folder();
    const std::string path = target.make(folder);
    const auto before = snapshot(folder);

    const ChildOutcome child = run_in_child([&] {
        save_last_output_folder(target.remembered, path);
        return std::string("saved");
    });

    ASSERT_TRUE(child.finished && child.exit_code == 0) << describe(child);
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

// The disk fills up while the settings file is written: saving stays silent, and what is left
// reads back as none or as the folder, never as something else.
TEST(SaveToFullDisk, CutShortFileReadsAsNoneOrTheFolder) {
    const std::string folder = make_temp_folder();
    const std::string path = folder + "/settings.json";
    write_text(path, holding("/older"));
    for (const rlim_t limit : {rlim_t{1}, rlim_t{10}, rlim_t{30}}) {
        const ChildOutcome child = run_in_child([&] {
            std::signal(SIGXFSZ, SIG_IGN);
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

// Without HOME, or with an empty one, the home folder is the account's.
TEST(HomeFolder, UnsetOrEmptyHomeFallsBackToTheAccount) {
    for (const char* home : {static_cast<const char*>(nullptr), ""}) {
        const ChildOutcome child = run_in_child([&] {
            if (home == nullptr) {
                unsetenv("HOME");
            } else {
                setenv("HOME", home, 1);
            }
            return home_folder();
        });
        ASSERT_TRUE(child.finished && child.exit_code == 0) << describe(child);
        EXPECT_EQ(child.output, account_home()) << (home == nullptr ? "unset" : "empty");
    }
}

struct BadHome {
    const char* name;
    std::function<std::string(const std::string& folder)> make;  // returns HOME
};

void PrintTo(const BadHome& param, std::ostream* out) {
    *out << param.name;
}

class HomeThatIsNotAFolder : public testing::TestWithParam<BadHome> {};

// HOME names a missing folder or a file: the run, with its settings path under that HOME,
// converts as usual, prints only the success line and creates nothing there.
TEST_P(HomeThatIsNotAFolder, RunConvertsAndLeavesHomeAlone) {
    const std::string folder = make_temp_folder();
    const std::string output_folder = make_temp_folder();
    const std::string home_value = GetParam().make(folder);
    write_file(output_folder + "/song.mid", midi_file(480, {{{0, note_on(60)}}}));
    const auto before = snapshot(folder);

    const ChildOutcome child = run_in_child([&] {
        setenv("HOME", home_value.c_str(), 1);
        const std::string home = home_folder();
        const ScriptedOutcome outcome = run_scripted(
            {output_folder + "/song.mid", output_folder, {home, home + "/.cuewright_config.json"}});
        return std::to_string(outcome.status) + " " + outcome.dialogs.back() + " " + outcome.line;
    });

    ASSERT_TRUE(child.finished && child.exit_code == 0) << describe(child);
    EXPECT_EQ(child.output,
              "0 folder " + home_value + " " + EXPORTED + output_folder + "/song_timecode.csv");
    EXPECT_EQ(snapshot(folder), before);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HomeThatIsNotAFolder,
    testing::Values(BadHome{"missing", [](const std::string& folder) { return folder + "/gone"; }},
                    BadHome{"a_file",
                            [](const std::string& folder) {
                                write_text(folder + "/home", "not a folder");
                                return folder + "/home";
                            }}),
    case_name<BadHome>);

// --- Links and privacy ---------------------------------------------------------------------

struct SettingsLinkCase {
    const char* name;
    uid_t link_owner;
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
        {"another_users_link_to_a_root_only_file", 12345, "root_only", "none",
         "{\"last_output_folder\": \"/root/secret\"}"},
        {"another_users_dangling_link", 12345, "missing", "none", nullptr},
        {"own_link", 0, "root_only", "folder /root/secret", written.c_str()},
        {"own_dangling_link", 0, "missing", "none", written.c_str()},
    };
    for (const SettingsLinkCase& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string folder = make_temp_folder();
        const std::string path = folder + "/.cuewright_config.json";
        const std::string target = folder + "/" + test.target;
        write_text(folder + "/root_only", holding("/root/secret"));
        ASSERT_EQ(chmod((folder + "/root_only").c_str(), 0600), 0);
        fs::create_symlink(test.target, path);
        ASSERT_EQ(lchown(path.c_str(), test.link_owner, test.link_owner), 0);

        const ChildOutcome child = run_in_child([&] {
            const std::string outcome = loaded(load_last_output_folder(path));
            save_last_output_folder("/Users/me/Cues", path);
            return outcome;
        });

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

}  // namespace
}  // namespace cuewright
