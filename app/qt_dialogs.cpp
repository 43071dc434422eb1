/*
 * Runs Qt's blocking file dialogs and hands their answers back as UTF-8 std::string paths, a
 * cancelled dialog's null QString becoming an empty string.
 */
#include "app/qt_dialogs.hpp"

#include <QFileDialog>
#include <QSettings>
#include <QString>

namespace cuewright {

void keep_no_toolkit_settings() {
    const QString folder = QStringLiteral("/dev/null/settings");
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
    // The default format does not reach a QSettings opened explicitly as NativeFormat, so that
    // format's path is moved too.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
}

std::string ask_for_midi_file() {
    // Gives "MIDI Files (*.[mM][iI][dD])" outside macOS; Qt reads the part in parentheses as the
    // pattern.
    const QString filter =
        QStringLiteral("%1 (%2)").arg(FILE_DIALOG_FILTER_LABEL, FILE_DIALOG_PATTERN);
    const QString path = QFileDialog::getOpenFileName(nullptr, FILE_DIALOG_TITLE, QString(), filter,
                                                      nullptr, QFileDialog::HideNameFilterDetails);
    return path.toStdString();
}

std::string ask_for_output_folder(const std::string& initial_folder) {
    const QString folder = QFileDialog::getExistingDirectory(nullptr, FOLDER_DIALOG_TITLE,
                                                             QString::fromStdString(initial_folder),
                                                             QFileDialog::ShowDirsOnly);
    return folder.toStdString();
}

}  // namespace cuewright
