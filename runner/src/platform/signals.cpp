// The shutdown signals' names, for every system. Each half (signals_posix.cpp,
// signals_win.cpp) catches its system's own.
#include "platform/signals.h"

namespace korvel::platform {

std::string_view signal_name(ShutdownSignal signal) {
  switch (signal) {
    case ShutdownSignal::kInterrupt:
#ifdef _WIN32
      return "Ctrl+C";
#else
      return "SIGINT";
#endif
    // Linux's signals; Windows never reports them.
    case ShutdownSignal::kHangup:
      return "SIGHUP";
    case ShutdownSignal::kTerminate:
      break;
    // Windows' console events; Linux never reports them.
    case ShutdownSignal::kBreak:
      return "Ctrl+Break";
    case ShutdownSignal::kConsoleClose:
      return "console close";
    case ShutdownSignal::kLogoff:
      return "logoff";
    case ShutdownSignal::kSystemShutdown:
      return "system shutdown";
  }
  return "SIGTERM";
}

}  // namespace korvel::platform
