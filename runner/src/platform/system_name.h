// Which system this build runs on, in the words the cloud and the release
// feed use for it.
#pragma once

#include <string_view>

namespace korvel::platform {

// "linux" or "windows".
std::string_view system_name();

// The processor family the build's releases are made for: "x86_64" or
// "aarch64" on Linux ("unknown" for another); "x86_64" on Windows, which is
// built for that alone.
std::string_view release_architecture();

}  // namespace korvel::platform
