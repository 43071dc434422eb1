#include "app/run_sequence.hpp"

#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "convert/cue_sheet.hpp"
#include "convert/note_timeline.hpp"
#include "settings/settings.hpp"

namespace cuewright {

namespace {

constexpr int EXIT_WRITTEN = 0;
constexpr int EXIT_STOPPED = 1;
// No folder the system can open has a longer path; a longer remembered text is not a folder.
constexpr std::size_t MAX_FOLDER_PATH_LENGTH = 4096;

RunOutcome stopped(OutcomeKind kind, std::string_view text) {
    return RunOutcome{kind, std::string(text), EXIT_STOPPED};
}

RunOutcome stopped_by_user(std::string_view text) {
    RunOutcome outcome = stopped(OutcomeKind::FAILURE, text);
    outcome.stopped_by_user = true;
    return outcome;
}

// The code point of the UTF-8 sequence at the start of text and its length in bytes; a length
// of 0 when no valid sequence starts there (a stray or cut byte, an overlong form, a surrogate).
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    const std::size_t length = lead < 0x80   ? 1
                               : lead < 0xC2 ? 0
                               : lead < 0xE0 ? 2
                               : lead < 0xF0 ? 3
                               : lead < 0xF5 ? 4
                                             : 0;
    if (length <= 1 || length > text.size()) {
        return {lead, length == 1 ? 1 : 0};
    }
    char32_t code = lead & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) {
            return {0, 0};
        }
        code = code << 6 | (next & 0x3Fu);
    }
    constexpr char32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool valid =
        code >= SMALLEST[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    return {code, valid ? length : 0};
}

// Whether code would move text off its line or out of its order: a line or paragraph
// separator (U+2028, U+2029), which a message box breaks the line at as it does at a line
// feed, or a bidirectional mark or control (the Arabic letter mark U+061C, the left-to-right
// and right-to-left marks U+200E and U+200F, the embeddings and overrides U+202A to U+202E,
// the isolates U+2066 to U+2069), which would show the characters around it in another order
// than the path has them.
bool moves_text(char32_t code) {
    return code == 0x2028 || code == 0x2029 || code == 0x061C || code == 0x200E || code == 0x200F ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string terminal_safe(std::string_view text) {
    std::string safe;
    safe.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto [code, length] = decode_utf8(text.substr(at));
        if (length == 0 || code < 0x20 || (code >= 0x7F && code <= 0x9F) || moves_text(code)) {
            safe += '?';
            at += length == 0 ? 1 : length;
        } else {
            safe += text.substr(at, length);
            at += length;
        }
    }
    return safe;
}

namespace {

RunOutcome failed(std::string_view prefix, std::string_view reason) {
    return stopped(OutcomeKind::FAILURE, std::string(prefix) + terminal_safe(reason));
}

constexpr std::string_view NOT_ENOUGH_MEMORY = "not enough memory";

// The failure line of the exception being handled, after prefix: its message, or "not enough
// memory" for a failed allocation. Only for use inside a catch block.
RunOutcome failed_for_exception(std::string_view prefix) {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return failed(prefix, std::string(NOT_ENOUGH_MEMORY));
    } catch (const std::exception& error) {
        return failed(prefix, error.what());
    }
}

bool is_folder(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

}  // namespace

std::string outcome_line(const RunOutcome& outcome) {
    switch (outcome.kind) {
        case OutcomeKind::SUCCESS:
            return "\u2705 " + outcome.text;
        case OutcomeKind::WARNING:
            return "\u26A0\uFE0F " + outcome.text;
        case OutcomeKind::FAILURE:
            break;
    }
    return "\u274C " + outcome.text;
}

std::string initial_output_folder(const std::string& remembered, const std::string& home) {
    if (remembered.size() > MAX_FOLDER_PATH_LENGTH || remembered.find('\0') != std::string::npos) {
        return home;
    }
    std::filesystem::path folder(remembered);
    if (is_folder(folder)) {
        return folder.string();
    }
    // Gone: its nearest existing parent, short of the root.
    for (;;) {
        const std::filesystem::path parent = folder.parent_path();
        if (parent.empty() || parent == folder || parent == parent.root_path()) {
            return home;
        }
        if (is_folder(parent)) {
            return parent.string();
        }
        folder = parent;
    }
}

RunOutcome run_conversion(const RunDialogs& dialogs, const RunPlaces& places) {
    const std::string file_path = dialogs.choose_midi_file();
    if (file_path.empty()) {
        return stopped_by_user(NO_FILE_TEXT);
    }

    const std::optional<std::string> remembered = load_last_output_folder(places.config_file);
    const std::string initial_folder = remembered && !remembered->empty()
                                           ? initial_output_folder(*remembered, places.home_folder)
                                           : places.home_folder;
    const std::string output_folder = dialogs.choose_output_folder(initial_folder);
    if (output_folder.empty()) {
        return stopped_by_user(NO_FOLDER_TEXT);
    }
    save_last_output_folder(output_folder, places.config_file);

    // A stop the window asked for comes back as a failure of the step it stopped; this tells
    // the two apart.
    bool cancelled = false;
    Progress progress;
    if (dialogs.show_progress) {
        progress = [&](std::uint64_t done, std::uint64_t total) {
            cancelled = !dialogs.show_progress(file_path, done, total);
            return !cancelled;
        };
    }

    std::vector<NoteEvent> note_events;
    try {
        note_events = read_note_events(file_path, progress);
    } catch (...) {
        return cancelled ? stopped_by_user(CANCELLED_TEXT)
                         : failed_for_exception(READ_FAILED_PREFIX);
    }
    if (note_events.empty()) {
        return stopped(OutcomeKind::WARNING, NO_NOTES_TEXT);
    }

    std::string output_path;
    try {
        std::vector<CueRow> csv_rows = build_cue_rows(note_events, progress);
        note_events = std::vector<NoteEvent>();  // not needed any more; give the memory back
        output_path = write_cue_sheet(csv_rows, file_path, output_folder, progress);
    } catch (...) {
        return cancelled ? stopped_by_user(CANCELLED_TEXT)
                         : failed_for_exception(WRITE_FAILED_PREFIX);
    }
    return RunOutcome{OutcomeKind::SUCCESS,
                      std::string(EXPORTED_PREFIX) + terminal_safe(output_path), EXIT_WRITTEN,
                      output_path};
}

}  // namespace cuewright
