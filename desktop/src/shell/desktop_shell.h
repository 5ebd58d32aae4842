// The desktop program's shell on GTK and WebKitGTK: the one main window around
// the embedded front end, its page API, the View menu with zoom, the tray,
// close-to-tray, the navigation guard, single instance with deep links
// forwarded from a second launch, and the exit path that stops the managed
// daemons.
#pragma once

namespace korvel::desktop {

// The program's entry: banner, settings, application context, then the GTK
// main loop. Returns the process's exit status.
int desktop_main(int argc, char** argv);

}  // namespace korvel::desktop
