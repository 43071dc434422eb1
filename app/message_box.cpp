#include "app/message_box.hpp"

#include <QMessageBox>
#include <QString>

#include "app/standard_output.hpp"

namespace cuewright {

namespace {

QMessageBox::Icon icon_for(MessageKind kind) {
    switch (kind) {
        case MessageKind::WARNING:
            return QMessageBox::Warning;
        case MessageKind::CRITICAL:
            return QMessageBox::Critical;
        case MessageKind::INFORMATION:
            break;
    }
    return QMessageBox::Information;
}

}  // namespace

void show_message_box(std::string_view line) {
    // The icon tells the kind, so the symbol is left out: without an emoji font it would
    // show as an empty box.
    const std::string_view text = message_text(line);
    QMessageBox box(icon_for(message_kind(line)), QString::fromUtf8(MESSAGE_BOX_TITLE),
                    QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                    QMessageBox::Ok);
    // A path is shown as it is, even one that looks like markup, and can be selected and copied.
    box.setTextFormat(Qt::PlainText);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
}

}  // namespace cuewright
