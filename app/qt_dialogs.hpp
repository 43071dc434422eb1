// The two dialogs: the desktop's own where Qt's platform theme or the desktop portal offers
// them (GTK's on GNOME and its kin, KDE's with a Qt 6 Plasma, macOS's), Qt's own elsewhere,
// as on a bare X server (see the README's table of the routes).
#pragma once

#include <string>

class QString;

namespace cuewright {

inline constexpr const char* FILE_DIALOG_TITLE = "Select a MIDI File";
inline constexpr const char* FILE_DIALOG_FILTER = "MIDI Files (*.mid)";
inline constexpr const char* FOLDER_DIALOG_TITLE = "Select Folder to Save the CSV File";

// Qt's file dialog stores its history and last folder in the user's settings whenever it
// closes. Nothing but the cue sheet and our own settings file should outlive a run, so the
// program puts the toolkit's user settings in a throwaway folder, once, before any dialog.
void keep_toolkit_settings_in(const QString& folder);

// Modal file-open dialog; the chosen path, or empty when cancelled.
std::string ask_for_midi_file();

// Modal folder chooser opening at initial_folder; the chosen folder, or empty when cancelled.
std::string ask_for_output_folder(const std::string& initial_folder);

}  // namespace cuewright
