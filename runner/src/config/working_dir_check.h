// A working directory must never lie in a runner's data folder: removing
// that runner deletes the folder with everything in it, another runner's
// checkout included.
#pragma once

#include <filesystem>
#include <optional>

#include "config/config.h"
#include "config/paths.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::config {

// Fails when `dir` is, or lies inside, the data folder of a runner in
// `config` other than `own` (a runner's own folder may hold its checkout, as
// the first registration places it there).
Status check_outside_runner_data(const Paths& paths, const Config& config,
                                 const std::filesystem::path& dir,
                                 std::optional<util::Uuid> own = std::nullopt);

// The same for every runner's working directory and every [[workdir]] path.
Status check_working_dirs_outside_runner_data(const Paths& paths, const Config& config);

}  // namespace korvel::config
