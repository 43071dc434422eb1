#include "settings/settings.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "convert/posix_file.hpp"

namespace cuewright {

namespace {

// The program writes a few hundred bytes at most; anything far larger is not its file.
constexpr off_t MAX_SETTINGS_SIZE = off_t{1} << 20;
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

// Closes a file descriptor when the scope ends.
struct DescriptorCloser {
    int descriptor;
    ~DescriptorCloser() {
        if (descriptor >= 0) {
            close(descriptor);
        }
    }
};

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
    // Non-blocking, and only a regular file is read: a FIFO or a device never holds us up.
    const DescriptorCloser file{open(config_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.descriptor < 0) {
        return std::nullopt;
    }
    struct stat status {};
    if (fstat(file.descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size > MAX_SETTINGS_SIZE) {
        return std::nullopt;
    }
    std::string content;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(file.descriptor, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        content.append(chunk, static_cast<std::size_t>(got));
        if (content.size() > static_cast<std::size_t>(MAX_SETTINGS_SIZE)) {
            return std::nullopt;
        }
    }
    return parse_last_output_folder(content);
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
    // Written in place. Non-blocking open: a FIFO without a reader fails at once.
    const DescriptorCloser file{
        open(config_file.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644)};
    if (file.descriptor < 0) {
        return;
    }
    struct stat status {};
    if (fstat(file.descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        return;
    }
    if (ftruncate(file.descriptor, 0) != 0) {
        return;
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t result = write(file.descriptor, text.data() + written, text.size() - written);
        if (result < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        written += static_cast<std::size_t>(result);
    }
}

}  // namespace cuewright
