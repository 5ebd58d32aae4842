#include "agents/core/agent_process.h"

#include "platform/process/orphans.h"
#include "util/async/runtime.h"

namespace korvel::agent {

std::vector<std::string> claude_code_args(const std::optional<std::string>& model,
                                          const std::optional<std::string>& resume_id) {
  std::vector<std::string> args = {"--print",
                                   "--verbose",
                                   "--input-format",
                                   "stream-json",
                                   "--output-format",
                                   "stream-json",
                                   "--include-partial-messages"};
  // Its own rules would run commands they judge read-only unasked; the "ask"
  // rule for Bash hands every command to the runner's policy. No policy
  // approves every command, so there is no mode that skips the asking.
  args.insert(args.end(), {"--permission-mode", "default", "--permission-prompt-tool", "stdio",
                           "--settings", R"({"permissions":{"ask":["Bash"]}})"});
  if (model) {
    args.push_back("--model");
    args.push_back(*model);
  }
  if (resume_id && !resume_id->empty()) {
    args.push_back("--resume");
    args.push_back(*resume_id);
  }
  return args;
}

Result<StartedProcess> start_agent_process(const AgentLaunch& launch,
                                           const boost::asio::any_io_executor& executor) {
  if (launch.profile == nullptr) return Err(Error("agent launch without a supervision profile"));
  const SupervisionProfile& profile = *launch.profile;
  const std::string name(profile.program_name);

  platform::Command cmd =
      apply_agent_env(launch.program, launch.args, launch.workspace, launch.env);
  cmd.set_stdin(launch.pipe_stdin ? platform::Stdio::piped() : platform::Stdio::null())
      .set_stdout(platform::Stdio::piped())
      .set_stderr(platform::Stdio::piped())
      .kill_on_drop(true)
      // A daemon that dies must not leave its agents running unsupervised.
      .stop_on_parent_death(platform::StopRequest::Kill);
  // Inherited by whatever the agent starts, so what escapes its group can be
  // ended once it is gone.
  const bool own_lineage = launch.lineage.empty();
  std::string lineage = own_lineage ? platform::new_lineage_tag(launch.workspace) : launch.lineage;
  if (!own_lineage) platform::place_lineage(lineage, launch.workspace);
  cmd.lineage(lineage);
  const std::string handle_lineage = lineage;
  const std::uint64_t began = platform::process_clock_now();
  if (!own_lineage) lineage.clear();  // the bridge ends it, not the exit

  auto spawned = platform::spawn(cmd, executor);
  if (!spawned.ok()) {
    return Err(std::move(spawned).error().context("spawning " + name + " subprocess"));
  }
  platform::Child child = std::move(*spawned);

  // Returning early drops the child, which kills its group.
  std::optional<platform::PipeWriter> stdin_pipe;
  if (launch.pipe_stdin) {
    stdin_pipe = child.take_stdin();
    if (!stdin_pipe) return Err(Error(name + " stdin missing"));
  }
  auto stdout_pipe = child.take_stdout();
  if (!stdout_pipe) return Err(Error(name + " stdout missing"));
  auto stderr_pipe = child.take_stderr();
  if (!stderr_pipe) return Err(Error(name + " stderr missing"));

  const auto pid = static_cast<std::uint32_t>(child.pid());
  SharedStderrTail tail = launch.stderr_tail ? launch.stderr_tail : new_shared_stderr_tail();
  // Counted from here, before the reader task can be scheduled, so a report
  // made at once after the process ends still knows to wait for it.
  async::spawn(executor,
               read_agent_stderr(std::move(*stderr_pipe), StderrTailReader(tail), profile));

  auto [kill_tx, kill_rx] = new_kill_channel();
  ExitSender exit_tx;
  ExitReceiver exit_rx;
  if (launch.exit_sender) {
    exit_tx = *launch.exit_sender;
    exit_rx = launch.exit_receiver ? *launch.exit_receiver : exit_tx.subscribe();
  } else {
    auto cell = new_exit_cell();
    exit_tx = std::move(cell.first);
    exit_rx = std::move(cell.second);
  }
  async::spawn(executor, wait_for_agent_exit(std::move(child), std::move(kill_rx),
                                             std::move(exit_tx), profile, std::move(lineage)));

  StartedProcess started{ProcessHandles{pid, std::move(stdin_pipe), std::move(kill_tx),
                                        std::move(exit_rx), tail, handle_lineage, began},
                         std::move(*stdout_pipe)};
  return started;
}

}  // namespace korvel::agent
