#include "app/qt_dialogs.hpp"

#include <QFileDialog>
#include <QString>

namespace cuewright {

namespace {

// The platform's own dialogs on macOS and Windows; Qt's own on Linux, the same on every
// desktop.
QFileDialog::Options dialog_options() {
#if defined(Q_OS_LINUX)
    return QFileDialog::DontUseNativeDialog;
#else
    return QFileDialog::Options();
#endif
}

}  // namespace

std::string ask_for_midi_file() {
    const QString path = QFileDialog::getOpenFileName(nullptr, FILE_DIALOG_TITLE, QString(),
                                                      FILE_DIALOG_FILTER, nullptr,
                                                      dialog_options());
    return path.toStdString();
}

std::string ask_for_output_folder(const std::string& initial_folder) {
    const QString folder = QFileDialog::getExistingDirectory(
        nullptr, FOLDER_DIALOG_TITLE, QString::fromStdString(initial_folder),
        QFileDialog::ShowDirsOnly | dialog_options());
    return folder.toStdString();
}

}  // namespace cuewright
