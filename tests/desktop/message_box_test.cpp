// The message box itself, shown in process on the offscreen platform and answered with a key
// or a click.
#include "app/message_box.hpp"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QTimer>
#include <string>
#include <vector>

#include "app/run_sequence.hpp"
#include "app/show_in_file_manager.hpp"
#include "tests/midi_fixtures.hpp"
#include "tests/test_support.hpp"

namespace cuewright {
namespace {

// How the box is answered: a key pressed in it, or a click on the button of that label.
struct Answer {
    Qt::Key key = Qt::Key_unknown;
    const char* button = nullptr;
};
const Answer RETURN{Qt::Key_Return, nullptr};

// What the box showed, read while it was open.
struct SeenBox {
    bool seen = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat label_format = Qt::AutoText;
    QMessageBox::StandardButtons buttons;
    std::vector<std::string> button_labels;  // every button's, in the order they were added
    std::string default_button;
    std::string escape_button;
    bool closed_by_answer = false;
    // The view the text is shown in: what it shows, the lines it is laid out in, and whether
    // each line fits its width, the view lies inside the box and the box inside the screen.
    QString shown_text;
    int shown_lines = 0;
    bool lines_fit = false;
    bool view_in_box = false;
    bool box_in_screen = false;
};

// Notes how the box shows its text: in the text view, or where there is none in Qt's own
// label, laid out as the label lays it out (between words only).
void note_text_view(SeenBox& seen, const QMessageBox& box) {
    const auto* view = box.findChild<QTextEdit*>(QString::fromLatin1(MESSAGE_BOX_TEXT_NAME));
    const QWidget* shown = view;
    int width = 0;
    std::vector<QTextLine> lines;
    QTextLayout label_layout;
    if (view != nullptr && view->isVisible()) {
        seen.shown_text = view->toPlainText();
        width = view->viewport()->width();
        for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next()) {
            for (int i = 0; i < block.layout()->lineCount(); ++i) {
                lines.push_back(block.layout()->lineAt(i));
            }
        }
        seen.view_in_box = view->document()->size().height() <= view->viewport()->height();
    } else if (const auto* label = box.findChild<QLabel*>("qt_msgbox_label")) {
        shown = label;
        seen.shown_text = label->text();
        width = label->contentsRect().width();
        label_layout.setText(label->text());
        label_layout.setFont(label->font());
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        label_layout.setTextOption(option);
        label_layout.beginLayout();
        for (QTextLine line = label_layout.createLine(); line.isValid();
             line = label_layout.createLine()) {
            line.setLineWidth(width);
            lines.push_back(line);
        }
        label_layout.endLayout();
        seen.view_in_box = true;
    } else {
        return;
    }
    seen.shown_lines = static_cast<int>(lines.size());
    seen.lines_fit = true;
    for (const QTextLine& line : lines) {
        seen.lines_fit = seen.lines_fit && line.x() + line.naturalTextWidth() <= width;
    }
    const QRect in_box(shown->mapTo(&box, QPoint(0, 0)), shown->size());
    seen.view_in_box = seen.view_in_box && box.rect().contains(in_box);
    seen.box_in_screen = box.frameGeometry().width() <= box.screen()->availableGeometry().width();
}

std::string label_of(const QAbstractButton* button) {
    return button == nullptr ? std::string("(none)") : button->text().toStdString();
}

// Waits for the box to be open, notes what it shows, then answers it.
void answer_box(SeenBox& seen, Answer answer) {
    QTimer::singleShot(10, [&seen, answer] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            answer_box(seen, answer);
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
        for (const QAbstractButton* button : box->buttons()) {
            seen.button_labels.push_back(label_of(button));
        }
        seen.default_button = label_of(box->defaultButton());
        note_text_view(seen, *box);
        seen.escape_button = label_of(box->escapeButton());
        if (answer.button != nullptr) {
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == QString::fromUtf8(answer.button)) {
                    button->click();
                }
            }
        } else {
            QKeyEvent press(QEvent::KeyPress, answer.key, Qt::NoModifier);
            QApplication::sendEvent(box, &press);
            QKeyEvent release(QEvent::KeyRelease, answer.key, Qt::NoModifier);
            QApplication::sendEvent(box, &release);
        }
        seen.closed_by_answer = !box->isVisible();
        if (!seen.closed_by_answer) {
            box->done(QMessageBox::Cancel);  // so that the test goes on and reports it
        }
    });
}

// The box shows the run's text, without the line's symbol (the icon tells the kind, and without
// an emoji font the symbol would be an empty box), as plain text, and waits for OK. Only the
// success box has a second button, "Show in Folder", and OK stays the default there.
TEST(MessageBox, ShowsTheTextUnderTheIconOfItsKindAndWaitsForOk) {
    struct BoxCase {
        OutcomeKind kind;
        std::string text;
        QMessageBox::Icon icon;
        std::vector<std::string> button_labels;
    };
    const std::vector<std::string> ok_only = {"OK"};
    const std::vector<std::string> ok_and_show = {"OK", SHOW_IN_FOLDER_LABEL};
    const BoxCase cases[] = {
        {OutcomeKind::SUCCESS, "CSV exported: /home/me/Cues/song_timecode.csv",
         QMessageBox::Information, ok_and_show},
        {OutcomeKind::WARNING, "No valid note_on events found.", QMessageBox::Warning, ok_only},
        {OutcomeKind::FAILURE, "No file selected. Exiting.", QMessageBox::Critical, ok_only},
        // A path that looks like markup is shown as it is, not as bold text.
        {OutcomeKind::SUCCESS, "CSV exported: /tmp/<b>loud</b> & <i>soft</i>_timecode.csv",
         QMessageBox::Information, ok_and_show},
    };
    for (const BoxCase& box_case : cases) {
        SCOPED_TRACE(box_case.text);
        SeenBox seen;
        answer_box(seen, RETURN);
        const bool show_asked = show_message_box(box_case.kind, box_case.text);
        // It waited: it returned only after the box had been seen open and answered.
        ASSERT_TRUE(seen.seen);
        EXPECT_TRUE(seen.closed_by_answer);
        EXPECT_FALSE(show_asked);
        EXPECT_EQ(seen.title.toStdString(), "Cuewright");
        EXPECT_EQ(seen.text.toStdString(), box_case.text);
        EXPECT_EQ(seen.icon, box_case.icon);
        EXPECT_EQ(seen.label_format, Qt::PlainText);
        // What is on screen: the same text, markup shown as it is.
        EXPECT_EQ(seen.shown_text.toStdString(), box_case.text);
        EXPECT_EQ(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        EXPECT_EQ(seen.button_labels, box_case.button_labels);
        EXPECT_EQ(seen.default_button, "OK");
        EXPECT_EQ(seen.escape_button, "OK");
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the box is still open";
    }
}

// The lines Qt lays text out in as the box's plain-text label does (a document of it, not
// wrapped): a line feed, a line separator or a paragraph separator starts a new one.
int laid_out_lines(const QString& text) {
    QTextDocument document;
    document.setPlainText(text);
    QTextOption no_wrap = document.defaultTextOption();
    no_wrap.setWrapMode(QTextOption::NoWrap);
    document.setDefaultTextOption(no_wrap);
    document.size();  // lays the document out
    int lines = 0;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        lines += block.layout()->lineCount();
    }
    return lines;
}

// The success box of a run whose MIDI file's name holds line and paragraph separators and
// bidirectional marks shows each as "?", as the line does: no part of the name stands on a line
// of its own as a failure would, nor shows in another order.
TEST(MessageBox, ShowsANameThatWouldBreakOrTurnItsTextOnOneLine) {
    const std::string folder = fixtures::make_temp_folder();
    const std::string midi = folder +
                             "/song\xE2\x80\xA8"
                             "Could not write the CSV file: disk on fire\xE2\x80\xA8x\xE2\x80\xA9"
                             "y\xE2\x80\x8F\xD8\x9C"
                             "z.mid";
    fixtures::write_file(midi, fixtures::example_midi());
    const RunDialogs dialogs{[&] { return midi; }, [&](const std::string&) { return folder; }};
    const RunOutcome outcome =
        run_conversion(dialogs, RunPlaces{folder, folder + "/.cuewright_config.json"});
    ASSERT_EQ(outcome.kind, OutcomeKind::SUCCESS) << outcome.text;

    SeenBox seen;
    answer_box(seen, RETURN);
    show_message_box(outcome.kind, outcome.text);
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(seen.text.toStdString(), "CSV exported: " + folder +
                                           "/song?Could not write the CSV file: disk on fire?x?y??"
                                           "z_timecode.csv");
    EXPECT_EQ(laid_out_lines(seen.text), 1);
}

// A folder or file name without spaces, longer than a box is wide, shows whole: laid out in
// lines that each fit the box (broken inside the name), inside the box and the screen, and
// it reads as the text itself when copied. A short text keeps its one line.
TEST(MessageBox, ShowsALongNameWholeWithinTheBox) {
    struct LongCase {
        const char* name;
        std::string text;
        bool several_lines;
    };
    const std::string folder_138 = "/home/me/" + std::string(138, 'F') + "/song_timecode.csv";
    const std::string file_181 = "/home/me/Cues/" + std::string(181 - 14, 'n') + "_timecode.csv";
    const LongCase cases[] = {
        {"a folder name of 138 characters", "CSV exported: " + folder_138, true},
        {"a file name of 181 characters", "CSV exported: " + file_181, true},
        {"a short text", "No valid note_on events found.", false},
    };
    for (const LongCase& long_case : cases) {
        SCOPED_TRACE(long_case.name);
        SeenBox seen;
        answer_box(seen, RETURN);
        show_message_box(OutcomeKind::SUCCESS, long_case.text);
        ASSERT_TRUE(seen.seen);
        EXPECT_EQ(seen.shown_text.toStdString(), long_case.text);
        EXPECT_TRUE(seen.lines_fit) << "a line is wider than the text's place";
        EXPECT_TRUE(seen.view_in_box) << "the text reaches past the box";
        EXPECT_TRUE(seen.box_in_screen);
        if (long_case.several_lines) {
            EXPECT_GT(seen.shown_lines, 1);
        } else {
            EXPECT_EQ(seen.shown_lines, 1);
        }
    }
}

// Return and Escape close the success box as OK does; the second button closes it too and
// is the one answer that asks for the cue sheet to be shown.
TEST(MessageBox, OnlyTheSecondButtonAsksForTheSheetToBeShown) {
    struct AnswerCase {
        const char* name;
        Answer answer;
        bool show_asked;
    };
    const AnswerCase cases[] = {
        {"Return", RETURN, false},
        {"Escape", {Qt::Key_Escape, nullptr}, false},
        {"a click on OK", {Qt::Key_unknown, "OK"}, false},
        {"a click on the second button", {Qt::Key_unknown, SHOW_IN_FOLDER_LABEL}, true},
    };
    for (const AnswerCase& answer_case : cases) {
        SCOPED_TRACE(answer_case.name);
        SeenBox seen;
        answer_box(seen, answer_case.answer);
        const bool show_asked = show_message_box(OutcomeKind::SUCCESS, "CSV exported: /a/b.csv");
        ASSERT_TRUE(seen.seen);
        EXPECT_TRUE(seen.closed_by_answer);
        EXPECT_EQ(show_asked, answer_case.show_asked);
    }
}

}  // namespace
}  // namespace cuewright

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
