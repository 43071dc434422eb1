// The real Qt dialogs, shown in process and answered from a timer while they wait modally. Run
// on Qt's offscreen platform and on a bare X server (Xvfb, no desktop environment), where Qt
// has no dialogs of a platform theme to offer and shows its own.
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QLocale>
#include <QObject>
#include <QPushButton>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <QtTest>
#include <algorithm>
#include <functional>
#include <string>

#include "app/qt_dialogs.hpp"
#include "app/qt_translations.hpp"

namespace cuewright {
namespace {

// What the open dialog looked like when it was found.
struct SeenDialog {
    bool found = false;
    int shown_file_dialogs = 0;
    bool modal = false;
    bool active_modal = false;
    QString title;
    QStringList name_filters;
    // What Qt's own dialog shows in its filter box.
    QString filter_text;
    QFileDialog::FileMode file_mode = QFileDialog::AnyFile;
    QFileDialog::AcceptMode accept_mode = QFileDialog::AcceptSave;
    QFileDialog::Options options;
    QString directory;
    // Qt's own dialog, drawn with its widgets; a dialog of the platform's leaves the
    // QFileDialog without them and off the screen.
    bool qt_widgets = false;
    QString cancel_text;
    bool closed_by_answer = false;
};

QFileDialog* shown_file_dialog(int& count) {
    QFileDialog* first = nullptr;
    count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QFileDialog*>(widget);
        if (dialog != nullptr && dialog->isVisible()) {
            ++count;
            if (first == nullptr) {
                first = dialog;
            }
        }
    }
    return first;
}

// Polls until a file dialog is shown, notes how it looks, then lets answer close it; one that
// the answer leaves open is cancelled, so that the test goes on to fail. The poll runs inside
// the dialog's own modal loop; a dialog that never shows leaves the call blocked and the
// test's time limit ends it.
void answer_next_dialog(SeenDialog& seen, std::function<void(QFileDialog&)> answer) {
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, &seen, answer]() {
        int count = 0;
        QFileDialog* dialog = shown_file_dialog(count);
        if (dialog == nullptr) {
            return;
        }
        timer->stop();
        timer->deleteLater();
        seen.found = true;
        seen.shown_file_dialogs = count;
        seen.modal = dialog->isModal();
        seen.active_modal = QApplication::activeModalWidget() == dialog;
        seen.title = dialog->windowTitle();
        seen.name_filters = dialog->nameFilters();
        seen.file_mode = dialog->fileMode();
        seen.accept_mode = dialog->acceptMode();
        seen.options = dialog->options();
        seen.directory = dialog->directory().absolutePath();
        const auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
        seen.qt_widgets = !dialog->testAttribute(Qt::WA_DontShowOnScreen) &&
                          dialog->findChild<QLineEdit*>("fileNameEdit") != nullptr &&
                          buttons != nullptr;
        if (const auto* combo = dialog->findChild<QComboBox*>("fileTypeCombo")) {
            seen.filter_text = combo->currentText();
        }
        if (buttons != nullptr && buttons->button(QDialogButtonBox::Cancel) != nullptr) {
            seen.cancel_text = buttons->button(QDialogButtonBox::Cancel)->text();
        }
        answer(*dialog);
        seen.closed_by_answer = !dialog->isVisible();
        if (!seen.closed_by_answer) {
            dialog->reject();
        }
    });
    timer->start();
}

// The path's bytes as the program gets them, for exact comparison and readable failures.
QByteArray bytes_of(const std::string& path) {
    return QByteArray::fromStdString(path);
}

// As a person answers: the text in the dialog's name field, then Return.
void enter_text(QFileDialog& dialog, const QString& text) {
    auto* name_field = dialog.findChild<QLineEdit*>("fileNameEdit");
    if (name_field == nullptr) {
        return;
    }
    name_field->setText(text);
    QTest::keyClick(name_field, Qt::Key_Return);
}

QString make_folder(const QString& parent, const QString& name) {
    const QString path = parent + "/" + name;
    if (!QDir().mkpath(path)) {
        qFatal("cannot make a folder for the test");
    }
    return path;
}

}  // namespace

class QtDialogsTest : public QObject {
    Q_OBJECT

    bool translations_loaded = false;

private slots:
    // As the program does at start.
    void initTestCase() { translations_loaded = load_qt_translations(*qApp); }

    // Qt's texts follow the system locale (here from LANG and LANGUAGE): its translation is
    // loaded and the file dialog's Cancel button speaks the language; under the C locale
    // nothing is loaded, even when LANGUAGE names a language. Our own title and filter stay as
    // they are in every language.
    void qt_texts_follow_the_system_language() {
        struct LanguageCase {
            QLocale::Language language;
            bool loaded;
            QString cancel_text;
        };
        const LanguageCase cases[] = {
            {QLocale::C, false, "Cancel"},
            {QLocale::German, true, "Abbrechen"},
        };
        const QLocale::Language language = QLocale::system().language();
        const LanguageCase* expected = nullptr;
        for (const LanguageCase& language_case : cases) {
            if (language_case.language == language) {
                expected = &language_case;
            }
        }
        if (expected == nullptr) {
            QSKIP("no expectation for this locale: run under LANG=C or LANG=de_DE.UTF-8");
        }
        QCOMPARE(translations_loaded, expected->loaded);

        SeenDialog seen;
        answer_next_dialog(seen, [](QFileDialog& dialog) { dialog.reject(); });
        ask_for_midi_file();
        QVERIFY(seen.found);
        QCOMPARE(seen.cancel_text, expected->cancel_text);
        QCOMPARE(seen.title, QString("Select a MIDI File"));
        QCOMPARE(seen.filter_text, QString("MIDI Files"));
    }

    void file_dialog_looks_as_asked_and_cancel_gives_no_path() {
        SeenDialog seen;
        answer_next_dialog(seen, [](QFileDialog& dialog) { dialog.reject(); });
        const std::string path = ask_for_midi_file();

        QVERIFY(seen.found);
        QCOMPARE(seen.shown_file_dialogs, 1);
        QVERIFY(seen.modal);
        QVERIFY(seen.active_modal);
        QCOMPARE(seen.title, QString("Select a MIDI File"));
        // One filter, whose pattern the user does not read: the box shows its label alone.
        QCOMPARE(seen.name_filters.size(), 1);
        QVERIFY(seen.name_filters.front().startsWith("MIDI Files ("));
        QVERIFY(seen.options.testFlag(QFileDialog::HideNameFilterDetails));
        QCOMPARE(seen.filter_text, QString("MIDI Files"));
        QCOMPARE(seen.file_mode, QFileDialog::ExistingFile);
        QCOMPARE(seen.accept_mode, QFileDialog::AcceptOpen);
        // The desktop's own dialog wherever Qt's platform offers one; on a desktop that offers
        // none, as here, Qt's.
        QVERIFY(!seen.options.testFlag(QFileDialog::DontUseNativeDialog));
        QVERIFY(seen.qt_widgets);
        QCOMPARE(bytes_of(path), QByteArray());
    }

    void file_dialog_gives_the_chosen_path_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("plain name") << "song.mid";
        QTest::newRow("space and accented letter") << "Chanson d\u00E9j\u00E0 vu.mid";
    }

    void file_dialog_gives_the_chosen_path() {
        QFETCH(QString, name);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString midi_path = folder.path() + "/" + name;
        QFile file(midi_path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        SeenDialog seen;
        answer_next_dialog(seen,
                           [midi_path](QFileDialog& dialog) { enter_text(dialog, midi_path); });
        const std::string path = ask_for_midi_file();

        QVERIFY(seen.found);
        QVERIFY(seen.closed_by_answer);
        QCOMPARE(bytes_of(path), midi_path.toUtf8());
    }

    // Qt's own dialog lists the MIDI files of a folder in any case of .mid, and no others.
    void file_dialog_lists_mid_in_any_case() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QStringList listed = {"LOUD.MID", "Song.Mid", "song.mid"};
        for (const QString& name : listed + QStringList{"take.midi", "notes.txt", "mid"}) {
            QFile file(folder.path() + "/" + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }

        QStringList shown;
        SeenDialog seen;
        answer_next_dialog(seen, [&shown, &folder, &listed](QFileDialog& dialog) {
            dialog.setDirectory(folder.path());
            // Qt lists a folder from a thread of its own: wait until the MIDI files are in (a
            // dialog that never lists one of them leaves the test to its time limit).
            const auto* model = dialog.findChild<QFileSystemModel*>();
            const auto lists_all = [&shown, &listed]() {
                return std::all_of(listed.begin(), listed.end(),
                                   [&shown](const QString& name) { return shown.contains(name); });
            };
            while (model != nullptr && !lists_all()) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
                const QModelIndex root = model->index(folder.path());
                shown.clear();
                for (int row = 0; row < model->rowCount(root); ++row) {
                    shown.append(model->index(row, 0, root).data().toString());
                }
            }
            dialog.reject();
        });
        ask_for_midi_file();

        QVERIFY(seen.found);
        shown.sort();
        QCOMPARE(shown, listed);
    }

    void folder_chooser_looks_as_asked_and_cancel_gives_no_folder() {
        QTemporaryDir initial;
        QVERIFY(initial.isValid());

        SeenDialog seen;
        answer_next_dialog(seen, [](QFileDialog& dialog) { dialog.reject(); });
        const std::string folder = ask_for_output_folder(initial.path().toStdString());

        QVERIFY(seen.found);
        QCOMPARE(seen.shown_file_dialogs, 1);
        QVERIFY(seen.modal);
        QVERIFY(seen.active_modal);
        QCOMPARE(seen.title, QString("Select Folder to Save the CSV File"));
        QCOMPARE(seen.file_mode, QFileDialog::Directory);
        QCOMPARE(seen.accept_mode, QFileDialog::AcceptOpen);
        QVERIFY(seen.options.testFlag(QFileDialog::ShowDirsOnly));
        QVERIFY(!seen.options.testFlag(QFileDialog::DontUseNativeDialog));
        QVERIFY(seen.qt_widgets);
        QCOMPARE(seen.directory, initial.path());
        QCOMPARE(bytes_of(folder), QByteArray());
    }

    // Each row opens the chooser at a fresh folder named initial_name, types the full path of
    // its subfolder select_name and presses Return; with no select_name, Return alone keeps the
    // folder the chooser opened at.
    void folder_chooser_gives_the_chosen_folder_data() {
        QTest::addColumn<QString>("initial_name");
        QTest::addColumn<QString>("select_name");
        QTest::newRow("the folder it opened at") << "Cues"
                                                 << "";
        QTest::newRow("a folder below it") << "Cues"
                                           << "Show 2";
        QTest::newRow("accented letters") << "Spectacle \u00E9t\u00E9"
                                          << "Acte \u00C9";
    }

    void folder_chooser_gives_the_chosen_folder() {
        QFETCH(QString, initial_name);
        QFETCH(QString, select_name);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString initial = make_folder(root.path(), initial_name);
        const QString expected =
            select_name.isEmpty() ? initial : make_folder(initial, select_name);

        SeenDialog seen;
        answer_next_dialog(seen, [expected, select_name](QFileDialog& dialog) {
            enter_text(dialog, select_name.isEmpty() ? QString() : expected);
        });
        const std::string folder = ask_for_output_folder(initial.toStdString());

        QVERIFY(seen.found);
        QVERIFY(seen.closed_by_answer);
        QCOMPARE(seen.directory, initial);
        QCOMPARE(bytes_of(folder), expected.toUtf8());
    }
};

}  // namespace cuewright

QTEST_MAIN(cuewright::QtDialogsTest)
#include "qt_dialogs_test.moc"
