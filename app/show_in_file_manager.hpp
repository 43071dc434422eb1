// The written cue sheet shown in the desktop's file manager, with the sheet selected.
#pragma once

#include <string>
#include <string_view>

namespace cuewright {

// The words of the success box's button that does it. None of Qt's translations holds them,
// so they are the same in every language, as the program's own texts are. On Linux the '&'
// makes S the button's key (Alt+S), as desktops there give buttons; macOS has no such keys.
#ifdef __APPLE__
inline constexpr const char* SHOW_IN_FOLDER_LABEL = "Show in Finder";
#else
inline constexpr const char* SHOW_IN_FOLDER_LABEL = "&Show in Folder";
#endif

// The file: URI of the absolute path: "file://", then the path's bytes with each byte but '/'
// and the unreserved ASCII letters, digits, '-', '.', '_' and '~' percent-encoded (a space as
// %20, '#' as %23, "é" as %C3%A9), so that every name, UTF-8 or not, comes through as it is.
std::string file_uri(std::string_view path);

// Asks the desktop to show the file at path in its file manager, with the file selected.
// Linux: org.freedesktop.FileManager1's ShowItems on the session bus, which starts the file
// manager when it does not run yet; the answer is waited for, ten seconds at most, without a
// window of ours on screen. Where no program serves that name, the bus cannot start the one
// that would, or the answer is an error or does not come in time, the folder is opened
// instead, as Qt opens a document (xdg-open, or the desktop portal in a sandbox). macOS: the
// Finder reveals it (open -R), not waited for. Whatever goes wrong beyond that is let go: the
// sheet is written, and showing it is a convenience.
void show_in_file_manager(const std::string& path);

}  // namespace cuewright
