// The Runners tab's add-runner form: a one-time enrollment token, a host label
// and a working directory, submitted to the enrollment task.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tui/app_data.h"
#include "tui/overlay.h"
#include "tui/text_input.h"

namespace korvel::tui {

// What the screen shows of a secret token: nothing when empty, one "*" per
// byte up to 4 bytes, else its first two characters, "…" and its last two.
std::string mask_token(std::string_view token);

// What a form field shows of its input: a secret one masked, and, when the
// field is focused, the cursor mark where the cursor is. At most `width`
// columns; a longer value shows the part around the cursor (its end when
// not focused).
std::string form_field_value(const TextInput& input, bool focused,
                             std::size_t width = std::string_view::npos);

// "runner-new" under `cache_dir` (the user's own cache folder, which no other
// user can plant a repository in, and no runner's data folder), numbered
// "runner-new-2", … when a runner already works there.
std::filesystem::path add_runner_default_dir(const AppData& data,
                                             const std::filesystem::path& cache_dir);

std::unique_ptr<Overlay> make_add_runner_form(std::string host_name,
                                              std::filesystem::path working_dir);

}  // namespace korvel::tui
