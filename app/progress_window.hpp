// The window shown while a long conversion runs: the file's name, one bar and Cancel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class QProgressDialog;

namespace cuewright {

// The window stays hidden unless the run lasts longer than this. Well below the second after
// which a wait with nothing on screen looks like a hang, and well above an ordinary show's
// file, which converts in milliseconds (a file of 1M notes takes a quarter of a second here),
// so that such a file never shows it, even at a few times that on a busy machine.
inline constexpr int PROGRESS_WINDOW_DELAY_MS = 700;
inline constexpr std::string_view CONVERTING_PREFIX = "Converting ";

// The window for converting the file at file_path, not shown yet: titled "Cuewright", its
// label "Converting <file name>" (plain text), Qt's own Cancel button in the user's language,
// its size fixed at its own (no wider than the screen), so that a tiling compositor floats it.
// Cancel, Escape and closing the window each cancel it.
std::unique_ptr<QProgressDialog> open_progress_window(const std::string& file_path);

// Moves the bar to done of total, shows the window once the run has lasted the delay (or Qt
// reckons it will, from the progress so far), lets Qt handle what came in meanwhile (a
// click, a key, a repaint), and tells whether to go on: false once it has been cancelled.
bool update_progress_window(QProgressDialog& window, std::uint64_t done, std::uint64_t total);

}  // namespace cuewright
