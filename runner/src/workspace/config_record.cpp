#include "workspace/config_record.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <system_error>

#include "platform/atomic_file.h"
#include "util/async/blocking.h"
#include "util/async/co_try.h"
#include "util/path_text.h"
#include "util/text.h"
#include "workspace/git.h"
#include "workspace/origin_record.h"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;

std::string_view guarded_section(std::string_view key) { return key.substr(0, key.find('.')); }
std::string_view guarded_name(std::string_view key) { return key.substr(key.rfind('.') + 1); }

// Entries of `git config --null --list`: "key\nvalue\0" ("key\0" alone for a
// key set without a value).
std::vector<std::pair<std::string, std::string>> parse_config_list(std::string_view out) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\0', pos);
    if (end == std::string_view::npos) end = out.size();
    std::string_view item = out.substr(pos, end - pos);
    const std::size_t nl = item.find('\n');
    std::string value =
        nl == std::string_view::npos ? std::string() : std::string(item.substr(nl + 1));
    entries.emplace_back(std::string(item.substr(0, nl)), std::move(value));
    pos = end + 1;
  }
  return entries;
}

std::map<std::string, std::vector<std::string>> values_by_key(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [key, value] : entries) out[key].push_back(value);
  return out;
}

// A file's text, read through no link; none when it is no regular file.
std::optional<std::string> regular_file_text(const fs::path& file) {
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() != fs::file_type::regular) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Where a symbolic link leads; none when `file` is no link.
std::optional<std::string> link_target(const fs::path& file) {
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() != fs::file_type::symlink) return std::nullopt;
  fs::path target = fs::read_symlink(file, ec);
  if (ec) return std::string("?");
  return util::path_to_utf8(target);
}

// A whole file, or none, in the place of whatever stands at `file` (a link
// is replaced, never written through).
Status put_file(const fs::path& file, const std::optional<std::string>& text) {
  std::error_code ec;
  if (!text) {
    if (fs::symlink_status(file, ec).type() != fs::file_type::not_found) fs::remove(file, ec);
    if (ec) return Err(Error(ec.message()));
    return ok_status();
  }
  return platform::write_atomic(file, *text, platform::Access::others_read);
}

std::string file_state(const std::optional<std::string>& text,
                       const std::optional<std::string>& link) {
  if (link) return fmt::format("a link to {}", util::quoted(*link));
  return text ? util::quoted(*text) : std::string("(none)");
}

std::string values_text(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) out += (out.empty() ? "" : ", ") + v;
  return out.empty() ? std::string("(none)") : out;
}

}  // namespace

bool is_guarded_config_key(std::string_view key) {
  static const std::set<std::string_view> kWholeSections = {
      "alias",  "credential", "difftool",  "filter",     "gpg",   "http",
      "https",  "include",    "includeif", "mergetool",  "pager", "protocol",
      "remote", "sendemail",  "submodule", "uploadpack", "url"};
  const std::string_view section = guarded_section(key);
  const std::string_view name = guarded_name(key);
  if (kWholeSections.count(section) != 0) return true;
  if (section == "diff") return name == "textconv" || name == "command" || name == "external";
  if (section == "merge") return name == "driver";
  if (section == "core") {
    static const std::set<std::string_view> kCore = {"alternaterefscommand",
                                                     "alternaterefsprefixes",
                                                     "askpass",
                                                     "attributesfile",
                                                     "bare",
                                                     "editor",
                                                     "excludesfile",
                                                     "fsmonitor",
                                                     "gitproxy",
                                                     "hookspath",
                                                     "pager",
                                                     "sparsecheckout",
                                                     "sparsecheckoutcone",
                                                     "sshcommand",
                                                     "worktree"};
    return kCore.count(name) != 0;
  }
  if (name == "gpgsign") return section == "commit" || section == "tag" || section == "push";
  return key == "extensions.worktreeconfig" || key == "user.signingkey" ||
         key == "sequence.editor" || key == "log.showsignature" ||
         key == "fetch.recursesubmodules" || key == "push.recursesubmodules";
}

async::awaitable<Result<ConfigRecord>> read_config_record(fs::path canonical,
                                                          fs::path common_git_dir) {
  std::vector<std::string> args{"config", "--file", path_text(common_git_dir / "config"), "--null",
                                "--list"};
  CO_TRY_ASSIGN(std::string out, co_await run_git(canonical, std::move(args)));
  ConfigRecord record;
  for (auto& entry : parse_config_list(out)) {
    if (is_guarded_config_key(entry.first)) record.entries.push_back(std::move(entry));
  }
  auto read = [common_git_dir, &record] {
    const fs::path alternates = common_git_dir / "objects" / "info" / "alternates";
    record.alternates = regular_file_text(alternates);
    record.alternates_link = link_target(alternates);
    record.config_link = link_target(common_git_dir / "config");
  };
  co_await async::spawn_blocking(read);
  co_return record;
}

namespace {

// A guarded key whose values differ between the record and now.
struct KeyChange {
  std::string key;
  std::vector<std::string> recorded;
  std::vector<std::string> now;
};

std::vector<KeyChange> key_changes(const ConfigRecord& recorded, const ConfigRecord& now) {
  auto was = values_by_key(recorded.entries);
  auto is = values_by_key(now.entries);
  std::set<std::string> keys;
  for (const auto& [key, values] : was) keys.insert(key);
  for (const auto& [key, values] : is) keys.insert(key);
  std::vector<KeyChange> changes;
  for (const std::string& key : keys) {
    KeyChange change{key, std::move(was[key]), std::move(is[key])};
    if (change.recorded != change.now) changes.push_back(std::move(change));
  }
  return changes;
}

std::string config_file_state(const std::optional<std::string>& link) {
  return link ? fmt::format("a link to {}", util::quoted(*link)) : std::string("a regular file");
}

}  // namespace

std::vector<ConfigChange> config_changes(const ConfigRecord& recorded, const ConfigRecord& now,
                                         std::string_view verb) {
  std::vector<ConfigChange> changes;
  if (now.config_link != recorded.config_link) {
    changes.push_back(
        {"the configuration file",
         fmt::format("the configuration file was {}; {} {}", config_file_state(now.config_link),
                     verb, config_file_state(recorded.config_link))});
  }
  for (const KeyChange& change : key_changes(recorded, now)) {
    changes.push_back({change.key, without_url_credentials(fmt::format(
                                       "{} was {}; {} {}", change.key, values_text(change.now),
                                       verb, values_text(change.recorded)))});
  }
  if (now.alternates != recorded.alternates || now.alternates_link != recorded.alternates_link) {
    changes.push_back({"objects/info/alternates",
                       fmt::format("objects/info/alternates was {}; {} {}",
                                   file_state(now.alternates, now.alternates_link), verb,
                                   file_state(recorded.alternates, recorded.alternates_link))});
  }
  return changes;
}

std::vector<std::string> change_lines(const std::vector<ConfigChange>& changes) {
  std::vector<std::string> lines;
  for (const ConfigChange& change : changes) lines.push_back(change.line);
  return lines;
}

async::awaitable<Result<std::vector<ConfigChange>>> revert_config(fs::path canonical,
                                                                  fs::path common_git_dir,
                                                                  const ConfigRecord& recorded) {
  auto repo_guard = co_await lock_repository(canonical);
  CO_TRY_ASSIGN(ConfigRecord now, co_await read_config_record(canonical, common_git_dir));
  std::vector<ConfigChange> reverted = config_changes(recorded, now, "put back to");
  const fs::path config_file = common_git_dir / "config";
  if (recorded.config_link && now.config_link != recorded.config_link) {
    // The user's own link, moved: it leads where it led again.
    auto relink = [config_file, target = *recorded.config_link]() -> Status {
      std::error_code ec;
      fs::remove(config_file, ec);
      fs::create_symlink(util::path_from_utf8(target), config_file, ec);
      if (ec) return Err(Error(ec.message()));
      return ok_status();
    };
    Status relinked = co_await async::spawn_blocking(relink);
    if (!relinked.ok()) {
      co_return Err(std::move(relinked).error().context(
          fmt::format("putting back the symbolic link {}", util::quoted(path_text(config_file)))));
    }
    CO_TRY_ASSIGN(ConfigRecord linked, co_await read_config_record(canonical, common_git_dir));
    now = std::move(linked);
  } else if (now.config_link && !recorded.config_link) {
    // git writes a configuration key through a link into its target: the
    // file is made regular first, holding what the link led to, and its
    // keys are put back below.
    auto unlink = [config_file]() -> Status {
      std::ifstream in(config_file, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return platform::write_atomic(config_file, text, platform::Access::others_read);
    };
    Status made = co_await async::spawn_blocking(unlink);
    if (!made.ok()) {
      co_return Err(std::move(made).error().context(fmt::format(
          "replacing the symbolic link {} by a regular file", util::quoted(path_text(config_file)))));
    }
    CO_TRY_ASSIGN(ConfigRecord regular, co_await read_config_record(canonical, common_git_dir));
    now = std::move(regular);
  }
  const std::string file = path_text(config_file);
  const std::vector<KeyChange> changes = key_changes(recorded, now);
  for (const KeyChange& change : changes) {
    if (!change.now.empty()) {
      std::vector<std::string> args{"config", "--file", file, "--unset-all", change.key};
      auto unset = co_await run_git(canonical, std::move(args));
      if (!unset.ok()) co_return Err(std::move(unset).error());
    }
    for (const std::string& value : change.recorded) {
      std::vector<std::string> args{"config", "--file", file, "--add", change.key, value};
      auto added = co_await run_git(canonical, std::move(args));
      if (!added.ok()) co_return Err(std::move(added).error());
    }
  }
  if (now.alternates != recorded.alternates || now.alternates_link != recorded.alternates_link) {
    const fs::path alternates = common_git_dir / "objects" / "info" / "alternates";
    auto restore = [alternates, text = recorded.alternates,
                    link = recorded.alternates_link]() -> Status {
      Status put = put_file(alternates, text);
      if (put.ok() && link) {
        std::error_code ec;
        fs::create_symlink(util::path_from_utf8(*link), alternates, ec);
        if (ec) put = Err(Error(ec.message()));
      }
      if (!put.ok()) return Err(std::move(put).error().context("restoring objects/info/alternates"));
      return ok_status();
    };
    CO_TRY(co_await async::spawn_blocking(restore));
  }
  co_return reverted;
}

std::vector<fs::path> remove_desk_config(const fs::path& desk_git_dir) {
  std::vector<fs::path> removed;
  for (const fs::path& file :
       {desk_git_dir / "config.worktree", desk_git_dir / "info" / "sparse-checkout"}) {
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) continue;
    if (fs::remove(file, ec) && !ec) removed.push_back(file);
  }
  return removed;
}

}  // namespace korvel::workspace
