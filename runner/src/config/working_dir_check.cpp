/*
 * Compares working directories with the data folders of the configured runners and stops at the
 * first conflict. The check over the whole configuration calls the single-directory check once per
 * runner and once per workdir.
 */
#include "config/working_dir_check.h"

#include <fmt/format.h>

#include "config/path_compare.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::config {

Status check_outside_runner_data(const Paths& paths, const Config& config,
                                 const std::filesystem::path& dir, std::optional<util::Uuid> own) {
  if (dir.empty()) return {};
  // Both sides are normalized before the comparison, while the error shows the paths as they were
  // given.
  const std::filesystem::path mine = normalize_path(dir);
  for (const RunnerConfig& r : config.runner) {
    if (own && r.runner_id == *own) continue;
    const std::filesystem::path data = runner_data_dir(paths, r.runner_id);
    const PathRelation relation = relate_resolved(mine, normalize_path(data));
    // With a data folder /d/r1, both /d/r1 and /d/r1/src are refused, but its parent /d passes.
    if (relation == PathRelation::Equal || relation == PathRelation::FirstInsideSecond)
      return Err(Error::format(
          "working directory {} lies inside the data folder of runner {} ({}); removing that "
          "runner would delete it — pick a folder outside {}",
          util::quoted(util::path_to_utf8(dir)), r.name, r.runner_id.to_string(),
          util::quoted(util::path_to_utf8(data))));
  }
  return {};
}

Status check_working_dirs_outside_runner_data(const Paths& paths, const Config& config) {
  for (const RunnerConfig& r : config.runner) {
    if (Status s = check_outside_runner_data(paths, config, r.workspace.working_dir, r.runner_id);
        !s)
      return s;
  }
  for (const WorkdirConfig& w : config.workdir) {
    // A workdir belongs to no runner, so no data folder is exempt.
    if (Status s = check_outside_runner_data(paths, config, w.path); !s) return s;
  }
  return {};
}

}  // namespace korvel::config
