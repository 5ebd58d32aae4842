// What the main window's web process and the shell say to each other about
// the navigation guard (nav_guard_extension.cpp runs in the web process).
#pragma once

namespace korvel::desktop {

// The folder beside the program that holds the web process's part of the
// guard, a module WebKit loads into each of the window's web processes.
inline constexpr const char* kWebProcessFolder = "web-process";

// Sent by the web process when it has stopped the main frame's document
// request for a server page: parameters (refused URL, bounce target, whether
// it is the sign-in exchange's redirect back to where the sign-in started).
inline constexpr const char* kNavBlockedMessage = "korvel-nav-blocked";

}  // namespace korvel::desktop
