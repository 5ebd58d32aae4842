#include "workspace/pool_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "platform/atomic_file.h"
#include "util/async/blocking.h"
#include "util/async/co_try.h"
#include "util/json/decoder.h"
#include "util/json/writer.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"
#include "workspace/chat_hold.h"
#include "workspace/desk_return.h"
#include "workspace/git.h"
#include "workspace/git_guard.h"
#include "workspace/pending_put_back.h"
#include "workspace/pool_state.h"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& file) {
  return util::quoted(util::decode_utf8_lossy(util::path_to_utf8(file)));
}

}  // namespace

void write_json(json::Writer& w, const OriginUrls& urls) {
  w.begin_object();
  w.member("fetch", urls.fetch);
  w.member("push", urls.push);
  w.end_object();
}

Status decode_json(json::Decoder& d, OriginUrls& out) {
  json::RecordOptions options;
  options.positional = false;
  return d.record(
      "struct OriginUrls",
      [&](json::Fields& f) {
        f.required("fetch", out.fetch);
        f.required("push", out.push);
      },
      options);
}

namespace {

struct StoredRecord {
  std::string shared_git_dir;
  std::optional<OriginUrls> origin;
  std::vector<std::vector<std::string>> entries;
  std::optional<std::string> alternates;
  std::optional<std::string> alternates_link;
  std::optional<std::string> config_link;
  // Added later: a record without them took none of these files.
  std::optional<std::vector<std::vector<std::optional<std::string>>>> shared_files;
  std::optional<std::vector<std::vector<std::string>>> replace_refs;
};

Status decode_json(json::Decoder& d, StoredRecord& out) {
  json::RecordOptions options;
  options.positional = false;
  return d.record(
      "struct PoolRecord",
      [&](json::Fields& f) {
        f.required("shared_git_dir", out.shared_git_dir);
        f.required("origin", out.origin);
        f.required("entries", out.entries);
        f.required("alternates", out.alternates);
        f.required("alternates_link", out.alternates_link);
        f.required("config_link", out.config_link);
        f.defaulted("shared_files", out.shared_files);
        f.defaulted("replace_refs", out.replace_refs);
      },
      options);
}

}  // namespace

fs::path pool_record_path(const fs::path& pool_dir) {
  // Beside the desks' lock and setup records, which start-up reads the same way.
  return pool_dir / "locks" / "shared-config.json";
}

std::string write_pool_record(const PoolRecord& record) {
  std::vector<std::vector<std::string>> entries;
  for (const auto& [key, value] : record.config.entries) entries.push_back({key, value});
  std::string out;
  json::Writer w(out, json::Style::kPretty);
  w.begin_object();
  w.member("shared_git_dir", util::path_to_utf8(record.shared_git_dir));
  w.member("origin", record.origin);
  w.member("entries", entries);
  w.member("alternates", record.config.alternates);
  w.member("alternates_link", record.config.alternates_link);
  w.member("config_link", record.config.config_link);
  // alternates stays where it was; the other files of the shared folder here.
  std::vector<std::vector<std::optional<std::string>>> files;
  for (const SharedFileField& field : shared_files()) {
    if (field.text == &ConfigRecord::alternates) continue;
    files.push_back(
        {std::string(field.name), record.config.*field.text, record.config.*field.link});
  }
  w.member("shared_files", files);
  std::vector<std::vector<std::string>> replaced;
  for (const auto& [ref, object] : record.config.replace_refs) replaced.push_back({ref, object});
  w.member("replace_refs", replaced);
  w.end_object();
  out.push_back('\n');
  return out;
}

Result<PoolRecord> read_pool_record(std::string_view text) {
  TRY_ASSIGN(StoredRecord stored, json::decode<StoredRecord>(text));
  PoolRecord record;
  record.shared_git_dir = util::path_from_utf8(stored.shared_git_dir);
  record.origin = std::move(stored.origin);
  for (auto& entry : stored.entries) {
    if (entry.size() != 2) return Err(Error("an entry is not a key and its value"));
    record.config.entries.emplace_back(std::move(entry[0]), std::move(entry[1]));
  }
  record.config.alternates = std::move(stored.alternates);
  record.config.alternates_link = std::move(stored.alternates_link);
  record.config.config_link = std::move(stored.config_link);
  record.shared_files_recorded = stored.shared_files.has_value() && stored.replace_refs.has_value();
  for (auto& file : stored.shared_files.value_or(decltype(stored.shared_files)::value_type{})) {
    if (file.size() != 3 || !file[0])
      return Err(Error("a shared file is not a name, text and link"));
    auto field = std::find_if(shared_files().begin(), shared_files().end(),
                              [&file](const SharedFileField& f) { return f.name == *file[0]; });
    if (field == shared_files().end()) {
      return Err(Error::format("unknown shared file {}", util::quoted(*file[0])));
    }
    record.config.*field->text = std::move(file[1]);
    record.config.*field->link = std::move(file[2]);
  }
  for (auto& ref : stored.replace_refs.value_or(decltype(stored.replace_refs)::value_type{})) {
    if (ref.size() != 2) return Err(Error("a replace ref is not a name and its object"));
    record.config.replace_refs.emplace_back(std::move(ref[0]), std::move(ref[1]));
  }
  std::sort(record.config.replace_refs.begin(), record.config.replace_refs.end());
  return record;
}

Status store_pool_record(const fs::path& pool_dir, const PoolRecord& record) {
  const fs::path file = pool_record_path(pool_dir);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) {
    return Err(Error(ec.message()).context(fmt::format("writing {}", file_text(file))));
  }
  Status written = platform::write_atomic(file, write_pool_record(record));
  if (!written.ok()) {
    return Err(std::move(written).error().context(fmt::format("writing {}", file_text(file))));
  }
  return ok_status();
}

Result<std::optional<PoolRecord>> load_pool_record(const fs::path& pool_dir) {
  const fs::path file = pool_record_path(pool_dir);
  std::error_code ec;
  const auto type = fs::symlink_status(file, ec).type();
  if (type == fs::file_type::not_found) return std::optional<PoolRecord>{};
  if (type != fs::file_type::regular) {
    return Err(Error::format("reading {}: it is not a regular file", file_text(file)));
  }
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Err(Error::format("reading {}: read failed", file_text(file)));
  auto record = read_pool_record(text);
  if (!record.ok()) {
    return Err(std::move(record).error().context(fmt::format("reading {}", file_text(file))));
  }
  return std::optional<PoolRecord>{std::move(record).value()};
}

namespace {

namespace log = util::log;

// Lock files left in the locks folder: desks that were leased, or chats that
// held the pool, when the last daemon ended.
bool leases_left(const fs::path& pool_dir) {
  if (chat_holds_on_disk(pool_dir) || pending_put_back_on_disk(pool_dir)) return true;
  std::error_code ec;
  fs::directory_iterator it(pool_dir / "locks", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = util::path_to_utf8(it->path().filename());
    if (name.starts_with("wt-") && name.ends_with(".lock.json")) return true;
  }
  return false;
}

async::awaitable<Result<std::optional<OriginUrls>>> origin_now(fs::path canonical) {
  std::vector<std::string> args = git_config_scan_args();
  auto scan = co_await run_git(canonical, std::move(args));
  if (!scan.ok()) co_return Err(std::move(scan).error().context("reading origin's URLs"));
  co_return origin_urls_in_scan(*scan);
}

PoolRecord record_of(const PoolState& state) {
  return PoolRecord{state.common_git_dir, state.origin_urls,
                    state.config_record.value_or(ConfigRecord{})};
}

void take_into_state(PoolState& state, const PoolRecord& record) {
  state.common_git_dir = record.shared_git_dir;
  state.origin_urls = record.origin;
  state.config_record = record.config;
  record_shared_folder(comparable_path(state.canonical), record.shared_git_dir);
  if (record.origin) replace_origin_urls(record.shared_git_dir, *record.origin);
}

}  // namespace

void note_configuration_change(PoolState& state, std::string line) {
  // Bounded: a pool that is never leased must not grow them without end.
  constexpr std::size_t kNotesKept = 64;
  if (state.notes.size() >= kNotesKept) state.notes.erase(state.notes.begin());
  state.notes.push_back(std::move(line));
}

std::string config_key_shown(std::string_view key) { return without_url_credentials(key); }

void record_config_changes(PoolState& state, const std::vector<ConfigChange>& changes,
                           ConfigChangeAction what, std::optional<util::Uuid> run) {
  // The status shows a few: the latest say what the user needs to know.
  constexpr std::size_t kShown = 8;
  const util::Timestamp at = util::system_clock().now();
  for (const ConfigChange& change : changes) {
    if (state.config_changes.size() >= kShown) state.config_changes.pop_front();
    state.config_changes.push_back(PoolConfigChange{config_key_shown(change.key), what, at, run});
  }
}

namespace {

// The daemon's own line, in the clone's info/exclude before the record
// takes the file: the record then holds it, and a return puts it back.
async::awaitable<Status> write_daemon_exclude_line(fs::path common) {
  auto write = [common]() -> Status {
    const fs::path file = common / "info" / "exclude";
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() == fs::file_type::symlink) return ok_status();
    std::optional<std::string> text;
    if (fs::exists(file, ec)) {
      std::ifstream in(file, std::ios::binary);
      text.emplace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    const std::string wanted = with_daemon_exclude_line(text);
    if (text && *text == wanted) return ok_status();
    fs::create_directories(file.parent_path(), ec);
    Status written = platform::write_atomic(file, wanted, platform::Access::others_read);
    if (!written.ok()) {
      return Err(std::move(written).error().context(
          fmt::format("writing {}", util::quoted(path_text(file)))));
    }
    return ok_status();
  };
  co_return co_await async::spawn_blocking(write);
}

async::awaitable<Status> settle_against_record(PoolState& state) {
  const fs::path pool_dir = state.pool_dir;
  auto load = [pool_dir] { return load_pool_record(pool_dir); };
  auto loaded = co_await async::spawn_blocking(load);
  if (!loaded.ok()) {
    co_return Err(std::move(loaded).error().context(
        "the pool's record of the clone's configuration is unreadable (remove the file to take "
        "the configuration as it is now)"));
  }
  auto common = shared_git_dir(state.canonical);
  if (!loaded->has_value()) {
    if (!common.ok())
      co_return Err(Error(common.error()).context("finding the clone's git folder"));
    CO_TRY(co_await write_daemon_exclude_line(*common));
    CO_TRY_ASSIGN(ConfigRecord config, co_await read_config_record(state.canonical, *common));
    CO_TRY_ASSIGN(std::optional<OriginUrls> urls, co_await origin_now(state.canonical));
    PoolRecord record{*common, std::move(urls), std::move(config)};
    auto store = [pool_dir, record] { return store_pool_record(pool_dir, record); };
    CO_TRY(co_await async::spawn_blocking(store));
    take_into_state(state, record);
    co_return ok_status();
  }
  PoolRecord record = std::move(**loaded);
  if (!record.shared_files_recorded) {
    // Written before the record kept them: they are taken as they are now,
    // once (nothing older of theirs was kept to compare with).
    if (common.ok()) {
      CO_TRY(co_await write_daemon_exclude_line(*common));
    }
    CO_TRY_ASSIGN(ConfigRecord now,
                  co_await read_config_record(state.canonical, record.shared_git_dir));
    for (const SharedFileField& field : shared_files()) {
      if (field.text == &ConfigRecord::alternates) continue;
      record.config.*field.text = now.*field.text;
      record.config.*field.link = now.*field.link;
    }
    record.config.replace_refs = now.replace_refs;
    record.shared_files_recorded = true;
    auto store = [pool_dir, record] { return store_pool_record(pool_dir, record); };
    CO_TRY(co_await async::spawn_blocking(store));
  }
  if (common.ok() && *common != record.shared_git_dir) {
    co_return Err(Error::format(
        "the clone's shared git folder is now {}, the pool recorded {} (remove {} if you moved it)",
        util::quoted(path_text(*common)), util::quoted(path_text(record.shared_git_dir)),
        util::quoted(path_text(pool_record_path(pool_dir)))));
  }
  take_into_state(state, record);
  CO_TRY_ASSIGN(ConfigRecord now,
                co_await read_config_record(state.canonical, record.shared_git_dir));
  if (config_changes(record.config, now, "").empty()) {
    // A put-back the last daemon left pending has nothing left to do.
    note_put_back_done(state);
    co_return ok_status();
  }
  auto left = [pool_dir] { return leases_left(pool_dir); };
  if (co_await async::spawn_blocking(left)) {
    auto put_back = co_await revert_config(state.canonical, record.shared_git_dir, record.config);
    if (!put_back.ok()) {
      // Pending, not fatal: the pool leases, takes nothing, and tries again.
      note_put_back_failed(state, util::Uuid{}, put_back.error().full());
      co_return ok_status();
    }
    note_put_back_done(state);
    const std::vector<ConfigChange> reverted = std::move(put_back).value();
    for (const ConfigChange& change : reverted) {
      log::warn(kPoolLogTarget,
                "put back a change to the clone's shared configuration made while desks were "
                "leased or chats held the pool before the restart",
                {{"workdir", state.name()}, {"change", change.line}});
      note_configuration_change(state,
                                "put back a change to the clone's shared configuration made "
                                "while desks were leased or chats held the pool before the "
                                "daemon's restart: " +
                                    change.line);
    }
    record_config_changes(state, reverted, ConfigChangeAction::PutBack, std::nullopt);
    co_return ok_status();
  }
  co_await take_user_configuration(state);
  co_return ok_status();
}

}  // namespace

async::awaitable<bool> agents_may_work(const PoolState& state) {
  if (std::any_of(state.desks.begin(), state.desks.end(), [](const Desk& d) { return d.leased; }))
    co_return true;
  if (!state.chat_holds.empty()) co_return true;
  if (state.put_back_pending) co_return true;
  if (state.earlier_agents_lived) co_return true;
  // The processes are looked for in the system's process table: off the
  // owner task, with the records on disk.
  auto on_disk = [pool_dir = state.pool_dir, alive = state.processes_alive] {
    return chat_holds_on_disk(pool_dir) || pending_put_back_on_disk(pool_dir) ||
           (alive && alive());
  };
  co_return co_await async::spawn_blocking(on_disk);
}

async::awaitable<Status> settle_pool_record(PoolState& state) {
  CO_TRY(co_await settle_against_record(state));
  // Only the last daemon's lineages are known yet: one of them still running
  // here was left by an agent that daemon could not end.
  bool earlier_alive = false;
  if (state.processes_alive) earlier_alive = co_await async::spawn_blocking(state.processes_alive);
  if (earlier_alive) {
    state.earlier_agents_lived = true;
    log::warn(kPoolLogTarget,
              "a process started by an agent of the last daemon still runs; nothing in the "
              "clone's shared files is taken as the user's until it is gone",
              {{"workdir", state.name()}});
  }
  // What the last daemon's chats held the pool for is settled, and their
  // agents went with it: a chat that goes on holds the pool afresh before
  // its agent starts again.
  auto clear = [pool_dir = state.pool_dir] { clear_chat_holds(pool_dir); };
  co_await async::spawn_blocking(clear);
  co_return ok_status();
}

async::awaitable<void> take_user_configuration(PoolState& state) {
  if (!state.config_record) co_return;
  const fs::path pool_dir = state.pool_dir;
  // A pending put-back is tried first: taking waits until it lands.
  co_await retry_pending_put_back(state, false);
  if (state.put_back_pending) co_return;
  if (state.earlier_agents_lived) {
    bool still = false;
    if (state.processes_alive) still = co_await async::spawn_blocking(state.processes_alive);
    if (still) co_return;
    // Gone now, and nothing of theirs can start again: what they may have
    // written meanwhile goes back to the record, as a return puts it back.
    auto put_back = co_await try_put_back_shared_config(state, util::Uuid{}, LockKind::Session);
    if (!put_back.ok()) co_return;  // pending now, tried again like any other
    state.earlier_agents_lived = false;
    log::info(kPoolLogTarget,
              "no process an agent of the last daemon started is left; the clone's shared "
              "files are the pool's record again",
              {{"workdir", state.name()}});
    co_return;
  }
  if (co_await agents_may_work(state)) co_return;  // put back at the next return instead
  // The daemon's own exclude line is in what is taken, whatever the user did
  // with the file: a run's start would write it again, and every return then
  // take it for an agent's.
  if (Status line = co_await write_daemon_exclude_line(state.common_git_dir); !line.ok()) {
    log::warn(kPoolLogTarget, "the daemon's line could not be kept in the clone's info/exclude",
              {{"workdir", state.name()}, {"error", line.error()}});
  }
  auto now = co_await read_config_record(state.canonical, state.common_git_dir);
  if (!now.ok()) {
    log::warn(kPoolLogTarget, "the clone's configuration could not be read",
              {{"workdir", state.name()}, {"error", now.error()}});
    co_return;
  }
  if (config_changes(*state.config_record, *now, "").empty()) co_return;
  auto urls = co_await origin_now(state.canonical);
  if (!urls.ok()) {
    log::warn(kPoolLogTarget, "origin's URLs could not be read",
              {{"workdir", state.name()}, {"error", urls.error()}});
    co_return;
  }
  const std::vector<ConfigChange> changes =
      config_changes(*state.config_record, *now, "taken instead of");
  PoolRecord record = record_of(state);
  record.config = std::move(now).value();
  record.origin = std::move(urls).value();
  auto store = [pool_dir, record] { return store_pool_record(pool_dir, record); };
  if (Status stored = co_await async::spawn_blocking(store); !stored.ok()) {
    // Kept as it was: the change is put back at the next return rather than
    // trusted without a record that outlives the daemon.
    log::error(kPoolLogTarget,
               "the user's change to the clone's configuration could not be recorded",
               {{"workdir", state.name()}, {"error", stored.error()}});
    co_return;
  }
  take_into_state(state, record);
  for (const ConfigChange& change : changes) {
    log::info(kPoolLogTarget,
              "took a change to the clone's shared configuration made while no agent of the "
              "pool's worked",
              {{"workdir", state.name()}, {"change", change.line}});
    note_configuration_change(state,
                              "took a change to the clone's shared configuration made "
                              "while no agent of the pool's worked: " +
                                  change.line);
  }
  record_config_changes(state, changes, ConfigChangeAction::Taken, std::nullopt);
}

}  // namespace korvel::workspace
