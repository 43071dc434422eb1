// The message box itself, shown in process on the offscreen platform and answered with Return.
#include "app/message_box.hpp"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <string>

#include "app/run_sequence.hpp"

namespace cuewright {
namespace {

// What the box showed, read while it was open.
struct SeenBox {
    bool seen = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat label_format = Qt::AutoText;
    QMessageBox::StandardButtons buttons;
    bool closed_by_return = false;
};

// Waits for the box to be open, notes what it shows, then presses Return in it.
void answer_box(SeenBox& seen) {
    QTimer::singleShot(10, [&seen] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            answer_box(seen);
            return;
        }
        seen.seen = true;
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.icon = box->icon();
        if (const auto* label = box->findChild<QLabel*>("qt_msgbox_label")) {
            seen.label_format = label->textFormat();
        }
        seen.buttons = box->standardButtons();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(box, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(box, &release);
        seen.closed_by_return = !box->isVisible();
        if (!seen.closed_by_return) {
            box->done(QMessageBox::Cancel);  // so that the test goes on and reports it
        }
    });
}

// The box shows the run's text, without the line's symbol (the icon tells the kind, and without
// an emoji font the symbol would be an empty box), as plain text, and waits for OK.
TEST(MessageBox, ShowsTheTextUnderTheIconOfItsKindAndWaitsForOk) {
    struct BoxCase {
        OutcomeKind kind;
        std::string text;
        QMessageBox::Icon icon;
    };
    const BoxCase cases[] = {
        {OutcomeKind::SUCCESS, "CSV exported: /home/me/Cues/song_timecode.csv",
         QMessageBox::Information},
        {OutcomeKind::WARNING, "No valid note_on events found.", QMessageBox::Warning},
        {OutcomeKind::FAILURE, "No file selected. Exiting.", QMessageBox::Critical},
        // A path that looks like markup is shown as it is, not as bold text.
        {OutcomeKind::SUCCESS, "CSV exported: /tmp/<b>loud</b> & <i>soft</i>_timecode.csv",
         QMessageBox::Information},
    };
    for (const BoxCase& box_case : cases) {
        SCOPED_TRACE(box_case.text);
        SeenBox seen;
        answer_box(seen);
        show_message_box(box_case.kind, box_case.text);
        // It waited: it returned only after the box had been seen open and answered.
        ASSERT_TRUE(seen.seen);
        EXPECT_TRUE(seen.closed_by_return);
        EXPECT_EQ(seen.title.toStdString(), "Cuewright");
        EXPECT_EQ(seen.text.toStdString(), box_case.text);
        EXPECT_EQ(seen.icon, box_case.icon);
        EXPECT_EQ(seen.label_format, Qt::PlainText);
        EXPECT_EQ(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the box is still open";
    }
}

}  // namespace
}  // namespace cuewright

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
