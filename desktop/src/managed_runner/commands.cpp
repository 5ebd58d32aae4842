#include "desktop/src/managed_runner/commands.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "desktop/src/commands/args.h"
#include "desktop/src/managed_runner/device_identity.h"
#include "desktop/src/managed_runner/sign_out.h"
#include "util/async/co_try.h"
#include "util/json/decoder.h"

namespace korvel::managed_runner {

// The record decoders the argument reader finds by argument-dependent lookup.
Status decode_json(json::Decoder& d, AgentProfile& out) {
  return d.record("struct AgentProfile", [&](json::Fields& f) {
    f.required("available", out.available);
    f.defaulted("base_url", out.base_url);
    f.defaulted("model", out.model);
    f.defaulted("reason_code", out.reason_code);
  });
}

Status decode_json(json::Decoder& d, ClearChatHistory& out) {
  return d.record("struct ClearChatHistory",
                  [&](json::Fields& f) { f.required("account", out.account); });
}

namespace {

using desktop::CommandCall;
using desktop::CommandResult;
using Context = std::shared_ptr<ManagedCommandContext>;
using Handler = boost::asio::awaitable<CommandResult> (*)(Context, CommandCall);

// Arguments decoded into `value`, or the first refusal.
template <typename T>
Result<T> finish(const desktop::Args& args, T value) {
  if (const auto& failed = args.failure()) return Err(*failed);
  return value;
}

// The bodies write their replies as JSON text, with their members in their
// fixed order, which the reply keeps.
CommandResult json_reply(const Result<std::string>& text) {
  if (!text.ok()) return Err(text.error());
  return desktop::reply_from_text(*text);
}

CommandResult null_reply(const Status& status) {
  if (!status.ok()) return Err(status.error());
  return nlohmann::json();
}

CommandResult text_reply(const Result<std::string>& text) {
  if (!text.ok()) return Err(text.error());
  return nlohmann::json(*text);
}

EmitEvent emitter_for(const ManagedCommandContext& ctx, const CommandCall& call) {
  if (ctx.emit) return ctx.emit;
  if (!call.page) return {};
  return [page = call.page](std::string_view event, const std::string& payload) {
    // The record's own text: the page gets its members in the written order.
    if (nlohmann::json::accept(payload)) page->deliver_event(event, payload);
  };
}

// Detection and install never fail for want of folders: the user's own
// folders still count.
AppFolders folders_or_none(const ManagedCommandContext& ctx) {
  auto folders = ctx.folders();
  return folders.ok() ? *folders : AppFolders{};
}

boost::asio::awaitable<CommandResult> run_managed_paths(Context ctx, CommandCall) {
  CO_TRY_ASSIGN(const AppFolders folders, ctx->folders());
  co_return json_reply(managed_paths_json(resolve_managed_paths(folders)));
}

boost::asio::awaitable<CommandResult> run_managed_doctor(Context ctx, CommandCall) {
  CO_TRY_ASSIGN(const AppFolders folders, ctx->folders());
  CO_TRY_ASSIGN(const ManagedDoctorReport report, managed_doctor(folders));
  co_return json_reply(managed_doctor_json(report));
}

boost::asio::awaitable<CommandResult> run_managed_bootstrap(Context ctx, CommandCall call) {
  CO_TRY_ASSIGN(auto args, decode_bootstrap_args(call));
  CO_TRY_ASSIGN(const AppFolders folders, ctx->folders());
  auto out = co_await managed_bootstrap(folders, std::move(args));
  co_return text_reply(out);
}

boost::asio::awaitable<CommandResult> run_managed_enroll(Context ctx, CommandCall call) {
  CO_TRY_ASSIGN(auto args, decode_enroll_args(call));
  CO_TRY_ASSIGN(const AppFolders folders, ctx->folders());
  auto out = co_await managed_enroll(folders, std::move(args));
  co_return text_reply(out);
}

boost::asio::awaitable<CommandResult> run_write_engine_config(Context ctx, CommandCall call) {
  CO_TRY_ASSIGN(const AgentProfile profile, decode_engine_config_args(call));
  CO_TRY_ASSIGN(const AppFolders folders, ctx->folders());
  co_return null_reply(write_engine_config(folders, profile));
}

boost::asio::awaitable<CommandResult> run_write_model_token(Context ctx, CommandCall call) {
  CO_TRY_ASSIGN(const std::string token, decode_model_token_args(call));
  CO_TRY_ASSIGN(const AppFolders folders, ctx->folders());
  co_return null_reply(write_model_token(folders, token));
}

boost::asio::awaitable<CommandResult> run_start_daemon(Context ctx, CommandCall call) {
  CO_TRY_ASSIGN(const std::string workspace, decode_workspace_arg(call));
  CO_TRY_ASSIGN(const AppFolders folders, ctx->folders());
  const Status started =
      co_await managed_start_daemon(*ctx->daemons, folders, workspace, ctx->readiness);
  co_return null_reply(started);
}

boost::asio::awaitable<CommandResult> run_stop_daemon(Context ctx, CommandCall call) {
  // The grace is read (a bad value is refused) and has no effect.
  CO_TRY(decode_stop_daemon_args(call));
  co_await stop_managed_daemons(*ctx->daemons);
  co_return nlohmann::json();
}

boost::asio::awaitable<CommandResult> run_sign_out(Context ctx, CommandCall call) {
  CO_TRY_ASSIGN(const SignOutArgs args, decode_sign_out_args(call));
  // The daemons go first, even when the folders cannot be resolved.
  co_await stop_managed_daemons(*ctx->daemons);
  CO_TRY_ASSIGN(const AppFolders folders, ctx->folders());
  std::function<Status()> clear;
  if (args.clear_chat_history) {
    clear = [ctx, chat_dir = resolve_managed_paths(folders).chat_dir,
             account = args.clear_chat_history->account]() -> Status {
      if (!ctx->clear_chat_history) return Err(Error("chat history store unavailable"));
      return ctx->clear_chat_history(chat_dir, account);
    };
  }
  const Status signed_out = co_await managed_sign_out(*ctx->daemons, folders, std::move(clear),
                                                      args.enrollment_cleaned_up);
  co_return null_reply(signed_out);
}

boost::asio::awaitable<CommandResult> run_detect_cli(Context ctx, CommandCall) {
  const CliSearch search = ctx->cli_search(folders_or_none(*ctx));
  const CliInstallStatus status = co_await detect_cli_install(search);
  co_return json_reply(cli_install_status_json(status));
}

boost::asio::awaitable<CommandResult> run_install_cli(Context ctx, CommandCall call) {
  auto folders = ctx->folders();
  InstallContext context = ctx->install_context(folders.ok() ? *folders : AppFolders{});
  // Without a resource folder there is nothing to copy: the download decides.
  if (!folders.ok()) context.source.clear();
  context.stream = ctx->stream;
  const Status installed = co_await install_korvel_cli(emitter_for(*ctx, call), std::move(context));
  co_return null_reply(installed);
}

boost::asio::awaitable<CommandResult> run_cli_login(Context ctx, CommandCall call) {
  CO_TRY_ASSIGN(auto args, decode_cli_login_args(call));
  const CliSearch search = ctx->cli_search(folders_or_none(*ctx));
  const Status logged_in =
      co_await korvel_cli_login(emitter_for(*ctx, call), search, std::move(args), ctx->stream);
  co_return null_reply(logged_in);
}

struct Entry {
  const char* name;
  Handler run;
};
constexpr Entry kManagedCommands[] = {
    {"managed_paths", run_managed_paths},
    {"managed_doctor", run_managed_doctor},
    {"managed_bootstrap", run_managed_bootstrap},
    {"managed_enroll", run_managed_enroll},
    {"managed_write_engine_config", run_write_engine_config},
    {"managed_write_model_token", run_write_model_token},
    {"managed_start_daemon", run_start_daemon},
    {"managed_stop_daemon", run_stop_daemon},
    {"managed_sign_out", run_sign_out},
    {"detect_korvel_cli", run_detect_cli},
    {"install_korvel_cli", run_install_cli},
    {"korvel_cli_login", run_cli_login},
};

}  // namespace

Result<std::string> decode_workspace_arg(const CommandCall& call) {
  desktop::Args args(call);
  std::string workspace;
  args.required("workspace", workspace);
  return finish(args, std::move(workspace));
}

Result<StopDaemonArgs> decode_stop_daemon_args(const CommandCall& call) {
  desktop::Args args(call);
  StopDaemonArgs out;
  args.optional("graceSeconds", out.grace_seconds);
  return finish(args, out);
}

Result<BootstrapArgs> decode_bootstrap_args(const CommandCall& call) {
  desktop::Args args(call);
  BootstrapArgs out;
  args.required("cloudUrl", out.cloud_url);
  args.required("workspace", out.workspace);
  args.required("machineToken", out.machine_token);
  args.required("devMachineId", out.dev_machine_id);
  return finish(args, std::move(out));
}

Result<EnrollArgs> decode_enroll_args(const CommandCall& call) {
  desktop::Args args(call);
  EnrollArgs out;
  args.required("workspace", out.workspace);
  args.required("project", out.project);
  args.required("hostLabel", out.host_label);
  return finish(args, std::move(out));
}

Result<AgentProfile> decode_engine_config_args(const CommandCall& call) {
  desktop::Args args(call);
  AgentProfile out;
  args.required("profile", out);
  return finish(args, std::move(out));
}

Result<std::string> decode_model_token_args(const CommandCall& call) {
  desktop::Args args(call);
  std::string token;
  args.required("token", token);
  return finish(args, std::move(token));
}

Result<SignOutArgs> decode_sign_out_args(const CommandCall& call) {
  desktop::Args args(call);
  SignOutArgs out;
  args.optional("clearChatHistory", out.clear_chat_history);
  std::optional<bool> cleaned_up;
  args.optional("enrollmentCleanedUp", cleaned_up);
  out.enrollment_cleaned_up = cleaned_up.value_or(false);
  return finish(args, std::move(out));
}

Result<CliLoginArgs> decode_cli_login_args(const CommandCall& call) {
  desktop::Args args(call);
  CliLoginArgs out;
  args.required("deviceCode", out.device_code);
  args.required("cloudUrl", out.cloud_url);
  args.optional("workspace", out.workspace);
  return finish(args, std::move(out));
}

void register_managed_runner_commands(desktop::CommandTable& table,
                                      std::shared_ptr<ManagedCommandContext> context) {
  if (context->daemons == nullptr) std::abort();  // a wiring fault, not a user's
  for (const Entry& entry : kManagedCommands) {
    const Handler run = entry.run;
    table.add_task(entry.name,
                   [context, run](CommandCall call) { return run(context, std::move(call)); });
  }
}

}  // namespace korvel::managed_runner
