// The remembered output folder, kept in a small JSON file in the home folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cuewright {

inline constexpr std::string_view CONFIG_FILE_NAME = ".cuewright_config.json";
inline constexpr std::string_view LAST_OUTPUT_FOLDER_KEY = "last_output_folder";

// The home folder: HOME when it is set and not empty, else the account's home directory
// from the user database; empty when neither is known.
std::string home_folder();

// Full path of the settings file in the home folder; empty when there is no home folder to
// keep it in. The program asks once, at start.
std::string config_file_path();

// The remembered folder, or none: no settings file, one that is not a regular file or is
// unreadable, not JSON, not an object, or without a string member "last_output_folder", or one
// reached through a link the path walk refuses (files/path_walk.hpp: in a folder others may
// write to, another user's link or one with other names) or through a link of anyone but
// the user and root, anywhere on the path. Never reports a failure.
std::optional<std::string> load_last_output_folder(const std::string& config_file);

// Replaces the settings file's content with the one-member object holding folder, in place; a
// new file is made 0600. It is reached by the path walk, as the cue sheet is, and left alone
// where loading would give none for a link, where anything but a regular file stands, where
// the file is another user's, and where the file has other names and its folder is one others
// may write to. Any failure is ignored.
void save_last_output_folder(const std::string& folder, const std::string& config_file);

// What load_last_output_folder takes from the file's content.
std::optional<std::string> parse_last_output_folder(std::string_view content);

// The file's content for folder: {"last_output_folder": "<folder as a JSON string>"}, plain
// ASCII, no line feed. Empty when folder is not valid UTF-8.
std::string settings_text(const std::string& folder);

}  // namespace cuewright
