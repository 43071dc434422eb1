// The two dialogs: the desktop's own where Qt's platform theme or the desktop portal offers
// them (GTK's on GNOME and its kin, KDE's with a Qt 6 Plasma, macOS's), Qt's own elsewhere,
// as on a bare X server (see the README's table of the routes).
#pragma once

#include <string>

namespace cuewright {

inline constexpr const char* FILE_DIALOG_TITLE = "Select a MIDI File";
// The file dialog's one filter, "MIDI Files" with one pattern. GTK, and the desktop portal's
// choosers, match a pattern by case, so on Linux the pattern spells out every case of .mid
// (song.mid, LOUD.MID, Song.Mid; take.midi still not); macOS's panel matches without case and
// Qt turns its patterns into file types, so there it stays *.mid. Qt's own dialog hides the
// pattern (HideNameFilterDetails) and shows the label alone.
inline constexpr const char* FILE_DIALOG_FILTER_LABEL = "MIDI Files";
#ifdef __APPLE__
inline constexpr const char* FILE_DIALOG_PATTERN = "*.mid";
#else
inline constexpr const char* FILE_DIALOG_PATTERN = "*.[mM][iI][dD]";
#endif
inline constexpr const char* FOLDER_DIALOG_TITLE = "Select Folder to Save the CSV File";

// Qt's file dialog stores its history and last folder in the user's settings whenever it
// closes. Nothing but the cue sheet and our own settings file should outlive a run, so the
// program points the toolkit's user settings, once and before any dialog, at a folder that
// can never be made (under /dev/null): Qt then reads nothing and writes nothing, silently,
// and there is no folder to remove on any end, a signal or an abort included.
void keep_no_toolkit_settings();

// Modal file-open dialog; the chosen path, or empty when cancelled.
std::string ask_for_midi_file();

// Modal folder chooser opening at initial_folder; the chosen folder, or empty when cancelled.
std::string ask_for_output_folder(const std::string& initial_folder);

}  // namespace cuewright
