#include "app/progress_window.hpp"

#include <QCoreApplication>
#include <QLabel>
#include <QProgressDialog>
#include <QScreen>
#include <QSize>
#include <QString>

#include "app/message_box.hpp"

namespace cuewright {

std::unique_ptr<QProgressDialog> open_progress_window(const std::string& file_path) {
    auto window = std::make_unique<QProgressDialog>();
    window->setWindowTitle(QString::fromUtf8(MESSAGE_BOX_TITLE));
    // A file name that looks like markup shows as it is.
    auto* label = new QLabel(window.get());
    label->setTextFormat(Qt::PlainText);
    window->setLabel(label);
    const std::string name = file_path.substr(file_path.rfind('/') + 1);
    window->setLabelText(QString::fromUtf8(CONVERTING_PREFIX.data(),
                                           static_cast<qsizetype>(CONVERTING_PREFIX.size())) +
                         QString::fromStdString(name));
    // A size of its own, fixed: a tiling compositor (sway) or window manager then floats the
    // window, as it floats the message box, instead of spreading it over the whole output. No
    // wider than the screen, whatever the file's name.
    QSize size = window->sizeHint();
    if (const QScreen* screen = window->screen()) {
        size = size.boundedTo(screen->availableGeometry().size());
    }
    window->setFixedSize(size);
    window->setMinimumDuration(PROGRESS_WINDOW_DELAY_MS);
    // The one window while it is up, and so given the keyboard focus as the dialogs are.
    window->setWindowModality(Qt::ApplicationModal);
    // Kept up until the run ends, the flush after the last row included.
    window->setAutoReset(false);
    window->setAutoClose(false);
    return window;
}

bool update_progress_window(QProgressDialog& window, std::uint64_t done, std::uint64_t total) {
    if (window.maximum() != static_cast<int>(total)) {
        window.setRange(0, static_cast<int>(total));
    }
    window.setValue(static_cast<int>(done));
    // setValue lets Qt handle events only for a modal window already shown.
    QCoreApplication::processEvents();
    return !window.wasCanceled();
}

}  // namespace cuewright
