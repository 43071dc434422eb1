#include "settings/settings.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <vector>

#include "files/path_walk.hpp"
#include "files/posix_file.hpp"

namespace cuewright {

namespace {

// The program writes a few hundred bytes at most; anything far larger is not its file.
constexpr std::size_t MAX_SETTINGS_SIZE = std::size_t{1} << 20;
constexpr std::size_t FIRST_PASSWD_BUFFER_SIZE = 1024;
constexpr std::size_t MAX_PASSWD_BUFFER_SIZE = std::size_t{1} << 20;

std::string account_home_folder() {
    std::vector<char> buffer(FIRST_PASSWD_BUFFER_SIZE);
    while (buffer.size() <= MAX_PASSWD_BUFFER_SIZE) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_dir == nullptr) {
            return std::string();
        }
        return std::string(found->pw_dir);
    }
    return std::string();
}

}  // namespace

std::string home_folder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        return std::string(home);
    }
    return account_home_folder();
}

std::string config_file_path() {
    const std::string home = home_folder();
    return home.empty() ? std::string() : join_path(home, std::string(CONFIG_FILE_NAME));
}

std::optional<std::string> parse_last_output_folder(std::string_view content) {
    // A NUL byte is never part of JSON, but nlohmann's reader takes it for the end of the input,
    // which would accept an object followed by anything.
    if (content.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // The size cap on the file bounds the document; of duplicate members the last one wins.
    const nlohmann::json document = nlohmann::json::parse(content, nullptr, false);
    if (!document.is_object()) {
        return std::nullopt;
    }
    const auto member = document.find(LAST_OUTPUT_FOLDER_KEY);
    if (member == document.end() || !member->is_string()) {
        return std::nullopt;
    }
    return member->get<std::string>();
}

std::optional<std::string> load_last_output_folder(const std::string& config_file) {
    if (config_file.empty()) {
        return std::nullopt;
    }
    // Reached as the cue sheet is, under the same rule for links at every part of the path,
    // and through no link but the user's own and root's: HOME may be another user's folder, as
    // under a sudo that keeps it, and their link could lead to a file only root may read.
    // Only a regular file is read, opened without blocking: a FIFO or a device never holds us up.
    try {
        const WalkedFile walked = walk_to_file(config_file);
        if (!walked.exists || walked.through_others_link) {
            return std::nullopt;
        }
        const UniqueDescriptor file = open_walked(walked, O_RDONLY);
        const std::vector<unsigned char> content =
            read_open_file(file.descriptor, walked.path, MAX_SETTINGS_SIZE);
        return parse_last_output_folder(
            std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string settings_text(const std::string& folder) {
    std::string quoted;
    try {
        quoted = nlohmann::json(folder).dump(-1, ' ', true);
    } catch (const nlohmann::json::exception&) {
        return std::string();  // not valid UTF-8: there is no JSON string for it
    }
    return "{\"" + std::string(LAST_OUTPUT_FOLDER_KEY) + "\": " + quoted + "}";
}

void save_last_output_folder(const std::string& folder, const std::string& config_file) {
    if (config_file.empty()) {
        return;
    }
    const std::string text = settings_text(folder);
    if (text.empty()) {
        return;
    }
    // Written in place, and made private: it tells where the user keeps their work. Reached as
    // when loading (another user's link could send the write to one of root's files). Only the
    // user's own file is written, or one the open makes: another user's (root's run with their
    // HOME, under a sudo that keeps it) would tell them root's folder. A file with other names
    // is written only in a folder nobody else may write to, for elsewhere those names may be
    // another user's, made to have this write reach their file. Non-blocking open: a FIFO
    // without a reader fails at once.
    try {
        const WalkedFile walked = walk_to_file(config_file);
        if (walked.through_others_link || (walked.exists && walked.status.st_uid != geteuid())) {
            return;
        }
        const FileSizeLimitAsError file_size_limit;
        const UniqueDescriptor file = open_walked(walked, O_WRONLY | O_CREAT, 0600);
        // Looked at once open: a file or a name made after the walk, by someone who may write to
        // the folder, is caught too.
        struct stat status {};
        if (fstat(file.descriptor, &status) != 0 || status.st_uid != geteuid() ||
            (status.st_nlink > 1 && !walked.private_folder) || ftruncate(file.descriptor, 0) != 0) {
            return;
        }
        write_fully(file.descriptor, text.data(), text.size());  // a failure is ignored
    } catch (const std::exception&) {
        // settings trouble is silent
    }
}

}  // namespace cuewright
