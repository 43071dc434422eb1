// Cuewright: turns the notes of a MIDI file into a cue sheet CSV.
#include <QApplication>
#include <iostream>

#include "app/large_pages.hpp"
#include "app/qt_dialogs.hpp"
#include "app/run_sequence.hpp"
#include "convert/note_timeline.hpp"
#include "settings/settings.hpp"

int main(int /*argc*/, char** argv) {
    // Command-line arguments change nothing, so the toolkit does not see them either.
    char program_name[] = "cuewright";
    int toolkit_argc = 1;
    char* toolkit_argv[] = {argv != nullptr && argv[0] != nullptr ? argv[0] : program_name,
                            nullptr};
    QApplication application(toolkit_argc, toolkit_argv);

    cuewright::large_block_advice = cuewright::ask_for_large_pages;
    const cuewright::RunDialogs dialogs{cuewright::ask_for_midi_file,
                                        cuewright::ask_for_output_folder};
    const cuewright::RunPlaces places{cuewright::home_folder(), cuewright::CONFIG_FILE};
    return cuewright::run_conversion(dialogs, places, std::cout);
}
