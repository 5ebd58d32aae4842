#include "workspace/config_record.h"

#include <fmt/format.h>

#include <algorithm>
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
#include "workspace/git_read.h"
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

std::string shown_text(const std::string& text);

std::string file_state(const std::optional<std::string>& text,
                       const std::optional<std::string>& link) {
  if (link) return fmt::format("a link to {}", util::quoted(*link));
  return text ? shown_text(*text) : std::string("(none)");
}

std::string values_text(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) out += (out.empty() ? "" : ", ") + v;
  return out.empty() ? std::string("(none)") : out;
}

// "<ref> <object>" lines, sorted by ref.
std::vector<std::pair<std::string, std::string>> parse_replace_refs(std::string_view out) {
  std::vector<std::pair<std::string, std::string>> refs;
  for (std::string_view rest = out; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = util::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t blank = line.rfind(' ');
    if (line.empty() || blank == std::string_view::npos) continue;
    refs.emplace_back(std::string(line.substr(0, blank)), std::string(line.substr(blank + 1)));
  }
  std::sort(refs.begin(), refs.end());
  return refs;
}

// A file's text for a line of the log and the run's history: quoted, and
// cut (saying so) when long.
std::string shown_text(const std::string& text) {
  constexpr std::size_t kShown = 200;
  if (text.size() <= kShown) return util::quoted(text);
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}… ({} bytes)", util::quoted(text.substr(0, cut)), text.size());
}

}  // namespace

const std::vector<SharedFileField>& shared_files() {
  static const std::vector<SharedFileField> kFiles = {
      {"objects/info/alternates", &ConfigRecord::alternates, &ConfigRecord::alternates_link},
      {"info/exclude", &ConfigRecord::exclude, &ConfigRecord::exclude_link},
      {"info/attributes", &ConfigRecord::attributes, &ConfigRecord::attributes_link},
      {"info/grafts", &ConfigRecord::grafts, &ConfigRecord::grafts_link},
  };
  return kFiles;
}

std::string with_daemon_exclude_line(const std::optional<std::string>& text) {
  std::string out = text.value_or(std::string());
  for (std::string_view line : git_output_lines(out)) {
    if (util::trim(line) == kDaemonExcludeLine) return out;
  }
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out += kDaemonExcludeLine;
  out.push_back('\n');
  return out;
}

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
  // Replace refs are read as refs (a packed one too); honouring them is
  // off for the daemon's git, which makes no difference to the listing.
  std::vector<std::string> replace_args{"for-each-ref", "--format=%(refname) %(objectname)",
                                        "refs/replace/"};
  CO_TRY_ASSIGN(std::string replaced, co_await run_git(canonical, std::move(replace_args)));
  record.replace_refs = parse_replace_refs(replaced);
  auto read = [common_git_dir, &record] {
    for (const SharedFileField& field : shared_files()) {
      const fs::path file = common_git_dir / util::path_from_utf8(std::string(field.name));
      record.*field.text = regular_file_text(file);
      record.*field.link = link_target(file);
    }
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

// A replace ref whose object differs between the record and now (none: no such ref).
struct ReplaceChange {
  std::string ref;
  std::optional<std::string> recorded;
  std::optional<std::string> now;
};

std::vector<ReplaceChange> replace_changes(const ConfigRecord& recorded, const ConfigRecord& now) {
  std::map<std::string, ReplaceChange> by_ref;
  for (const auto& [ref, object] : recorded.replace_refs) by_ref[ref].recorded = object;
  for (const auto& [ref, object] : now.replace_refs) by_ref[ref].now = object;
  std::vector<ReplaceChange> changes;
  for (auto& [ref, change] : by_ref) {
    if (change.recorded == change.now) continue;
    change.ref = ref;
    changes.push_back(std::move(change));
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
  for (const SharedFileField& field : shared_files()) {
    const auto& text_now = now.*field.text;
    const auto& link_now = now.*field.link;
    const auto& text_was = recorded.*field.text;
    const auto& link_was = recorded.*field.link;
    if (text_now == text_was && link_now == link_was) continue;
    changes.push_back({std::string(field.name),
                       fmt::format("{} was {}; {} {}", field.name, file_state(text_now, link_now),
                                   verb, file_state(text_was, link_was))});
  }
  for (const ReplaceChange& change : replace_changes(recorded, now)) {
    changes.push_back(
        {change.ref, fmt::format("{} was {}; {} {}", change.ref, change.now.value_or("(none)"),
                                 verb, change.recorded.value_or("(none)"))});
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
      co_return Err(std::move(made).error().context(
          fmt::format("replacing the symbolic link {} by a regular file",
                      util::quoted(path_text(config_file)))));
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
  for (const SharedFileField& field : shared_files()) {
    const auto& text = recorded.*field.text;
    const auto& link = recorded.*field.link;
    if (now.*field.text == text && now.*field.link == link) continue;
    const fs::path file = common_git_dir / util::path_from_utf8(std::string(field.name));
    auto restore = [file, text, link, name = field.name]() -> Status {
      Status put = put_file(file, link ? std::nullopt : text);
      if (put.ok() && link) {
        std::error_code ec;
        fs::create_symlink(util::path_from_utf8(*link), file, ec);
        if (ec) put = Err(Error(ec.message()));
      }
      if (!put.ok()) return Err(std::move(put).error().context(fmt::format("restoring {}", name)));
      return ok_status();
    };
    CO_TRY(co_await async::spawn_blocking(restore));
  }
  for (const ReplaceChange& change : replace_changes(recorded, now)) {
    // A ref not in the record goes; a recorded one gets its object again.
    std::vector<std::string> args =
        change.recorded ? std::vector<std::string>{"update-ref", change.ref, *change.recorded}
                        : std::vector<std::string>{"update-ref", "-d", change.ref};
    auto updated = co_await run_git(canonical, std::move(args));
    if (!updated.ok()) co_return Err(std::move(updated).error());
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
