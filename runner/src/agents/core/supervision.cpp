#include "agents/core/supervision.h"

#include <string>

#include "platform/process/orphans.h"
#include "util/async/blocking.h"
#include "util/async/select.h"
#include "util/text.h"

namespace korvel::agent {
namespace {

namespace asio = boost::asio;

// A line longer than this is cut where it is read: memory stays bounded
// whatever an agent writes, and the tail keeps only 512 bytes of it anyway.
constexpr std::size_t kStderrReadCap = 1 << 20;

constexpr std::string_view kNoJobControl = "bash: no job control in this shell";
constexpr std::string_view kNoTerminalGroup =
    "bash: cannot set terminal process group (-1): Inappropriate ioctl for device";

SupervisionProfile make_profile(std::string_view program, std::string_view stderr_target,
                                util::log::Level level, std::string_view module_target,
                                bool kill_when_senders_gone, std::string_view kill_failure) {
  SupervisionProfile p;
  p.program_name = program;
  p.stderr_target = stderr_target;
  p.stderr_level = level;
  p.module_target = module_target;
  p.kill_when_senders_gone = kill_when_senders_gone;
  p.kill_failure_text = kill_failure;
  return p;
}

// Serves one kill request. Failures are ignored: the exit still has to be
// observed, and a child that is already gone is what the caller wanted.
void act_on_kill_request(platform::Child& child, KillRequest request) {
  if (child.exit_status()) return;
  Status sent = request == KillRequest::Terminate ? child.terminate() : child.kill();
  (void)sent;
}

ExitSnapshot snapshot_of(const Result<platform::ExitStatus>& outcome) {
  ExitSnapshot snap;
  if (outcome.ok()) {
    snap.status_code = outcome->code;
    snap.signal = outcome->signal;
  }
  snap.observed_at = util::system_clock().now();
  return snap;
}

std::string optional_text(const std::optional<std::int32_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace

std::string describe_exit_snapshot(const ExitSnapshot& snap) {
  return "status_code=" + optional_text(snap.status_code) +
         " signal=" + optional_text(snap.signal) +
         " observed_at=" + util::format_rfc3339(snap.observed_at);
}

const SupervisionProfile& codex_supervision() {
  static const SupervisionProfile p = make_profile(
      "codex", "codex.stderr", util::log::Level::kDebug, "korvel::codex::app_server", false, "");
  return p;
}

const SupervisionProfile& claude_code_supervision() {
  static const SupervisionProfile p = make_profile(
      "claude", "claude.stderr", util::log::Level::kWarn, "korvel::claude_code::process", false,
      "failed to send kill request to claude wait task");
  return p;
}

const SupervisionProfile& cursor_agent_supervision() {
  static const SupervisionProfile p =
      make_profile("cursor-agent", "cursor_agent.stderr", util::log::Level::kWarn,
                   "korvel::cursor_agent::process", true,
                   "failed to send kill request to cursor-agent wait task");
  return p;
}

bool acpx_routine_stderr(std::string_view line) {
  constexpr std::string_view kOwn = "[acpx] ";
  if (!line.starts_with(kOwn)) return false;
  // acpx words its own troubles in the same voice ("warning: …", "session
  // reconnect failed …", "saved session pid N is dead …"): those stay warnings.
  std::string lower = util::ascii_lower(line.substr(kOwn.size()));
  for (std::string_view trouble : {"warn", "fail", "error", "dead", "denied", "refus"}) {
    if (lower.find(trouble) != std::string::npos) return false;
  }
  return true;
}

const SupervisionProfile& open_claw_supervision() {
  static const SupervisionProfile p = [] {
    SupervisionProfile made = make_profile("acpx", "openclaw.stderr", util::log::Level::kWarn,
                                           "korvel::openclaw::process", true,
                                           "failed to send kill request to acpx wait task");
    made.routine_stderr = acpx_routine_stderr;
    return made;
  }();
  return p;
}

const SupervisionProfile& grok_supervision() {
  static const SupervisionProfile p =
      make_profile("grok", "grok.stderr", util::log::Level::kWarn, "korvel::grok::process", false,
                   "failed to send kill request to grok wait task");
  return p;
}

const SupervisionProfile& muse_code_supervision() {
  static const SupervisionProfile p = make_profile(
      "muse exec", "muse_code.stderr", util::log::Level::kWarn, "korvel::muse_code::process", true,
      "failed to send kill request to muse exec wait task");
  return p;
}

asio::awaitable<void> read_agent_stderr(platform::PipeReader stderr_pipe, StderrTailReader reader,
                                        const SupervisionProfile& profile) {
  const SharedStderrTail& tail = reader.tail();
  std::string line;
  for (;;) {
    auto read = co_await stderr_pipe.read_line(line, kStderrReadCap);
    std::string failure;
    if (!read.ok()) {
      failure = read.error().full();
    } else if (*read == platform::LineRead::kEnd) {
      break;
    } else if (!util::is_valid_utf8(line)) {
      failure = "stream did not contain valid UTF-8";
    }
    if (!failure.empty()) {
      util::log::warn(profile.module_target,
                      std::string(profile.program_name) + " stderr read error: " + failure);
      break;
    }
    std::string_view trimmed = util::trim_end(line);
    if (trimmed.empty() || trimmed == kNoJobControl || trimmed == kNoTerminalGroup) continue;
    // The agent's own bytes: escaped, so its log line cannot drive the
    // terminal of whoever reads the log.
    const util::log::Level level = profile.routine_stderr && profile.routine_stderr(trimmed)
                                       ? util::log::Level::kInfo
                                       : profile.stderr_level;
    util::log::write(level, profile.stderr_target, util::terminal_safe(trimmed));
    auto guard = co_await tail->lock();
    push_stderr_tail(*guard, trimmed);
  }
  stderr_pipe.close();
}

asio::awaitable<void> wait_for_agent_exit(platform::Child child, KillReceiver kill_requests,
                                          ExitSender exit, const SupervisionProfile& profile,
                                          std::string lineage) {
  std::optional<Result<platform::ExitStatus>> outcome;
  bool watching = true;
  while (!outcome && watching) {
    // Biased towards the channel, so a pending request is served before an
    // exit that is already known is taken.
    auto waited = child.wait();
    auto woke =
        co_await async::select_biased(async::recv(kill_requests), async::task(std::move(waited)));
    if (woke.index() == 1) {
      outcome = std::move(std::get<1>(woke));
      break;
    }
    std::optional<KillRequest> request = std::get<0>(woke);
    if (request) {
      act_on_kill_request(child, *request);
      continue;
    }
    watching = false;
    // The per-turn kinds' processes must not outlive the bridge that dropped
    // them; the long-lived kinds end by themselves once their input closes.
    if (profile.kill_when_senders_gone) act_on_kill_request(child, KillRequest::Kill);
  }
  if (!outcome) outcome = co_await child.wait();
  // Later kill requests fail from here on.
  kill_requests.close();
  const ExitSnapshot snapshot = snapshot_of(*outcome);
  // The group goes with the handle; what the agent started in sessions of its
  // own escaped that and still carries its tag, or was adopted by the daemon.
  // Ended before the exit is told: whoever waits for the exit (a run's end, a
  // chat's close) then finds nothing of the agent running.
  { platform::Child gone = std::move(child); }
  if (!lineage.empty()) {
    auto end_left = [tag = std::move(lineage)] {
      return platform::end_lineage(tag, kLeftoverGrace);
    };
    const std::size_t ended = co_await async::spawn_blocking(end_left);
    if (ended != 0) {
      util::log::info(profile.module_target,
                      "ended processes " + std::string(profile.program_name) + " left running",
                      {{"count", ended}});
    }
  }
  exit.send(snapshot);
}

asio::awaitable<Status> send_kill_request(const KillSender& sender, KillRequest request,
                                          const SupervisionProfile& profile) {
  if (co_await sender.send(request)) co_return ok_status();
  std::string text =
      profile.kill_failure_text.empty()
          ? "failed to send kill request to " + std::string(profile.program_name) + " wait task"
          : std::string(profile.kill_failure_text);
  co_return Err(Error("kill request channel closed").context(std::move(text)));
}

}  // namespace korvel::agent
