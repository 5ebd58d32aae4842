// korvel_desktop: the desktop program.
#include <unistd.h>

#include "desktop/src/shell/desktop_shell.h"
#include "desktop/src/shell/update_check.h"

int main(int argc, char** argv) {
  int status = korvel::desktop::desktop_main(argc, argv);
  // An installed update has replaced the program: start the new one.
  if (auto exe = korvel::desktop::restart_requested()) {
    execv(exe->c_str(), argv);
    return 1;
  }
  return status;
}
