// The desktop commands of the managed runners and of the user's command-line
// tool, registered into the shell's command table. Each reads its camelCase
// arguments (desktop/src/commands/args.h: a refused argument stops the call
// before its body runs), runs its body and replies with its JSON result or one
// failure text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/src/commands/command_table.h"
#include "desktop/src/managed_runner/cli_install.h"
#include "desktop/src/managed_runner/cli_login.h"
#include "desktop/src/managed_runner/cli_runner.h"
#include "desktop/src/managed_runner/engine_config.h"
#include "desktop/src/managed_runner/managed_daemon.h"
#include "desktop/src/managed_runner/provision.h"
#include "util/result.h"

namespace korvel::managed_runner {

// What the commands need of the desktop program. Lives as long as the table.
struct ManagedCommandContext {
  // Asked afresh by every command, so a moved installation is picked up
  // (required: the program's desktop_app_folders with its identifier).
  std::function<Result<AppFolders>()> folders;
  // The program's record of its managed daemons (required; it outlives the
  // table, as the exit event stops what it holds).
  DaemonState* daemons = nullptr;
  // Removes one account's chat history folder under `chat_dir` (the chat
  // history store's routine); used by sign-out.
  std::function<Status(const std::filesystem::path& chat_dir, const std::string& account)>
      clear_chat_history;
  // Where detection and the install look; this process's own by default.
  std::function<CliSearch(const AppFolders&)> cli_search = cli_search_here;
  std::function<InstallContext(const AppFolders&)> install_context = install_context_here;
  // Install-log events go to the calling page's sink; this one, when set,
  // takes them instead (tests).
  EmitEvent emit;
  ReadinessOptions readiness{};
  StreamOptions stream{};
};

// --- argument records of the commands that have arguments ---
struct StopDaemonArgs {
  std::optional<std::uint64_t> grace_seconds;  // accepted; every daemon is ended at once
};
struct ClearChatHistory {
  std::string account;
};
struct SignOutArgs {
  std::optional<ClearChatHistory> clear_chat_history;
  // The cloud confirmed the enrolment's clean-up: nothing is owed to it.
  bool enrollment_cleaned_up = false;
};

Result<std::string> decode_workspace_arg(const desktop::CommandCall& call);
Result<StopDaemonArgs> decode_stop_daemon_args(const desktop::CommandCall& call);
Result<BootstrapArgs> decode_bootstrap_args(const desktop::CommandCall& call);
Result<EnrollArgs> decode_enroll_args(const desktop::CommandCall& call);
Result<AgentProfile> decode_engine_config_args(const desktop::CommandCall& call);
Result<std::string> decode_model_token_args(const desktop::CommandCall& call);
Result<SignOutArgs> decode_sign_out_args(const desktop::CommandCall& call);
Result<CliLoginArgs> decode_cli_login_args(const desktop::CommandCall& call);

// managed_paths, managed_doctor, managed_bootstrap, managed_enroll,
// managed_write_engine_config, managed_write_model_token, managed_start_daemon,
// managed_stop_daemon, managed_sign_out, detect_korvel_cli, install_korvel_cli
// and korvel_cli_login, all run as tasks.
void register_managed_runner_commands(desktop::CommandTable& table,
                                      std::shared_ptr<ManagedCommandContext> context);

}  // namespace korvel::managed_runner
