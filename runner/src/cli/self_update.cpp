#include "cli/self_update.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <tuple>

#include "cli/cli_args.h"
#include "cli/handler_support.h"
#include "cli/release_download.h"
#include "cli/version_core.h"
#include "cloud/cloud_client.h"
#include "config/config_file.h"
#include "platform/atomic_file.h"
#include "platform/daemon_process.h"
#include "platform/dirs.h"
#include "platform/file_lock.h"
#include "platform/http/client.h"
#include "platform/http/url.h"
#include "platform/process/capture.h"
#include "platform/process/child.h"
#include "platform/signals.h"
#include "platform/program_file.h"
#include "platform/system_name.h"
#include "platform/terminal.h"
#include "service/signature.h"
#include "util/async/co_try.h"
#include "util/async/select.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::cli {

namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// A feed's reply names one release: a few hundred bytes.
constexpr std::size_t kMaxFeedBytes = std::size_t{1} << 20;
constexpr auto kFeedTimeout = 30s;
constexpr auto kDownloadTimeout = 10min;
constexpr auto kStartProbeLimit = 10s;

struct Release {
  std::string version;
  // The executable itself, swapped in place; when the feed has none for this
  // platform, its installer script ("korvel-installer.ps1" on Windows), run
  // once its signature checks out.
  std::string url;
  std::string signature;
  bool is_installer = false;
};

// The feed's name for the release this program runs as ("linux-x86_64").
std::string release_target() {
  return fmt::format("{}-{}", platform::system_name(), platform::release_architecture());
}

awaitable<Result<platform::FileLock>> acquire_update_lock(const config::Paths& paths) {
  Status made = platform::create_dir_all(paths.data_dir);
  if (!made.ok())
    co_return Err(std::move(made).error().context(
        fmt::format("creating update lock dir {}", util::path_to_utf8(paths.data_dir))));
  std::filesystem::path path = paths.data_dir / ".update.lock";
  auto lock = platform::FileLock::open(path);
  if (!lock.ok())
    co_return Err(std::move(lock).error().context(
        fmt::format("opening update lock {}", util::path_to_utf8(path))));
  Status locked = co_await platform::async_lock(*lock);
  if (!locked.ok())
    co_return Err(std::move(locked).error().context(
        fmt::format("locking update lock {}", util::path_to_utf8(path))));
  co_return std::move(*lock);
}

// The receipt check of this platform: we replace only a regular file that is
// ours, in a folder we may write.
Status check_ownership(const std::filesystem::path& exe) {
  std::error_code ec;
  auto status = std::filesystem::status(exe, ec);
  std::string why;
  if (ec || !std::filesystem::is_regular_file(status))
    why = fmt::format("{} is not a regular file", util::path_to_utf8(exe));
  else if (!platform::may_write_in(exe.parent_path()))
    why = fmt::format("its folder {} is not writable", util::path_to_utf8(exe.parent_path()));
  if (why.empty()) return {};
  return Err(Error(why).context(
      "install receipt does not match this executable — refusing to self-update a binary we "
      "don't own"));
}

awaitable<Result<std::optional<Release>>> query_feed(const http::Client& client,
                                                     const std::string& cloud_url) {
  std::string url = fmt::format("{}/api/v1/runner/releases/latest/?target={}&current={}",
                                strip_trailing_slashes(cloud_url), release_target(),
                                http::encode_path_segment(kProgramVersion));
  http::Request request = http::Request::get(url);
  request.header("Accept", "application/json");
  request.max_body_bytes = kMaxFeedBytes;
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return Err(Error(reply.failure().message).context("GET " + url));
  if (reply->status() == 204) co_return std::optional<Release>();
  if (!reply->head.is_success())
    co_return Err(unexpected_reply(reply->head, cloud::read_response_text(*reply)));
  auto doc = nlohmann::json::parse(reply->body, nullptr, false);
  if (!doc.is_object()) co_return Err(Error("the release feed's reply is not a JSON object"));
  if (doc.value("version", nlohmann::json()).is_null()) co_return std::optional<Release>();
  Release release;
  const nlohmann::json* source = &doc;
  if (!doc.contains("url") && doc.contains("installer")) {
    source = &doc["installer"];
    release.is_installer = true;
    if (!source->is_object())
      co_return Err(Error("the release feed's `installer` is not a JSON object"));
  }
  using Field = std::tuple<const nlohmann::json*, const char*, std::string*>;
  const Field fields[] = {Field{&doc, "version", &release.version},
                          Field{source, "url", &release.url},
                          Field{source, "signature", &release.signature}};
  for (auto [from, name, field] : fields) {
    auto it = from->find(name);
    if (it == from->end() || !it->is_string())
      co_return Err(Error(fmt::format("the release feed's reply has no text `{}`", name)));
    *field = it->get<std::string>();
  }
  co_return std::optional<Release>(std::move(release));
}

std::filesystem::path staging_path(const std::filesystem::path& exe);

// A version the feed names that is not one cannot be compared: saying "already
// on the latest" would hide a broken feed.
Result<bool> newer_than_running(const std::string& version) {
  auto latest = parse_version_core(version);
  if (!latest)
    return Err(Error::format("the release feed names the version {}, which is not a version",
                             util::quoted(cloud::body_excerpt(version))));
  auto running = parse_version_core(kProgramVersion);
  return running && *latest > *running;
}

// Removes a file on every way out of a scope, a cancelled task's unwinding
// included.
struct RemovedOnExit {
  std::filesystem::path path;
  explicit RemovedOnExit(std::filesystem::path p) : path(std::move(p)) {}
  RemovedOnExit(const RemovedOnExit&) = delete;
  RemovedOnExit& operator=(const RemovedOnExit&) = delete;
  ~RemovedOnExit() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// The download, to a file beside the executable, read back once it is whole
// (bounded by the cap): the signature check needs all of it. With
// `interruptible`, Ctrl+C or SIGTERM ends the download, not the process, so
// the partial file goes with it.
awaitable<Result<std::string>> fetch_release(const http::Client& client, http::Request download,
                                             const std::filesystem::path& exe,
                                             const std::string& version, bool interruptible) {
  std::filesystem::path part = staging_path(exe);
  part += ".part";
  const RemovedOnExit removed{part};
  const bool progress = platform::is_terminal(platform::kStderrFd);
  const std::string label = "korvel " + version;
  std::optional<platform::ShutdownSignals> signals;
  if (interruptible) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto installed = platform::ShutdownSignals::install(ex);
    if (!installed.ok())
      co_return Err(std::move(installed).error().context("catching Ctrl+C during the download"));
    signals.emplace(std::move(installed).value());
  }
  Status fetched;
  if (signals) {
    auto stopped = async::task(signals->wait());
    auto downloaded = async::task(
        download_to_file(client, std::move(download), part, kMaxReleaseBytes, label, progress));
    auto raced = co_await async::select_biased(std::move(stopped), std::move(downloaded));
    if (raced.index() == 0) {
      const Result<platform::ShutdownSignal>& caught = std::get<0>(raced);
      co_return Err(Error(fmt::format(
          "interrupted by {}; the partial download was removed and nothing was installed",
          caught.ok() ? platform::signal_name(*caught) : std::string_view("a signal"))));
    }
    fetched = std::move(std::get<1>(raced));
  } else {
    fetched = co_await download_to_file(client, std::move(download), part, kMaxReleaseBytes,
                                        label, progress);
  }
  if (!fetched.ok()) co_return Err(std::move(fetched).error());
  std::ifstream in(part, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) co_return Err(Error("reading the downloaded file back"));
  co_return bytes;
}

// Runs `exe --version`: it must exit 0 and name `version`.
awaitable<Status> probe_start(const std::filesystem::path& exe, const std::string& version) {
  platform::Command command(util::path_to_utf8(exe));
  command.arg("--version").set_stdin(platform::Stdio::null());
  platform::CaptureOptions options;
  options.time_limit = kStartProbeLimit;
  auto ran = co_await platform::run_and_capture(std::move(command), options);
  if (!ran.ok()) co_return Err(std::move(ran).error());
  if (ran->timed_out) co_return Err(Error("it did not answer `--version` within 10 s"));
  if (!ran->status.success())
    co_return Err(Error(fmt::format("`--version` ended with {}", ran->status.describe())));
  // A whole word: "0.1.2" is not named by "korvel 0.1.24".
  bool named = false;
  for (std::string_view word : util::split_white_space(ran->stdout_text)) named |= word == version;
  if (!named)
    co_return Err(Error(fmt::format("it reports {} instead of version {}",
                                    util::quoted(util::trim(ran->stdout_text)), version)));
  co_return Status();
}

// A name beside `exe` that nothing else uses; on Windows one that ends in
// ".exe" as a program's must.
std::filesystem::path staging_path(const std::filesystem::path& exe) {
  std::random_device rd;
  return exe.parent_path() / util::path_from_utf8(fmt::format(
                                 ".{}.update-{:08x}{}", util::path_to_utf8(exe.filename()),
                                 static_cast<unsigned>(rd()), platform::program_file_suffix()));
}

// The former executable's second name: "{exe}.previous.exe" on Windows, where
// the name must keep its extension to stay a program, "{exe}.previous" here.
std::filesystem::path previous_path(const std::filesystem::path& exe) {
  std::filesystem::path previous = exe;
  previous += ".previous";
  previous += util::path_from_utf8(platform::program_file_suffix());
  return previous;
}

// Frees the former executable's second name for this update. On Windows the
// one the last update kept cannot be removed while it runs (the daemon runs
// it until `korvel restart`), nor can anything be renamed over it: the
// update is refused before it downloads anything.
Status clear_previous(const std::filesystem::path& exe) {
  const std::filesystem::path previous = previous_path(exe);
  Status removed = platform::remove_program_file(previous);
  if (removed.ok()) return {};
  Error e =
      std::move(removed).error().context(fmt::format("removing {}", util::path_to_utf8(previous)));
  // Only a program that runs it is finished by a restart; a reader that holds
  // it (an editor, a virus scan) is named by the system's own error.
  if (platform::program_file_runs(previous))
    e = std::move(e).context("restart korvel first to finish the last update");
  return Err(std::move(e));
}

// Puts the verified `payload` in place of `exe`. The new file is written and
// tried beside the old one first; then the old one gets a second name, the
// new one is renamed over `exe` and tried again, and on failure the old one
// goes back.
awaitable<Result<std::optional<std::filesystem::path>>> swap_executable(
    const std::filesystem::path& exe, const std::string& payload, const std::string& version,
    bool keep_previous) {
  std::filesystem::path staged = staging_path(exe);
  Status written = platform::write_atomic(staged, payload, platform::Access::others_run);
  if (!written.ok())
    co_return Err(
        std::move(written).error().context(fmt::format("writing {}", util::path_to_utf8(staged))));
  std::error_code ec;
  Status started = co_await probe_start(staged, version);
  if (!started.ok()) {
    std::filesystem::remove(staged, ec);
    co_return Err(std::move(started).error().context("the downloaded korvel does not start"));
  }
  std::filesystem::path previous = previous_path(exe);
  (void)platform::remove_program_file(previous);
  Status kept = platform::give_running_program_second_name(exe, previous);
  if (!kept.ok()) {
    std::filesystem::remove(staged, ec);
    co_return Err(std::move(kept).error().context(
        fmt::format("keeping the old executable as {}", util::path_to_utf8(previous))));
  }
  std::filesystem::rename(staged, exe, ec);
  if (ec) {
    Error e(ec.message());
    std::filesystem::remove(staged, ec);
    platform::undo_running_program_second_name(exe, previous);
    co_return Err(std::move(e).context(
        fmt::format("renaming the new executable over {}", util::path_to_utf8(exe))));
  }
  Status swapped = co_await probe_start(exe, version);
  if (!swapped.ok()) {
    std::filesystem::rename(previous, exe, ec);
    Error e = std::move(swapped).error().context("the new korvel does not start in place");
    if (ec)
      e = std::move(e).context(
          fmt::format("restoring {} failed too: {}", util::path_to_utf8(exe), ec.message()));
    else
      e = std::move(e).context("the former executable was put back");
    co_return Err(std::move(e));
  }
  if (keep_previous) co_return std::optional<std::filesystem::path>(previous);
  // The running programs keep their open image; the name is no longer needed.
  // Windows does not delete an image that runs: the next update removes it.
  std::filesystem::remove(previous, ec);
  co_return std::optional<std::filesystem::path>();
}

// What updates ended early left beside `exe` (a kill, a logoff, a shutdown):
// partial downloads, staged executables, installer folders. Updates take
// turns (the update lock, which the caller holds), so none of them is in use.
void clear_update_leftovers(const std::filesystem::path& exe) {
  const std::string prefix = "." + util::path_to_utf8(exe.filename()) + ".update-";
  std::error_code ec;
  std::vector<std::filesystem::path> stale;
  for (std::filesystem::directory_iterator it(exe.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (util::path_to_utf8(it->path().filename()).starts_with(prefix)) stale.push_back(it->path());
  }
  for (const auto& left : stale) std::filesystem::remove_all(left, ec);
}

// Writes the verified installer into a new temporary folder as
// "installer.ps1" and runs it there.
awaitable<Result<std::optional<std::filesystem::path>>> install_with_script(
    const std::filesystem::path& exe, const std::string& script, bool keep_previous) {
  std::error_code ec;
  std::filesystem::path folder = staging_path(exe);
  folder += ".installer";
  Status made = platform::create_dir_all(folder);
  if (!made.ok())
    co_return Err(
        std::move(made).error().context(fmt::format("creating {}", util::path_to_utf8(folder))));
  const std::filesystem::path file = folder / "installer.ps1";
  Result<std::optional<std::filesystem::path>> installed = std::optional<std::filesystem::path>();
  Status written = platform::write_atomic(file, script, platform::Access::owner_only);
  if (written.ok()) {
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadTimeout);
    installed = co_await run_installer(exe, file, keep_previous, limit);
  } else {
    installed = Err(
        std::move(written).error().context(fmt::format("writing {}", util::path_to_utf8(file))));
  }
  std::filesystem::remove_all(folder, ec);
  co_return installed;
}

awaitable<Result<UpdateOutcome>> update_steps(const config::Paths& paths, bool check,
                                              const std::filesystem::path& exe,
                                              bool keep_previous, bool interruptible) {
  CO_TRY(check_ownership(exe));
  CO_TRY_ASSIGN(config::Config config, config::load_config(paths));
  const std::string& cloud_url = config.daemon.cloud_url;
  auto ex = co_await boost::asio::this_coro::executor;
  http::ClientOptions options;
  options.user_agent = fmt::format("korvel/{}", kProgramVersion);
  options.timeout = kFeedTimeout;
  options.max_body_bytes = kMaxFeedBytes;
  CO_TRY_ASSIGN(http::Client client, http::Client::create(ex, options));

  constexpr std::string_view kChecking = "checking the release feed for a newer korvel";
  auto found = co_await query_feed(client, cloud_url);
  if (!found.ok()) co_return Err(std::move(found).error().context(std::string(kChecking)));
  if (!*found) co_return UpdateOutcome(update_outcome::AlreadyLatest{});
  Result<bool> newer = newer_than_running((*found)->version);
  if (!newer.ok()) co_return Err(std::move(newer).error().context(std::string(kChecking)));
  if (!*newer) co_return UpdateOutcome(update_outcome::AlreadyLatest{});
  Release release = std::move(**found);
  if (check) {
    co_return UpdateOutcome(update_outcome::UpdateAvailable{release.version});
  }

  CO_TRY(clear_previous(exe));
  constexpr std::string_view kInstalling = "downloading and installing the new korvel executable";
  // The download carries no credentials; what it brings is code that runs.
  if (!http::require_secure_or_loopback(release.url).ok())
    co_return Err(Error("a release is downloaded only over https:// (or http:// to a loopback "
                        "host), so that no one on the way can change it")
                      .context(fmt::format("refusing the download address {}", release.url))
                      .context(std::string(kInstalling)));
  http::Request download = http::Request::get(release.url);
  download.timeout = kDownloadTimeout;
  download.header("Accept", "application/octet-stream");
  auto got =
      co_await fetch_release(client, std::move(download), exe, release.version, interruptible);
  if (!got.ok())
    co_return Err(
        std::move(got).error().context("GET " + release.url).context(std::string(kInstalling)));

  auto key = service::parse_public_key(service::built_in_update_key());
  if (!key.ok())
    co_return Err(std::move(key).error().context("the update key built into this korvel"));
  auto verified = service::verify_signature(*got, release.signature, *key);
  if (verified.ok()) {
    Status bound = service::check_signed_release(*verified, release.version, release_target());
    if (!bound.ok()) verified = Err(std::move(bound).error());
  }
  if (!verified.ok())
    co_return Err(std::move(verified).error().context(
        fmt::format("the download of korvel {} failed its signature check; nothing was installed",
                    release.version)));

  if (release.is_installer) {
    auto installed = co_await install_with_script(exe, *got, keep_previous);
    if (!installed.ok())
      co_return Err(std::move(installed).error().context(std::string(kInstalling)));
    co_return UpdateOutcome(update_outcome::Swapped{release.version, std::string(kProgramVersion),
                                                    std::move(*installed)});
  }
  auto swapped = co_await swap_executable(exe, *got, release.version, keep_previous);
  if (!swapped.ok()) co_return Err(std::move(swapped).error().context(std::string(kInstalling)));
  co_return UpdateOutcome(
      update_outcome::Swapped{release.version, std::string(kProgramVersion), std::move(*swapped)});
}

}  // namespace

awaitable<Result<UpdateOutcome>> self_update(config::Paths paths, bool check,
                                             std::filesystem::path executable, bool keep_previous,
                                             bool interruptible) {
  if (executable.empty()) {
    auto exe = platform::current_executable();
    if (!exe.ok()) co_return Err(std::move(exe).error().context("resolving current korvel path"));
    executable = std::move(*exe);
  }
  if (check) co_return co_await update_steps(paths, true, executable, false, false);
  // Held to the end: the lock is released when it goes out of scope, on every path.
  CO_TRY_ASSIGN(platform::FileLock lock, co_await acquire_update_lock(paths));
  clear_update_leftovers(executable);
  auto outcome = co_await update_steps(paths, false, executable, keep_previous, interruptible);
  lock.unlock();
  co_return outcome;
}

namespace {

bool same_contents(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream x(a, std::ios::binary);
  std::ifstream y(b, std::ios::binary);
  if (!x || !y) return false;
  return std::equal(std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(y), std::istreambuf_iterator<char>());
}

}  // namespace

awaitable<Result<std::optional<std::filesystem::path>>> run_installer(
    const std::filesystem::path& executable, const std::filesystem::path& script,
    bool keep_previous, std::chrono::milliseconds limit) {
  std::error_code ec;
  const std::filesystem::path previous = previous_path(executable);
  std::filesystem::remove(previous, ec);
  std::filesystem::rename(executable, previous, ec);
  if (ec)
    co_return Err(Error(ec.message())
                      .context(fmt::format("moving the running executable to {}",
                                           util::path_to_utf8(previous))));
  auto put_back = [&](Error why) -> Error {
    std::error_code undo;
    std::filesystem::remove(executable, undo);
    std::filesystem::rename(previous, executable, undo);
    if (undo)
      return std::move(why).context(fmt::format("putting {} back as {} failed too: {}",
                                                util::path_to_utf8(previous),
                                                util::path_to_utf8(executable), undo.message()));
    return std::move(why).context("the former executable was put back");
  };
  // The path names a working program the whole time the installer runs: an
  // update ended meanwhile (killed, a logoff, a shutdown) leaves the former
  // one there for the logon task, not nothing. The installer replaces this
  // copy; the running image stays under its second name.
  std::filesystem::copy_file(previous, executable, ec);
  if (ec) {
    co_return Err(put_back(Error(ec.message())
                               .context(fmt::format("copying the former executable back to {}",
                                                    util::path_to_utf8(executable)))));
  }
  auto ex = co_await boost::asio::this_coro::executor;
  auto child = platform::spawn(installer_command(script, executable.parent_path()), ex);
  if (!child.ok())
    co_return Err(put_back(std::move(child).error().context("starting the installer")));
  auto ended = co_await child->wait_for(limit);
  if (!ended.ok()) co_return Err(put_back(std::move(ended).error().context("the installer")));
  if (!*ended) {
    (void)child->kill();
    co_return Err(put_back(
        Error(fmt::format("the installer did not finish within {} s", limit.count() / 1000))));
  }
  if (!(*ended)->success())
    co_return Err(
        put_back(Error(fmt::format("the installer ended with {}", (*ended)->describe()))));
  if (!std::filesystem::is_regular_file(executable, ec))
    co_return Err(put_back(Error(
        fmt::format("the installer left no executable at {}", util::path_to_utf8(executable)))));
  // Still the copy of the former one: nothing was installed.
  if (same_contents(executable, previous))
    co_return Err(put_back(Error(fmt::format("the installer did not replace the executable at {}",
                                             util::path_to_utf8(executable)))));
  if (keep_previous) co_return std::optional<std::filesystem::path>(previous);
  std::filesystem::remove(previous, ec);
  co_return std::optional<std::filesystem::path>();
}

Status restore_previous(const std::filesystem::path& previous,
                        const std::filesystem::path& executable) {
  std::error_code ec;
  std::filesystem::rename(previous, executable, ec);
  if (ec)
    return Err(Error(ec.message())
                   .context(fmt::format("putting {} back as {}", util::path_to_utf8(previous),
                                        util::path_to_utf8(executable))));
  return {};
}

}  // namespace korvel::cli
