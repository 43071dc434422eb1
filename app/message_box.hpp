// The run's one line in a small message box, for a program started without a terminal.
#pragma once

#include <string_view>

#include "app/run_sequence.hpp"

namespace cuewright {

// The program's name, the message box's title.
inline constexpr const char* MESSAGE_BOX_TITLE = "Cuewright";

// Shows text as plain text in a modal message box with an OK button, under the icon of kind
// (Information, Warning, Critical), and waits until it is closed.
void show_message_box(OutcomeKind kind, std::string_view text);

}  // namespace cuewright
