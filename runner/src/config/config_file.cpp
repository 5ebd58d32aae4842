#include "config/config_file.h"

#include <system_error>

#include "config/config_toml.h"
#include "config/file_read.h"
#include "config/render_config.h"
#include "platform/atomic_file.h"
#include "platform/dirs.h"
#include "platform/file_identity.h"
#include "platform/os_error.h"
#include "util/path_text.h"

namespace korvel::config {
namespace fs = std::filesystem;

namespace {

// Codex once shipped with this as the written default; it is no longer a valid
// model, so loading forgets it and lets Codex choose.
constexpr std::string_view kRetiredCodexModel = "gpt-5-codex";

void migrate(Config& config) {
  for (RunnerConfig& runner : config.runner) {
    if (runner.codex.model_default == kRetiredCodexModel) runner.codex.model_default.reset();
  }
}

}  // namespace

Result<LoadedConfig> load_config_with_text(const Paths& paths) {
  const fs::path file = config_toml_path(paths);
  auto text = detail::read_user_file(file);
  if (!text.ok())
    return Err(std::move(text).error().context("reading config at " + util::path_to_utf8(file)));
  auto config = parse_config_toml(*text);
  if (!config.ok())
    return Err(std::move(config).error().context("parsing " + util::path_to_utf8(file)));
  migrate(*config);
  return LoadedConfig{std::move(config).value(), std::move(text).value()};
}

Result<Config> load_config(const Paths& paths) {
  TRY_ASSIGN(LoadedConfig loaded, load_config_with_text(paths));
  return std::move(loaded.config);
}

Status save_config(const Paths& paths, const Config& config) {
  TRY(ensure_dirs(paths));
  TRY_ASSIGN(std::string text, render_config_toml(config));
  return write_atomic(config_toml_path(paths), text);
}

namespace {

// A user file kept as a link (a dotfiles repository) is saved where the link
// points: replacing the link by a regular file would silently stop the
// target from being read. A link whose target cannot be resolved is replaced.
fs::path save_target(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(file, ec)) || ec) return file;
  fs::path resolved = fs::canonical(file, ec);
  return ec ? file : resolved;
}

// The name a checked save writes its new text to before the rename; one is
// enough, as only writers holding the config lock use it.
fs::path staged_path(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".staged");
}

// Whether `file` holds `read` (nullopt: does not exist). A file that cannot be
// read now does not hold it.
bool still_holds(const fs::path& file, const std::optional<std::string>& read) {
  std::error_code ec;
  const bool exists = fs::exists(file, ec);
  if (ec) return false;
  if (!read || !exists) return !read && !exists;
  auto now = detail::read_utf8_file(file, read->size());
  return now.ok() && *now == *read;
}

}  // namespace

Result<bool> save_config_if_unchanged(const Paths& paths, const Config& config,
                                      const std::optional<std::string>& read) {
  TRY(ensure_dirs(paths));
  TRY_ASSIGN(std::string text, render_config_toml(config));
  const fs::path target = save_target(config_toml_path(paths));
  const fs::path staged = staged_path(target);
  const std::string shown = "writing " + util::path_to_utf8(target);
  // Written and flushed before the check, so that only the rename is left
  // between the check and the replacement.
  Status written = platform::write_atomic(staged, text);
  if (!written.ok()) return Err(std::move(written).error().context(shown));
  std::error_code ec;
  // The contents compared belong to the file seen before, and the file is
  // seen again last of all: an editor's save can then fall only in the
  // moment between that look and the rename.
  const std::optional<platform::FileIdentity> seen = platform::file_identity(target);
  if (!still_holds(target, read) || platform::file_identity(target) != seen) {
    fs::remove(staged, ec);
    return false;
  }
  fs::rename(staged, target, ec);
  if (ec) {
    Error failed = platform::os_error(ec.value()).context(shown);
    fs::remove(staged, ec);
    return Err(std::move(failed));
  }
  return true;
}

Status write_atomic(const fs::path& file, std::string_view bytes) {
  const fs::path target = save_target(file);
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    Status made = platform::create_dir_all(parent, platform::Access::owner_only);
    if (!made.ok()) return std::move(made).context("creating " + util::path_to_utf8(parent));
  }
  Status written = platform::write_atomic(target, bytes, platform::Access::owner_only);
  if (!written.ok()) return std::move(written).context("writing " + util::path_to_utf8(target));
  return {};
}

Status remove_local_config(const Paths& paths) {
  for (const fs::path& file : {config_toml_path(paths), credentials_toml_path(paths)}) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(file, ec);
    if (ec || st.type() == fs::file_type::not_found) continue;  // absent or unexaminable
    if (!fs::remove(file, ec) && ec) {
      return Err(platform::os_error(ec.value()).context("removing " + util::path_to_utf8(file)));
    }
  }
  // What a checked save that was cut short left: a copy of config.toml.
  std::error_code ec;
  fs::remove(staged_path(save_target(config_toml_path(paths))), ec);
  return {};
}

}  // namespace korvel::config
