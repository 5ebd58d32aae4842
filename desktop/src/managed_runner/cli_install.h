// Installing the command-line tool for the user: a copy of the shipped
// `korvel` into ~/.local/bin, or, when there is nothing to copy or the copy
// fails, a downloaded installer script, run with `sh` only once its SHA-256
// matches the digest pinned in this build. Progress reaches the front end as
// "korvel-install-log" events; one installation runs at a time per process.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/src/managed_runner/cli_runner.h"
#include "desktop/src/managed_runner/managed_paths.h"
#include "util/result.h"

namespace korvel::managed_runner {

// Where the fallback installer comes from and what it must hash to.
struct InstallerSource {
  std::string url;     // https (or http to a loopback host)
  std::string sha256;  // 64 lower-case hex digits; empty: no download is run
};
// The build's settings (KORVEL_CLI_INSTALLER_URL, KORVEL_CLI_INSTALLER_SHA256).
InstallerSource default_installer_source();

struct InstallContext {
  std::filesystem::path source;     // the shipped `korvel` (the layout's `runner`)
  std::optional<std::string> home;  // $HOME: the target is home/.local/bin
  InstallerSource installer;
  StreamOptions stream{};
};
InstallContext install_context_here(const AppFolders& folders);

struct ShippedInstall {
  enum class Outcome { kInstalled, kUnavailable, kFailed };
  Outcome outcome = Outcome::kUnavailable;
  std::string text;  // kInstalled: the installed file; kFailed: why
};

// The copy step (blocking): the source through the staging file
// ".korvel.korvel-install" beside the target, then one rename onto the target.
// Unavailable when there is no source file or no HOME; never throws.
ShippedInstall install_shipped_cli(const EmitEvent& emit, const std::filesystem::path& source,
                                   const std::optional<std::string>& home);

// The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// Downloads the installer and checks its digest: "installer checksum
// mismatch: expected {pinned}, got {actual}" for bytes that differ.
boost::asio::awaitable<Result<std::string>> download_installer(const InstallerSource& source);

// The whole command: the copy, else the verified download run with `sh`.
// "Korvel is already setting up the korvel CLI — please wait for it to
// finish, then try again." while another installation runs.
boost::asio::awaitable<Status> install_korvel_cli(EmitEvent emit, InstallContext context);

}  // namespace korvel::managed_runner
