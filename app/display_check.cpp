#include "app/display_check.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#ifndef __APPLE__
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstring>
#include <limits>
#endif

#include "app/run_sequence.hpp"

namespace cuewright {

#ifdef __APPLE__

std::string missing_display() {
    // The window server is always there for a program the user started.
    return {};
}

#else

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Whether the X server DISPLAY names takes a connection, as Qt's X11 platform would make it:
// xcb parses the name, finds the socket or the TCP port and sends the authorization.
bool x_display_answers() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool answers = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return answers;
}

// Whether a compositor listens on the Wayland socket named: a path, or a name in the runtime
// folder, as libwayland reads WAYLAND_DISPLAY.
bool wayland_display_answers(const std::string& name) {
    std::string path = name;
    if (name.front() != '/') {
        const std::string runtime = variable("XDG_RUNTIME_DIR");
        if (runtime.empty()) {
            return false;
        }
        path = runtime + '/' + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    int result = 0;
    do {
        result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    close(fd);
    return result == 0;
}

// A connection the session handed over as a descriptor number; libwayland takes it over,
// so it is only looked at, not used.
bool handed_socket_is_open(const std::string& number) {
    char* end = nullptr;
    errno = 0;
    const long fd = std::strtol(number.c_str(), &end, 10);
    struct stat status {};
    return errno == 0 && end != number.c_str() && *end == '\0' && fd >= 0 &&
           fd <= std::numeric_limits<int>::max() && fstat(static_cast<int>(fd), &status) == 0 &&
           S_ISSOCK(status.st_mode);
}

}  // namespace

std::string missing_display() {
    // An explicit platform list ("wayland;xcb", "xcb:option") that names anything but X11 and
    // Wayland is left to the toolkit: offscreen, minimal, vnc and the others need no display.
    bool try_x = true;
    bool try_wayland = false;
    const std::string platforms = variable("QT_QPA_PLATFORM");
    const std::string wayland_socket = variable("WAYLAND_SOCKET");
    std::string wayland_display = variable("WAYLAND_DISPLAY");
    if (!platforms.empty()) {
        try_x = false;
        std::size_t start = 0;
        while (start <= platforms.size()) {
            std::size_t end = platforms.find(';', start);
            end = end == std::string::npos ? platforms.size() : end;
            const std::string entry = platforms.substr(start, end - start);
            const std::string name = entry.substr(0, entry.find(':'));
            if (name == "xcb") {
                try_x = true;
            } else if (name.rfind("wayland", 0) == 0) {
                try_wayland = true;
            } else if (!name.empty()) {
                return {};
            }
            start = end + 1;
        }
    } else {
        // Qt tries Wayland first when the session names it, then X11.
        try_wayland = !wayland_display.empty() || !wayland_socket.empty() ||
                      variable("XDG_SESSION_TYPE") == "wayland";
    }

    const std::string display = variable("DISPLAY");
    std::vector<std::string> causes;
    if (try_x) {
        if (display.empty()) {
            causes.emplace_back("DISPLAY is unset");
        } else if (x_display_answers()) {
            return {};
        } else {
            causes.push_back("the X display " + terminal_safe(display) + " does not answer");
        }
    }
    if (try_wayland) {
        if (!wayland_socket.empty()) {
            if (handed_socket_is_open(wayland_socket)) {
                return {};
            }
            causes.push_back("WAYLAND_SOCKET " + terminal_safe(wayland_socket) +
                             " is not an open socket");
        } else {
            // libwayland's own name when none is given.
            if (wayland_display.empty()) {
                wayland_display = "wayland-0";
            }
            if (wayland_display_answers(wayland_display)) {
                return {};
            }
            causes.push_back("the Wayland display " + terminal_safe(wayland_display) +
                             " does not answer");
        }
    } else if (platforms.empty()) {
        causes.emplace_back("WAYLAND_DISPLAY is unset");
    }
    if (platforms.empty() && display.empty() && !try_wayland) {
        return "DISPLAY and WAYLAND_DISPLAY are unset";
    }
    std::string joined;
    for (const std::string& cause : causes) {
        joined += (joined.empty() ? "" : " and ") + cause;
    }
    return joined;
}

#endif

}  // namespace cuewright
