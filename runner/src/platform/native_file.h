// The system's own handle of an open file, as the platform's file classes
// keep it.
#pragma once

namespace korvel::platform {

#ifdef _WIN32
using NativeFile = void*;  // a HANDLE
inline constexpr NativeFile kNoFile = nullptr;
#else
using NativeFile = int;  // a file descriptor
inline constexpr NativeFile kNoFile = -1;
#endif

}  // namespace korvel::platform
