// Whether the dialogs have a display to be shown on, asked before the toolkit starts: Qt's
// X11 and Wayland platforms abort the process when they find none.
#pragma once

#include <string>
#include <string_view>

namespace cuewright {

// What standard error says, before the cause in parentheses, when there is no display.
inline constexpr std::string_view NO_DISPLAY_PREFIX =
    "cuewright: no display to show the dialogs on";

// Empty when the toolkit's platform can start: an X display named by DISPLAY or a Wayland
// display named by WAYLAND_DISPLAY (or handed over in WAYLAND_SOCKET) accepts a connection,
// QT_QPA_PLATFORM names a platform that needs neither (offscreen, minimal, vnc...), or the
// system is macOS. Otherwise the cause, as "DISPLAY and WAYLAND_DISPLAY are unset" or "the X
// display :55 does not answer", with the variables' values made safe for a terminal.
std::string missing_display();

}  // namespace cuewright
