#include "app/message_box.hpp"

#include <QMessageBox>
#include <QPushButton>
#include <QString>

#include "app/show_in_file_manager.hpp"

namespace cuewright {

namespace {

QMessageBox::Icon icon_for(OutcomeKind kind) {
    switch (kind) {
        case OutcomeKind::WARNING:
            return QMessageBox::Warning;
        case OutcomeKind::FAILURE:
            return QMessageBox::Critical;
        case OutcomeKind::SUCCESS:
            break;
    }
    return QMessageBox::Information;
}

}  // namespace

bool show_message_box(OutcomeKind kind, std::string_view text) {
    // The icon tells the kind, so the line's symbol is left out: without an emoji font it
    // would show as an empty box.
    QMessageBox box(icon_for(kind), QString::fromUtf8(MESSAGE_BOX_TITLE),
                    QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                    QMessageBox::Ok);
    // A path is shown as it is, even one that looks like markup, and can be selected and copied.
    box.setTextFormat(Qt::PlainText);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPushButton* show_in_folder = nullptr;
    if (kind == OutcomeKind::SUCCESS) {
        // An action of its own, which the desktop's button order puts apart from OK.
        show_in_folder =
            box.addButton(QString::fromUtf8(SHOW_IN_FOLDER_LABEL), QMessageBox::ActionRole);
    }
    box.setDefaultButton(QMessageBox::Ok);
    // With a second button Qt would leave Escape without one.
    box.setEscapeButton(QMessageBox::Ok);
    box.exec();
    return show_in_folder != nullptr && box.clickedButton() == show_in_folder;
}

}  // namespace cuewright
