#include "config/config_file.h"

#include <system_error>

#include "config/config_toml.h"
#include "config/file_read.h"
#include "config/render_config.h"
#include "platform/atomic_file.h"
#include "platform/dirs.h"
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

Result<Config> load_config(const Paths& paths) {
  const fs::path file = config_toml_path(paths);
  auto text = detail::read_user_file(file);
  if (!text.ok())
    return Err(std::move(text).error().context("reading config at " + util::path_to_utf8(file)));
  auto config = parse_config_toml(*text);
  if (!config.ok())
    return Err(std::move(config).error().context("parsing " + util::path_to_utf8(file)));
  migrate(*config);
  return config;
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

}  // namespace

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
  return {};
}

}  // namespace korvel::config
