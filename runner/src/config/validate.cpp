#include "config/validate.h"

#include <string>

#include "config/git_folder.h"
#include "config/path_compare.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::config {
namespace fs = std::filesystem;

namespace {

using E = ConfigError;

// Paths are reported as written.
std::string shown(const fs::path& path) { return util::path_to_utf8(path); }

std::optional<ConfigError> check_managed_codex(const RunnerConfig& runner) {
  const CodexSection& codex = runner.codex;
  const int set = int(codex.codex_home.has_value()) + int(codex.path_prepend.has_value()) +
                  int(codex.model_token_file.has_value());
  if (set == 0 || set == 3) return std::nullopt;
  std::string missing;
  auto add = [&missing](bool present, const char* key) {
    if (present) return;
    if (!missing.empty()) missing += ", ";
    missing += key;
  };
  add(codex.codex_home.has_value(), "codex_home");
  add(codex.path_prepend.has_value(), "path_prepend");
  add(codex.model_token_file.has_value(), "model_token_file");
  return E::IncompleteManagedCodex{runner.name, missing};
}

bool printable(std::string_view name) {
  if (!util::is_valid_utf8(name)) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    util::DecodedChar d = util::decode_utf8_at(name, pos);
    if (util::is_control(d.code_point)) return false;
    pos += d.length;
  }
  return true;
}

// The shared git folder of a checkout, resolved; none when there is no
// checkout there (yet).
std::optional<fs::path> resolved_git_folder(PathResolver& resolver, const fs::path& checkout) {
  auto folder = checkout_shared_git_folder(checkout);
  if (!folder.ok()) return std::nullopt;
  return resolver.resolve(*folder);
}

}  // namespace

std::vector<fs::path> workdir_paths(const WorkdirConfig& workdir) {
  std::vector<fs::path> out{workdir.path};
  if (workdir.worktrees_dir) out.push_back(*workdir.worktrees_dir);
  return out;
}

std::optional<ConfigError> validate_config(const Config& config) {
  const auto& runners = config.runner;
  const auto& workdirs = config.workdir;

  // 1. The daemon keeps one session per runner; past the cap it would not cope.
  if (runners.size() > MAX_RUNNERS) return E::TooManyRunners{runners.size(), MAX_RUNNERS};

  // 2. Dispatch is per project.
  for (const RunnerConfig& r : runners) {
    if (!r.project_slug || util::trim(*r.project_slug).empty()) {
      return E::MissingProjectSlug{r.name};
    }
  }

  // 3. The managed Codex keys come as a set.
  for (const RunnerConfig& r : runners) {
    if (auto error = check_managed_codex(r)) return error;
  }

  // Names are shown on terminals (status, lists, the terminal UI): one
  // holding escape sequences would drive the terminal it is shown on.
  for (const RunnerConfig& r : runners) {
    if (!printable(r.name)) return E::UnprintableRunnerName{r.name};
  }

  // 4. Names and ids identify runners.
  for (std::size_t i = 0; i < runners.size(); ++i) {
    for (std::size_t j = i + 1; j < runners.size(); ++j) {
      if (runners[i].name == runners[j].name) return E::DuplicateName{runners[i].name};
      if (runners[i].runner_id == runners[j].runner_id) {
        return E::DuplicateRunnerId{runners[i].runner_id};
      }
    }
  }

  // 5. Pool sizes, then names against later work dirs, one work dir at a time.
  for (std::size_t i = 0; i < workdirs.size(); ++i) {
    if (workdirs[i].pool_size == 0) return E::PoolSizeTooSmall{workdirs[i].name};
    for (std::size_t j = i + 1; j < workdirs.size(); ++j) {
      if (workdirs[i].name == workdirs[j].name) return E::DuplicateWorkdirName{workdirs[i].name};
    }
  }

  // Resolving asks the file system, so each path is resolved once (and each
  // folder prefix once) rather than once per pair it takes part in.
  PathResolver resolver;
  std::vector<std::vector<fs::path>> owned;           // as configured, for messages
  std::vector<std::vector<fs::path>> owned_resolved;  // compared
  owned.reserve(workdirs.size());
  owned_resolved.reserve(workdirs.size());
  for (const WorkdirConfig& w : workdirs) {
    owned.push_back(workdir_paths(w));
    owned_resolved.emplace_back();
    for (const fs::path& p : owned.back()) owned_resolved.back().push_back(resolver.resolve(p));
  }
  auto overlap = [](const fs::path& a, const fs::path& b) {
    return relate_resolved(a, b) != PathRelation::Disjoint;
  };

  // 6. No two git trees of work dirs may overlap, a work dir's own two included.
  for (std::size_t i = 0; i < workdirs.size(); ++i) {
    const WorkdirConfig& w = workdirs[i];
    if (w.worktrees_dir && overlap(owned_resolved[i][0], owned_resolved[i][1])) {
      return E::WorkdirPathCollision{w.name, shown(w.path), w.name, shown(*w.worktrees_dir)};
    }
    for (std::size_t j = i + 1; j < workdirs.size(); ++j) {
      for (std::size_t a = 0; a < owned[i].size(); ++a) {
        for (std::size_t b = 0; b < owned[j].size(); ++b) {
          if (overlap(owned_resolved[i][a], owned_resolved[j][b])) {
            return E::WorkdirPathCollision{w.name, shown(owned[i][a]), workdirs[j].name,
                                           shown(owned[j][b])};
          }
        }
      }
    }
  }

  // 6b. One pool per git folder: a clone and its linked worktree share one
  // (its configuration, exclude, attributes and refs), and what an agent of
  // one pool writes there the other pool could not tell from the user's.
  // Checkouts that do not exist yet share nothing.
  std::vector<std::optional<fs::path>> git_folders;
  for (const WorkdirConfig& w : workdirs)
    git_folders.push_back(resolved_git_folder(resolver, w.path));
  for (std::size_t i = 0; i < workdirs.size(); ++i) {
    if (!git_folders[i]) continue;
    for (std::size_t j = i + 1; j < workdirs.size(); ++j) {
      if (git_folders[j] != git_folders[i]) continue;
      return E::SharedGitFolder{workdirs[i].name, shown(workdirs[i].path),
                                "work dir " + workdirs[j].name, shown(workdirs[j].path),
                                shown(*git_folders[i])};
    }
  }

  // Unbound runners work in their own trees; bound ones take no part below.
  std::vector<fs::path> working_dirs(runners.size());
  for (std::size_t i = 0; i < runners.size(); ++i) {
    if (!runners[i].workdir) working_dirs[i] = resolver.resolve(runners[i].workspace.working_dir);
  }

  // 7. An unbound runner must not work inside a pooled work dir's trees.
  for (std::size_t r = 0; r < runners.size(); ++r) {
    if (runners[r].workdir) continue;
    for (std::size_t i = 0; i < workdirs.size(); ++i) {
      for (std::size_t p = 0; p < owned[i].size(); ++p) {
        if (overlap(working_dirs[r], owned_resolved[i][p])) {
          return E::RunnerWorkdirCollision{runners[r].name, shown(runners[r].workspace.working_dir),
                                           workdirs[i].name, shown(owned[i][p])};
        }
      }
    }
  }

  // 7b. Nor in another checkout of a pooled work dir's git folder.
  for (const RunnerConfig& r : runners) {
    if (r.workdir) continue;
    const std::optional<fs::path> folder = resolved_git_folder(resolver, r.workspace.working_dir);
    if (!folder) continue;
    for (std::size_t i = 0; i < workdirs.size(); ++i) {
      if (git_folders[i] != folder) continue;
      return E::SharedGitFolder{workdirs[i].name, shown(workdirs[i].path), "runner " + r.name,
                                shown(r.workspace.working_dir), shown(*folder)};
    }
  }

  // 8. References name existing work dirs.
  for (const RunnerConfig& r : runners) {
    if (!r.workdir) continue;
    bool known = false;
    for (const WorkdirConfig& w : workdirs) known = known || w.name == *r.workdir;
    if (!known) return E::UnknownWorkdir{r.name, *r.workdir};
  }

  // 9. Unbound runners need trees of their own.
  for (std::size_t i = 0; i < runners.size(); ++i) {
    if (runners[i].workdir) continue;
    for (std::size_t j = i + 1; j < runners.size(); ++j) {
      if (runners[j].workdir) continue;
      const fs::path& a = runners[i].workspace.working_dir;
      const fs::path& b = runners[j].workspace.working_dir;
      switch (relate_resolved(working_dirs[i], working_dirs[j])) {
        case PathRelation::Disjoint:
          break;
        case PathRelation::Equal:
          return E::DuplicateWorkingDir{runners[i].name, runners[j].name, shown(a)};
        case PathRelation::FirstInsideSecond:
        case PathRelation::SecondInsideFirst:
          return E::NestedWorkingDir{runners[i].name, shown(a), runners[j].name, shown(b)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace korvel::config
