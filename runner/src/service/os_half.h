// What backend.cpp needs that differs by operating system; each half
// (backend_posix.cpp, backend_win.cpp) also defines make_service_backend.
#pragma once

#include <filesystem>
#include <string>

namespace korvel::service::detail {

// Whether `text`, the UTF-8 form path_to_utf8 gave of `path`, is that path as
// it stands: on Linux when the bytes are valid UTF-8, on Windows when the
// UTF-16 name holds no unpaired surrogate (which path_to_utf8 replaces).
bool utf8_form_is_exact(const std::filesystem::path& path, const std::string& text);

}  // namespace korvel::service::detail
