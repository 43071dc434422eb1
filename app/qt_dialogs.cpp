#include "app/qt_dialogs.hpp"

#include <QFileDialog>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

namespace cuewright {

namespace {

// Qt's file dialog stores its history and last folder in the user's settings whenever it
// closes. Nothing but the cue sheet and our own settings file should outlive a run, so while a
// dialog is open the toolkit's user settings go to a throwaway folder, removed afterwards.
struct ToolkitSettingsAside {
    QTemporaryDir folder;
    ToolkitSettingsAside() {
        if (folder.isValid()) {
            QSettings::setDefaultFormat(QSettings::IniFormat);
            QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder.path());
            QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.path());
        }
    }
};

}  // namespace

std::string ask_for_midi_file() {
    const ToolkitSettingsAside settings_aside;
    const QString path =
        QFileDialog::getOpenFileName(nullptr, FILE_DIALOG_TITLE, QString(), FILE_DIALOG_FILTER);
    return path.toStdString();
}

std::string ask_for_output_folder(const std::string& initial_folder) {
    const ToolkitSettingsAside settings_aside;
    const QString folder = QFileDialog::getExistingDirectory(nullptr, FOLDER_DIALOG_TITLE,
                                                             QString::fromStdString(initial_folder),
                                                             QFileDialog::ShowDirsOnly);
    return folder.toStdString();
}

}  // namespace cuewright
