#include "workspace/config_record.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <system_error>

#include "util/async/blocking.h"
#include "util/async/co_try.h"
#include "util/path_text.h"
#include "util/text.h"
#include "workspace/git.h"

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

std::optional<std::string> alternates_text(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
  const fs::path alternates = common_git_dir / "objects" / "info" / "alternates";
  auto read = [alternates] { return alternates_text(alternates); };
  record.alternates = co_await async::spawn_blocking(read);
  co_return record;
}

async::awaitable<Result<std::vector<std::string>>> revert_config(fs::path canonical,
                                                                 fs::path common_git_dir,
                                                                 const ConfigRecord& recorded) {
  auto repo_guard = co_await lock_repository(canonical);
  CO_TRY_ASSIGN(ConfigRecord now, co_await read_config_record(canonical, common_git_dir));
  std::vector<std::string> reverted;
  const auto was = values_by_key(recorded.entries);
  const auto is = values_by_key(now.entries);
  std::set<std::string> keys;
  for (const auto& [key, values] : was) keys.insert(key);
  for (const auto& [key, values] : is) keys.insert(key);
  const std::string file = path_text(common_git_dir / "config");
  for (const std::string& key : keys) {
    auto before = was.find(key);
    auto after = is.find(key);
    const std::vector<std::string> none;
    const std::vector<std::string>& old_values = before == was.end() ? none : before->second;
    const std::vector<std::string>& new_values = after == is.end() ? none : after->second;
    if (old_values == new_values) continue;
    if (!new_values.empty()) {
      std::vector<std::string> args{"config", "--file", file, "--unset-all", key};
      auto unset = co_await run_git(canonical, std::move(args));
      if (!unset.ok()) co_return Err(std::move(unset).error());
    }
    for (const std::string& value : old_values) {
      std::vector<std::string> args{"config", "--file", file, "--add", key, value};
      auto added = co_await run_git(canonical, std::move(args));
      if (!added.ok()) co_return Err(std::move(added).error());
    }
    reverted.push_back(fmt::format("{} was {}; put back to {}", key, values_text(new_values),
                                   values_text(old_values)));
  }
  if (now.alternates != recorded.alternates) {
    const fs::path alternates = common_git_dir / "objects" / "info" / "alternates";
    auto restore = [alternates, text = recorded.alternates]() -> Status {
      std::error_code ec;
      if (!text) {
        fs::remove(alternates, ec);
      } else {
        std::ofstream out(alternates, std::ios::binary | std::ios::trunc);
        out << *text;
        out.flush();
        if (!out) ec = std::make_error_code(std::errc::io_error);
      }
      if (ec) return Err(Error(ec.message()).context("restoring objects/info/alternates"));
      return ok_status();
    };
    CO_TRY(co_await async::spawn_blocking(restore));
    reverted.push_back(
        fmt::format("objects/info/alternates was {}; put back to {}",
                    now.alternates ? util::quoted(*now.alternates) : "(none)",
                    recorded.alternates ? util::quoted(*recorded.alternates) : "(none)"));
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
