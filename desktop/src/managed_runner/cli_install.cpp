/*
 * Installs the command-line tool, first by copying the shipped binary and otherwise by running a
 * downloaded script. install_korvel_cli claims a process-wide flag, runs the blocking copy on a
 * worker and ends there if it succeeded. When the copy is unavailable or fails, the script is
 * fetched, compared with its pinned SHA-256, written into a private temporary folder and given to
 * /bin/sh. The digest check has to stay ahead of the write and the run, because nothing later
 * looks at the script's content.
 */
#include "desktop/src/managed_runner/cli_install.h"

#include <sodium.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <system_error>

#include "platform/http/client.h"
#include "platform/http/url.h"
#include "platform/private_file.h"
#include "util/async/blocking.h"
#include "util/text.h"
#include "util/uuid.h"

#ifndef KORVEL_CLI_INSTALLER_URL
#define KORVEL_CLI_INSTALLER_URL ""
#endif
#ifndef KORVEL_CLI_INSTALLER_SHA256
#define KORVEL_CLI_INSTALLER_SHA256 ""
#endif

namespace korvel::managed_runner {

namespace {

constexpr std::string_view kBusy =
    "Korvel is already setting up the korvel CLI — please wait for it to finish, then try again.";
constexpr std::string_view kNextStep =
    "Run `korvel auth login`, then `korvel runner add`, to connect your own agent.";
// 16 MiB, or 16777216 bytes: the limit given to the HTTP client for the response body, which is
// held in memory until it has been hashed.
constexpr std::size_t kMaxInstallerBytes = 16 * 1024 * 1024;

// One installation per process, across every window and call.
std::atomic<bool> install_in_progress{false};

// Releases the flag however the command ends, also when its task is dropped.
class InstallClaim {
 public:
  // The compare-and-exchange lets just one of several simultaneous callers change false to true;
  // the others end up with owned_ false.
  InstallClaim() {
    bool expected = false;
    owned_ = install_in_progress.compare_exchange_strong(expected, true);
  }
  // Only the owner clears the flag. If a refused claim did so too, a third call could start beside
  // the installation still running.
  ~InstallClaim() {
    if (owned_) install_in_progress.store(false, std::memory_order_release);
  }
  InstallClaim(const InstallClaim&) = delete;
  InstallClaim& operator=(const InstallClaim&) = delete;
  bool owned() const { return owned_; }

 private:
  bool owned_ = false;
};

// A folder only this user can enter, removed with everything in it.
class PrivateTempDir {
 public:
  // Makes the folder under a random name and restricts it to its owner before anything is written
  // into it.
  static Result<PrivateTempDir> create() {
    std::error_code ec;
    const auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return Err(Error("finding the temporary folder: " + ec.message()));
    auto dir = base / ("korvel-installer-" + util::Uuid::new_v4().to_string());
    // create_directory fails on a name that exists: nothing someone else
    // prepared is used.
    if (!std::filesystem::create_directory(dir, ec) || ec) {
      return Err(Error("creating " + dir.string() + ": " +
                       (ec ? ec.message() : std::string("it already exists"))));
    }
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    // Wrapped before the permission result is checked, so that a failure there also removes the
    // folder just made.
    PrivateTempDir made(dir);
    if (ec) return Err(Error("restricting " + dir.string() + ": " + ec.message()));
    return made;
  }
  // Leaves the source with an empty path, which its destructor skips; otherwise the moved-from
  // object would delete the folder while it is in use.
  PrivateTempDir(PrivateTempDir&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  ~PrivateTempDir() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  const std::filesystem::path& path() const { return dir_; }

 private:
  explicit PrivateTempDir(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

ShippedInstall failed(std::string text) {
  return ShippedInstall{ShippedInstall::Outcome::kFailed, std::move(text)};
}

// Downloads, verifies and runs the installer script.
boost::asio::awaitable<Status> run_downloaded_installer(const EmitEvent& emit,
                                                        const InstallContext& context) {
  auto script = co_await download_installer(context.installer);
  if (!script.ok()) {
    emit_install_notice(emit, script.error().full());
    co_return Err(script.error());
  }
  // Lives in this coroutine's frame until the awaited installer run has finished, so the script is
  // still there while the shell reads it.
  auto dir = PrivateTempDir::create();
  if (!dir.ok()) co_return Err(dir.error());
  const auto file = dir->path() / "korvel-installer.sh";
  if (Status written = platform::create_private_file(file, *script); !written.ok()) {
    co_return Err(Error("writing " + file.string() + ": " + written.error().full()));
  }
  // The fixed shell, not whatever "sh" the search path names.
  std::vector<std::string> args = {file.string()};
  co_return co_await run_cli_installer(emit, "/bin/sh", std::move(args), context.stream);
}

}  // namespace

InstallerSource default_installer_source() {
  return InstallerSource{KORVEL_CLI_INSTALLER_URL, KORVEL_CLI_INSTALLER_SHA256};
}

// An unset HOME leaves home empty, which makes the copy step unavailable and leads straight to the
// download.
InstallContext install_context_here(const AppFolders& folders) {
  InstallContext context;
  context.source = resolve_managed_paths(folders).runner;
  if (const char* home = std::getenv("HOME")) context.home = std::string(home);
  context.installer = default_installer_source();
  return context;
}

// Gives the default kUnavailable before any notice or change on disk, and kFailed with a reason
// once work has begun. The caller goes on to the download in both cases but reports only the
// second.
ShippedInstall install_shipped_cli(const EmitEvent& emit, const std::filesystem::path& source,
                                   const std::optional<std::string>& home) {
  std::error_code ec;
  if (source.empty() || !std::filesystem::is_regular_file(source, ec)) return {};
  if (!home || home->empty()) return {};
  const auto target_dir = std::filesystem::path(*home) / ".local" / "bin";
  emit_install_notice(emit, "Installing the bundled korvel CLI into " + target_dir.string());
  std::filesystem::create_directories(target_dir, ec);
  if (ec) return failed("creating " + target_dir.string() + ": " + ec.message());
  if (!source.has_filename()) return failed("bundled CLI has no file name");
  const std::string name = util::decode_utf8_lossy(source.filename().native());
  const auto target = target_dir / source.filename();
  // Staging sits in the target's own folder, so the rename stays within one file system and
  // replaces an older tool in one step. A half-written copy never appears under the final name.
  const auto staging = target_dir / ("." + name + ".korvel-install");
  // Overwriting lets a staging file left by an earlier attempt be reused instead of blocking this
  // one.
  std::filesystem::copy_file(source, staging, std::filesystem::copy_options::overwrite_existing,
                             ec);
  if (ec) {
    return failed("copying " + source.string() + " → " + staging.string() + ": " + ec.message());
  }
  std::filesystem::rename(staging, target, ec);
  if (ec) {
    // A separate error code keeps the cleanup from overwriting the rename's error, which the
    // message below reports.
    std::error_code ignored;
    std::filesystem::remove(staging, ignored);
    return failed("installing " + target.string() + ": " + ec.message());
  }
  emit_install_notice(emit, "Installed " + target.string());
  emit_install_notice(emit, kNextStep);
  return ShippedInstall{ShippedInstall::Outcome::kInstalled, target.string()};
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0x3C becomes "3c", and 0x05 keeps its zero as
  // "05".
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

// The digest and address checks come before a client is created, so a refused source causes no
// network traffic.
boost::asio::awaitable<Result<std::string>> download_installer(const InstallerSource& source) {
  // Downloaded code runs only after its digest checks out: without a pinned
  // digest there is nothing to check it against.
  if (source.sha256.empty()) {
    co_return Err(
        Error("no installer digest is pinned in this build; refusing to run a downloaded "
              "installer"));
  }
  if (Status secure = http::require_secure_or_loopback(source.url); !secure.ok()) {
    co_return Err(Error("installer address refused: " + secure.error().full()));
  }
  auto executor = co_await boost::asio::this_coro::executor;
  const http::ClientOptions options{
      .user_agent = "korvel-desktop",
      .timeout = std::chrono::minutes(5),
      .connect_timeout = std::chrono::seconds(30),
      .max_redirects = 5,
      .max_body_bytes = kMaxInstallerBytes,
  };
  auto client = http::Client::create(executor, options);
  if (!client.ok())
    co_return Err(Error("downloading the korvel installer: " + client.error().full()));
  http::Request request = http::Request::get(source.url);
  auto response = co_await client->send(std::move(request));
  if (!response.ok()) {
    co_return Err(Error("downloading the korvel installer: " + response.failure().message));
  }
  if (!response->head.is_success()) {
    co_return Err(
        Error::format("downloading the korvel installer: HTTP status {}", response->status()));
  }
  // Hashes the whole body. sha256_hex writes lower case, so the pinned digest is lowered to match
  // and may be given in either case.
  const std::string actual = sha256_hex(response->body);
  if (actual != util::ascii_lower(source.sha256)) {
    co_return Err(
        Error::format("installer checksum mismatch: expected {}, got {}", source.sha256, actual));
  }
  co_return std::move(response->body);
}

// Takes emit and context by value: the coroutine frame keeps them alive across each suspension,
// and run_downloaded_installer borrows them by reference.
boost::asio::awaitable<Status> install_korvel_cli(EmitEvent emit, InstallContext context) {
  // Held to the end of the coroutine, so the flag covers the download and the script run as well
  // as the copy.
  InstallClaim claim;
  if (!claim.owned()) co_return Err(Error(std::string(kBusy)));
  // By value: a dropped command leaves the copy running to its end.
  auto copy = [emit, source = context.source, home = context.home] {
    return install_shipped_cli(emit, source, home);
  };
  const ShippedInstall shipped = co_await async::spawn_blocking(copy);
  if (shipped.outcome == ShippedInstall::Outcome::kInstalled) co_return ok_status();
  // kUnavailable falls through without a notice, as having nothing to copy is not an error.
  if (shipped.outcome == ShippedInstall::Outcome::kFailed) {
    emit_install_notice(emit, "bundled install failed (" + shipped.text + "); downloading instead");
  }
  co_return co_await run_downloaded_installer(emit, context);
}

}  // namespace korvel::managed_runner
