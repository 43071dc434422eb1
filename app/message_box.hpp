// The run's one line in a small message box, for a program started without a terminal.
#pragma once

#include <string_view>

#include "app/run_sequence.hpp"

namespace cuewright {

// The program's name, the message box's title.
inline constexpr const char* MESSAGE_BOX_TITLE = "Cuewright";

// The object name of the read-only view that shows the box's text in the place of Qt's label,
// breaking a long name anywhere so that it shows whole.
inline constexpr const char* MESSAGE_BOX_TEXT_NAME = "cuewright_message_text";

// Shows text as plain text in a modal message box under the icon of kind (Information,
// Warning, Critical) and waits until it is closed. Its one button is OK, and after a written
// cue sheet (SUCCESS) there is a second one, SHOW_IN_FOLDER_LABEL, beside it; OK is the
// default, so Return and Escape close the box as OK does. Tells whether it was closed with
// the second button.
bool show_message_box(OutcomeKind kind, std::string_view text);

}  // namespace cuewright
