#include "app/message_box.hpp"

#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QString>
#include <QTextDocument>
#include <QTextEdit>
#include <algorithm>
#include <cmath>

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

// Shows the box's text in a read-only text view in the place of Qt's label. The label breaks
// lines only between words, so a folder or file name without spaces that is wider than the
// box was cut off at its edge; the view breaks such a name anywhere. Its width is the text's
// own, up to what Qt gives a long text in a box (half the screen, 500 pixels at most), and
// its height that of the lines it takes. Like the label, the text can be selected and copied
// as it is, and the view never takes the keyboard focus from the buttons.
void show_text_whole(QMessageBox& box, const QString& text) {
    auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (label == nullptr || grid == nullptr) {
        return;  // another Qt's box: its label stays
    }
    int row = 0;
    int column = 0;
    int rows = 0;
    int columns = 0;
    grid->getItemPosition(grid->indexOf(label), &row, &column, &rows, &columns);

    auto* view = new QTextEdit(&box);
    view->setObjectName(QString::fromLatin1(MESSAGE_BOX_TEXT_NAME));
    view->setReadOnly(true);
    view->setTextInteractionFlags(Qt::TextSelectableByMouse);
    view->setFocusPolicy(Qt::NoFocus);
    view->setFrameShape(QFrame::NoFrame);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->viewport()->setAutoFillBackground(false);
    view->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    view->setFont(label->font());
    view->document()->setDocumentMargin(0);
    view->setPlainText(text);

    // Measured in a document of its own: the view's is laid out at the view's width.
    QTextDocument measure;
    measure.setDocumentMargin(0);
    measure.setDefaultFont(view->font());
    measure.setDefaultTextOption(view->document()->defaultTextOption());
    measure.setPlainText(text);
    const QScreen* screen =
        box.screen() != nullptr ? box.screen() : QGuiApplication::primaryScreen();
    const int screen_width = screen != nullptr ? screen->availableGeometry().width() : 1024;
    const int widest = std::min(screen_width / 2, 500);
    const int width = std::min(static_cast<int>(std::ceil(measure.idealWidth())), widest);
    measure.setTextWidth(width);
    view->setLineWrapMode(QTextEdit::FixedPixelWidth);
    view->setLineWrapColumnOrWidth(width);
    view->setFixedSize(width, static_cast<int>(std::ceil(measure.size().height())));

    label->hide();
    grid->addWidget(view, row, column, rows, columns, label->alignment());
}

}  // namespace

bool show_message_box(OutcomeKind kind, std::string_view text) {
    const QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    // The icon tells the kind, so the line's symbol is left out: without an emoji font it
    // would show as an empty box.
    QMessageBox box(icon_for(kind), QString::fromUtf8(MESSAGE_BOX_TITLE), shown, QMessageBox::Ok);
    // A path is shown as it is, even one that looks like markup, and can be selected and copied.
    box.setTextFormat(Qt::PlainText);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    show_text_whole(box, shown);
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
