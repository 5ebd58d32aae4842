#include "config/config_file.h"

#include <system_error>

#include "config/config_toml.h"
#include "config/file_read.h"
#include "config/render_config.h"
#include "config/settled_read.h"
#include "platform/atomic_file.h"
#include "platform/dirs.h"
#include "platform/file_identity.h"
#include "platform/file_mode.h"
#include "platform/os_error.h"
#include "util/path_text.h"

namespace korvel::config {
namespace fs = std::filesystem;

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

constexpr std::string_view kStillWritten =
    "another program was still writing the file when korvel read it; try again once it is saved";

// Codex once shipped with this as the written default; it is no longer a valid
// model, so loading forgets it and lets Codex choose.
constexpr std::string_view kRetiredCodexModel = "gpt-5-codex";

void migrate(Config& config) {
  for (RunnerConfig& runner : config.runner) {
    if (runner.codex.model_default == kRetiredCodexModel) runner.codex.model_default.reset();
  }
}

// A text that does not parse is no proof that the file is whole, whatever its
// stamp says: a file being truncated shows its old one for a moment.
bool config_text_parses(const std::string& text) { return parse_config_toml(text).ok(); }

// A config.toml that is a symbolic link to nothing reads as "No such file or
// directory" although the name is there: the error names the link's target.
Error reading_error(Error e, const fs::path& file, const std::string& shown) {
  std::error_code ec;
  const fs::file_status link = fs::symlink_status(file, ec);
  if (!ec && fs::is_symlink(link) && !fs::exists(file, ec)) {
    const fs::path target = fs::read_symlink(file, ec);
    if (!ec)
      e = std::move(e).context(fmt::format("{} is a symbolic link to {}, which does not exist",
                                           shown, util::path_to_utf8(target)));
  }
  return std::move(e).context("reading config at " + shown);
}

}  // namespace

Result<LoadedConfig> load_config_with_text(const Paths& paths, const detail::Settle& settle) {
  const fs::path file = config_toml_path(paths);
  const std::string shown = util::path_to_utf8(file);
  auto text = detail::read_user_file(file);
  if (!text.ok()) return Err(reading_error(std::move(text).error(), file, shown));
  auto config = parse_config_toml(*text);
  if (!config.ok()) {
    // A file some program is writing at this moment ends early ("encountered
    // end-of-file"): it is read again once it is whole, and the error of one
    // that never was says so.
    auto settled = detail::read_settled(file, settle, config_text_parses);
    if (!settled.ok()) return Err(reading_error(std::move(settled).error(), file, shown));
    if (settled->text != *text) {
      *text = std::move(settled->text);
      config = parse_config_toml(*text);
    }
    if (!config.ok()) {
      Error failed = std::move(config).error();
      if (!settled->settled) failed = std::move(failed).context(std::string(kStillWritten));
      return Err(std::move(failed).context("parsing " + shown));
    }
  }
  migrate(*config);
  return LoadedConfig{std::move(config).value(), std::move(text).value()};
}

Result<SettledConfig> load_settled_config(const Paths& paths, const detail::Settle& settle) {
  const fs::path file = config_toml_path(paths);
  const std::string shown = util::path_to_utf8(file);
  auto read = detail::read_settled(file, settle, config_text_parses);
  if (!read.ok()) return Err(reading_error(std::move(read).error(), file, shown));
  if (!read->settled) return SettledConfig{};
  auto config = parse_config_toml(read->text);
  if (!config.ok()) return Err(std::move(config).error().context("parsing " + shown));
  migrate(*config);
  return SettledConfig{LoadedConfig{std::move(config).value(), std::move(read->text)}};
}

Result<Config> load_config(const Paths& paths) {
  TRY_ASSIGN(LoadedConfig loaded, load_config_with_text(paths));
  return std::move(loaded.config);
}

namespace {

// How a save of config.toml writes the new file: with the owner's part of the
// mode the user gave the file it replaces (a file made read-only stays so;
// bits for others, which it must not have as it can hold a token, are left
// out, as reading it takes them away with a WARN), and stamped as settled,
// since it appears whole.
platform::AtomicWrite config_save(const fs::path& target) {
  platform::AtomicWrite how;
  how.mode = platform::owner_mode(target);
  how.modified = detail::settled_time(platform::file_identity(target), detail::kConfigSettle);
  return how;
}

// write_atomic, with `how` to write the file (given where the save goes).
Status write_through(const fs::path& file, std::string_view bytes,
                     platform::AtomicWrite (*how)(const fs::path& target)) {
  const fs::path target = save_target(file);
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    Status made = platform::create_dir_all(parent, platform::Access::owner_only);
    if (!made.ok()) return std::move(made).context("creating " + util::path_to_utf8(parent));
  }
  Status written = platform::write_atomic(target, bytes, how(target));
  if (!written.ok()) return std::move(written).context("writing " + util::path_to_utf8(target));
  return {};
}

platform::AtomicWrite private_file(const fs::path&) { return {}; }

}  // namespace

Status save_config(const Paths& paths, const Config& config) {
  TRY(ensure_dirs(paths));
  TRY_ASSIGN(std::string text, render_config_toml(config));
  return write_through(config_toml_path(paths), text, config_save);
}

namespace {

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
  Status written = platform::write_atomic(staged, text, config_save(target));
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
  // As every save of the file does: on Windows a reader that holds it open
  // (an editor, a viewer) keeps a plain rename from replacing it.
  Status replaced = platform::replace_file(staged, target);
  if (!replaced.ok()) {
    platform::discard_replacement(staged, target);
    return Err(std::move(replaced).error().context(shown));
  }
  return true;
}

Status write_atomic(const fs::path& file, std::string_view bytes) {
  return write_through(file, bytes, private_file);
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
