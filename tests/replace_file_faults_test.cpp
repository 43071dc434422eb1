// Each step of the replace after the content is written made to fail for real: the file's
// mode, its flush, its close, the rename and the folder's flush, or, in place, the reservation
// of the new length, the copy's writes, the removal of the temporary file and the folder's
// flush. A seccomp filter, installed in a child
// once the content is written, makes the kernel return the error for that one call; the code
// under test is the program's own.
#include <fcntl.h>
#include <seccomp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "files/posix_file.hpp"
#include "files/replace_file.hpp"
#include "tests/test_support.hpp"

namespace cuewright {
namespace {

using namespace fixtures;
namespace fs = std::filesystem;

const std::string OLD_SHEET = "old sheet\n";
const std::string LONG_OLD_SHEET(std::size_t{4} << 20, 'o');  // longer than the new sheet
const std::string NEW_SHEET = [] {
    std::string text;
    for (int row = 1; text.size() < (std::size_t{3} << 20); ++row) {
        text += std::to_string(row) + ",Hit 1,00:00:00:00,FFFF59\n";
    }
    return text;
}();

// Less than one round of the in-place copy writes (1 MiB, or the rest of the sheet).
constexpr scmp_datum_t COPY_WRITE_SIZE = 64 << 10;

enum class Step {
    MODE,
    FILE_FLUSH,
    FILE_CLOSE,
    RENAME,
    RESERVE,
    COPY_WRITE,
    REMOVAL,
    FOLDER_FLUSH
};

struct FaultCase {
    const char* name;
    Step step;
    bool in_place;  // the sheet has a second name, so it is rewritten in place
    const std::string* old_sheet;
    const char* message;  // {sheet} stands for its path, {cause} for the error's text
    const char* left;     // what the sheet holds afterwards: "old", "new" or "other"
    bool temporary_left;  // the temporary file could not be removed either
};

const char* const LOST_NOTE = " (the new content is in place, but may not outlast a power loss)";
const char* const INCOMPLETE_NOTE =
    " (it was being rewritten in place for its other hard links and is now incomplete)";

const FaultCase FAULT_CASES[] = {
    {"mode", Step::MODE, false, &OLD_SHEET, "cannot write {sheet}: {cause}", "old", false},
    {"file_flush", Step::FILE_FLUSH, false, &OLD_SHEET, "cannot write {sheet}: {cause}", "old",
     false},
    {"file_close", Step::FILE_CLOSE, false, &OLD_SHEET, "cannot write {sheet}: {cause}", "old",
     false},
    {"rename", Step::RENAME, false, &OLD_SHEET, "cannot write {sheet}: {cause}", "old", false},
    {"folder_flush", Step::FOLDER_FLUSH, false, &OLD_SHEET,
     "cannot flush the folder of {sheet}: {cause}{lost}", "new", false},
    // The new length is reserved, and the part past the old end written, before an old byte is
    // overwritten: a failure there leaves the old sheet as it was.
    {"in_place_reserve", Step::RESERVE, true, &OLD_SHEET, "cannot write {sheet}: {cause}", "old",
     false},
    {"in_place_growth_write", Step::COPY_WRITE, true, &OLD_SHEET, "cannot write {sheet}: {cause}",
     "old", false},
    {"in_place_overwrite", Step::COPY_WRITE, true, &LONG_OLD_SHEET,
     "cannot write {sheet}: {cause}{incomplete}", "other", false},
    // Made to fail every time, the removal fails again when the failure is cleaned up.
    {"in_place_removal", Step::REMOVAL, true, &OLD_SHEET,
     "cannot remove the temporary file of {sheet}: {cause} (the new content is in place)", "new",
     true},
    {"in_place_folder_flush", Step::FOLDER_FLUSH, true, &OLD_SHEET,
     "cannot flush the folder of {sheet}: {cause}{lost}", "new", false},
};

void PrintTo(const FaultCase& param, std::ostream* out) {
    *out << param.name;
}

// The descriptor open for writing on the file at path (its canonical form), or -1. The replace
// also holds the file by an O_PATH descriptor, which writes nothing.
int descriptor_of(const std::string& path) {
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) != path) {
            continue;
        }
        const int descriptor = std::stoi(entry.path().filename().string());
        const int flags = fcntl(descriptor, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
            return descriptor;
        }
    }
    return -1;
}

// Makes the calls of the step fail with error from now on, in this process: file is the
// temporary file's descriptor, old the old file's when it is rewritten in place (else -1), and
// folder the number the folder's descriptor for its flush will have. Empty, or what went wrong.
std::string make_step_fail(Step step, int error, int file, int old, int folder) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) {
        return "seccomp_init failed";
    }
    // The call with that descriptor as its first argument (SCMP_A0 is a C compound literal)
    // and, when given, a third argument (a write's size) of at least least_size.
    const auto fail_call = [&](int call, scmp_datum_t descriptor, scmp_datum_t least_size = 0) {
        scmp_arg_cmp arguments[2] = {};
        arguments[0].arg = 0;
        arguments[0].op = SCMP_CMP_EQ;
        arguments[0].datum_a = descriptor;
        arguments[1].arg = 2;
        arguments[1].op = SCMP_CMP_GE;
        arguments[1].datum_a = least_size;
        return seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error)),
                                      call, least_size == 0 ? 1 : 2, arguments) == 0;
    };
    bool added = false;
    switch (step) {
        case Step::MODE:
            added = fail_call(SCMP_SYS(fchmod), static_cast<scmp_datum_t>(file));
            break;
        case Step::FILE_FLUSH:
            added = fail_call(SCMP_SYS(fsync), static_cast<scmp_datum_t>(file));
            break;
        case Step::FILE_CLOSE:
            added = fail_call(SCMP_SYS(close), static_cast<scmp_datum_t>(file));
            break;
        case Step::RESERVE:
            added = old >= 0 && fail_call(SCMP_SYS(fallocate), static_cast<scmp_datum_t>(old));
            break;
        case Step::COPY_WRITE:
            // Only the copy's large writes: once the old file is closed, its number may come
            // back for the sanitizer's own small writes into a pipe.
            added = old >= 0 &&
                    fail_call(SCMP_SYS(write), static_cast<scmp_datum_t>(old), COPY_WRITE_SIZE);
            break;
        case Step::RENAME:
        case Step::REMOVAL:
            for (const char* call :
                 step == Step::RENAME ? std::vector<const char*>{"rename", "renameat", "renameat2"}
                                      : std::vector<const char*>{"unlink", "unlinkat"}) {
                const int number = seccomp_syscall_resolve_name(call);
                added |= number != __NR_SCMP_ERROR &&
                         seccomp_rule_add(filter, SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error)),
                                          number, 0) == 0;
            }
            break;
        case Step::FOLDER_FLUSH:
            added = fail_call(SCMP_SYS(fsync), static_cast<scmp_datum_t>(folder));
            break;
    }
    const bool loaded = added && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return loaded ? std::string() : "the seccomp filter could not be set";
}

std::string filled_in(std::string text, const std::string& sheet, int error) {
    const std::pair<std::string, std::string> fields[] = {{"{sheet}", sheet},
                                                          {"{cause}", std::strerror(error)},
                                                          {"{lost}", LOST_NOTE},
                                                          {"{incomplete}", INCOMPLETE_NOTE}};
    for (const auto& [field, value] : fields) {
        if (const std::size_t at = text.find(field); at != std::string::npos) {
            text.replace(at, field.size(), value);
        }
    }
    return text;
}

class ReplaceFileFault : public testing::TestWithParam<FaultCase> {};

// With EIO, ENOSPC and EDQUOT at the step: the message names the cause; the old sheet is as
// it was, byte for byte, or the new one whole when the failure came after the rename (or the
// copy), or, during the in-place copy, the message says the sheet is incomplete; and no
// temporary file is left.
TEST_P(ReplaceFileFault, StepFailsWithTheCauseAndLeavesNoTemporaryFile) {
    const FaultCase& test = GetParam();
    for (const int error : {EIO, ENOSPC, EDQUOT}) {
        SCOPED_TRACE(std::strerror(error));
        const std::string folder = make_temp_folder();
        const std::string sheet = fs::canonical(folder).string() + "/sheet.csv";
        write_text(sheet, *test.old_sheet);
        if (test.in_place) {
            fs::create_hard_link(sheet, folder + "/other.csv");
        }
        const ChildOutcome child = run_in_child([&]() -> std::string {
            // Taken before the replace opens anything, and given back once the content is
            // written: the lowest number free, which the folder's descriptor for its flush, the
            // replace's next one, gets.
            const int placeholder = open("/dev/null", O_RDONLY | O_CLOEXEC);
            std::string trouble;
            try {
                replace_file(sheet, [&](OpenFile file) {
                    write_all(file, NEW_SHEET.data(), NEW_SHEET.size(), "the new sheet");
                    const int old = test.in_place ? descriptor_of(sheet) : -1;
                    close(placeholder);
                    trouble = make_step_fail(test.step, error, file, old, placeholder);
                });
            } catch (const std::runtime_error& failure) {
                return trouble.empty() ? failure.what() : "skip: " + trouble;
            }
            return trouble.empty() ? "replaced" : "skip: " + trouble;
        });
        ASSERT_TRUE(child.finished && child.exit_code == 0) << describe(child);
        if (child.output.rfind("skip: ", 0) == 0) {
            GTEST_SKIP() << child.output.substr(6);
        }
        EXPECT_EQ(child.output, filled_in(test.message, sheet, error));

        const std::string content = read_file(sheet);
        if (std::string(test.left) == "old") {
            EXPECT_TRUE(content == *test.old_sheet)
                << "the old sheet is not as it was, byte for byte";
        } else if (std::string(test.left) == "new") {
            EXPECT_TRUE(content == NEW_SHEET) << "the sheet is not the new content, whole";
        } else {
            EXPECT_FALSE(content == NEW_SHEET) << "the sheet is the new content, whole";
        }
        std::vector<std::string> names = {"sheet.csv"};
        if (test.in_place) {
            names.insert(names.begin(), "other.csv");
            EXPECT_TRUE(read_file(folder + "/other.csv") == content) << "the names part";
        }
        std::vector<std::string> entries = folder_entries(folder);
        const auto temporary = std::remove_if(entries.begin(), entries.end(), [](const auto& name) {
            return name.rfind(".cuewright-", 0) == 0;
        });
        EXPECT_EQ(entries.end() - temporary, test.temporary_left ? 1 : 0);
        entries.erase(temporary, entries.end());
        EXPECT_EQ(entries, names);
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, ReplaceFileFault, testing::ValuesIn(FAULT_CASES),
                         [](const testing::TestParamInfo<FaultCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

// A file system that cannot reserve a file's length (EOPNOTSUPP) takes the in-place rewrite
// all the same, shorter or longer than the old sheet: both names show the new sheet, and no
// temporary file is left.
TEST(ReplaceFileFaultReserve, FileSystemThatCannotReserveIsRewrittenAllTheSame) {
    for (const std::string* old_sheet : {&OLD_SHEET, &LONG_OLD_SHEET}) {
        SCOPED_TRACE(old_sheet->size());
        const std::string folder = make_temp_folder();
        const std::string sheet = fs::canonical(folder).string() + "/sheet.csv";
        write_text(sheet, *old_sheet);
        fs::create_hard_link(sheet, folder + "/other.csv");
        const ChildOutcome child = run_in_child([&]() -> std::string {
            std::string trouble;
            replace_file(sheet, [&](OpenFile file) {
                write_all(file, NEW_SHEET.data(), NEW_SHEET.size(), "the new sheet");
                trouble = make_step_fail(Step::RESERVE, EOPNOTSUPP, file, descriptor_of(sheet), -1);
            });
            return trouble.empty() ? "replaced" : "skip: " + trouble;
        });
        ASSERT_TRUE(child.finished && child.exit_code == 0) << describe(child);
        if (child.output.rfind("skip: ", 0) == 0) {
            GTEST_SKIP() << child.output.substr(6);
        }
        EXPECT_EQ(child.output, "replaced");
        EXPECT_TRUE(read_file(sheet) == NEW_SHEET) << "the sheet is not the new content, whole";
        EXPECT_TRUE(read_file(folder + "/other.csv") == NEW_SHEET) << "the names part";
        EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"other.csv", "sheet.csv"}));
    }
}

// A whole run whose every flush, or every rename, fails: the write failure line names the
// cause, the older cue sheet is as it was, and no temporary file is left. (The settings file
// is written in place and not flushed, and the MIDI file only read, so the replace's calls are
// the only ones that fail.)
TEST(ReplaceFileFaultInARun, RunStopsWithItsLineAndLeavesTheOlderSheet) {
    const char* const CALLS[][3] = {{"fsync", "fdatasync", nullptr},
                                    {"rename", "renameat", "renameat2"}};
    for (const auto& calls : CALLS) {
        SCOPED_TRACE(calls[0]);
        const std::string root = make_temp_folder();
        const std::string cues = fs::canonical(root).string();
        write_file(cues + "/song.mid", example_midi());
        write_text(cues + "/song_timecode.csv", OLD_SHEET);
        const auto before = snapshot(cues);
        const GuardedRun run =
            run_guarded({cues + "/song.mid", cues, {cues, cues + "/settings.json"}}, [&] {
                scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
                for (const char* call : calls) {
                    const int number =
                        call == nullptr ? __NR_SCMP_ERROR : seccomp_syscall_resolve_name(call);
                    if (number != __NR_SCMP_ERROR) {
                        seccomp_rule_add(filter, SCMP_ACT_ERRNO(EIO), number, 0);
                    }
                }
                if (seccomp_load(filter) != 0) {
                    std::_Exit(9);
                }
                seccomp_release(filter);
            });
        ASSERT_TRUE(run.finished) << run.details;
        EXPECT_EQ(run.outcome.status, 1);
        EXPECT_EQ(run.outcome.line,
                  WRITE_FAILED + "cannot write " + cues + "/song_timecode.csv: Input/output error");
        std::map<std::string, std::string> after = snapshot(cues);
        after.erase("settings.json");
        EXPECT_EQ(after, before);
    }
}

}  // namespace
}  // namespace cuewright
