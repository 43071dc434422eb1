// Cuewright: turns the notes of a MIDI file into a cue sheet CSV.
#include <unistd.h>

#include <QApplication>
#include <QProgressDialog>
#include <cstdint>
#include <memory>
#include <string>

#include "app/display_check.hpp"
#include "app/message_box.hpp"
#include "app/progress_window.hpp"
#include "app/qt_dialogs.hpp"
#include "app/qt_translations.hpp"
#include "app/run_sequence.hpp"
#include "app/show_in_file_manager.hpp"
#include "app/standard_output.hpp"
#include "files/posix_file.hpp"
#include "files/signal_trap.hpp"
#include "settings/settings.hpp"

// LeakSanitizer's check, made by hand in a sanitizer build (scripts/sanitize): GCC tells such
// a build by __SANITIZE_ADDRESS__, clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define CUEWRIGHT_CHECKS_LEAKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CUEWRIGHT_CHECKS_LEAKS 1
#endif
#endif
#ifdef CUEWRIGHT_CHECKS_LEAKS
#include <sanitizer/lsan_interface.h>
#endif

int main(int /*argc*/, char** argv) {
    // Decided before anything is opened: a closed standard output is given /dev/null right
    // after, so that no file or connection of the run takes its number.
    const bool show_box = cuewright::line_needs_message_box(STDOUT_FILENO);
    cuewright::open_missing_standard_streams();

    // Without a display Qt's platform would abort the process, with advice to reinstall: one
    // line with the cause instead, before anything of the toolkit is made.
    const std::string no_display = cuewright::missing_display();
    if (!no_display.empty()) {
        const std::string message =
            std::string(cuewright::NO_DISPLAY_PREFIX) + " (" + no_display + ")\n";
        cuewright::write_fully(STDERR_FILENO, message.data(), message.size());
        return 1;
    }
    cuewright::keep_no_toolkit_settings();

    // Command-line arguments change nothing, so the toolkit does not see them either.
    char program_name[] = "cuewright";
    int toolkit_argc = 1;
    char* toolkit_argv[] = {argv != nullptr && argv[0] != nullptr ? argv[0] : program_name,
                            nullptr};
    // The signals that would end the run (Ctrl+C, Ctrl+\, SIGTERM, SIGHUP and the others the
    // trap takes) are blocked while the toolkit starts its threads, which keep them blocked, so
    // that this thread takes them and can hold them while the cue sheet cannot be left whole
    // (the replace itself holds them back from any thread started later).
    const sigset_t unblocked = cuewright::block_trapped_signals();
    QApplication application(toolkit_argc, toolkit_argv);
    // The desktop entry's name: the app id on Wayland, the startup notification on X11.
    QGuiApplication::setDesktopFileName(QStringLiteral("app.cuewright.Cuewright"));
    // Qt's buttons and labels in the desktop's language; our own texts stay as they are.
    cuewright::load_qt_translations(application);
    cuewright::restore_signal_mask(unblocked);

    // Made when the conversion starts, and gone before the outcome is told.
    std::unique_ptr<QProgressDialog> progress_window;
    const auto show_progress = [&progress_window](const std::string& file_path, std::uint64_t done,
                                                  std::uint64_t total) {
        if (!progress_window) {
            progress_window = cuewright::open_progress_window(file_path);
        }
        return cuewright::update_progress_window(*progress_window, done, total);
    };
    const cuewright::RunDialogs dialogs{cuewright::ask_for_midi_file,
                                        cuewright::ask_for_output_folder, show_progress};
    const std::string CONFIG_FILE = cuewright::config_file_path();
    const cuewright::RunPlaces places{cuewright::home_folder(), CONFIG_FILE};
    const cuewright::RunOutcome outcome = cuewright::run_conversion(dialogs, places);
    progress_window.reset();

    cuewright::write_outcome_line(cuewright::outcome_line(outcome));
    // Started without a terminal (a desktop launcher, the Finder): the line is shown too, and
    // after a written cue sheet the box offers to show it in the file manager.
    // The user's own stop (no file, no folder, Cancel) needs no box to tell them what they chose.
    if (show_box && !outcome.stopped_by_user &&
        cuewright::show_message_box(outcome.kind, outcome.text)) {
        cuewright::show_in_file_manager(outcome.sheet_path);
    }

    // Everything is told and written, so the process ends here, with the toolkit as it
    // stands: the system closes its connections. Qt 6.4's Wayland platform can hang for good
    // in its own teardown. When the main thread has just handed a prepared read to the
    // platform's event thread, and the teardown stops that thread before it has run again (on
    // a busy machine it waits its turn), the thread leaves without giving the read back; the
    // thread that reads the frame events then waits for that read inside libwayland forever,
    // and so does the teardown, which waits for that thread to end.
#ifdef CUEWRIGHT_CHECKS_LEAKS
    // _exit skips the check that the sanitizer makes at exit.
    __lsan_do_leak_check();
#endif
    _exit(outcome.status);
}
