// How a process is asked to stop, whatever the system: Terminate lets it end
// on its own terms (SIGTERM to its group on Linux), Kill ends it at once
// (SIGKILL).
#pragma once

namespace korvel::platform {

enum class StopRequest { Terminate, Kill };

}  // namespace korvel::platform
