// What the append file's shared code (append_file.cpp) asks of each system's
// half (append_file_posix.cpp, append_file_win.cpp): the system's calls on
// the open file, and nothing of AppendFile's own bookkeeping. Internal to
// platform/.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/native_file.h"
#include "util/result.h"

namespace korvel::platform::detail {

void close_append_file(NativeFile file);
// One write of the front of `bytes`: how many bytes the system took (0 when
// it took none), or its error.
Result<std::size_t> append_some(NativeFile file, std::string_view bytes);

}  // namespace korvel::platform::detail
