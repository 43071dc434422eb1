// The run's one line in a small message box, for a program started without a terminal.
#pragma once

#include <string_view>

namespace cuewright {

// The program's name, the message box's title.
inline constexpr const char* MESSAGE_BOX_TITLE = "Cuewright";

// Shows line as plain text in a modal message box with an OK button and waits until it is
// closed. The icon follows the line's leading symbol (see message_kind), which the text then
// leaves out (see message_text).
void show_message_box(std::string_view line);

}  // namespace cuewright
