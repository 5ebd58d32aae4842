#include "cli/doctor.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cli/doctor_report.h"
#include "cli/handler_support.h"
#include "cli/leaf_args.h"
#include "cli/terminal_text.h"
#include "config/approval_policy.h"
#include "config/config_file.h"
#include "platform/http/client.h"
#include "platform/http/reason_phrase.h"
#include "platform/process/capture.h"
#include "util/async/runtime.h"
#include "util/json/writer.h"
#include "util/text.h"

namespace korvel::cli {
namespace doctor_flow {

using boost::asio::awaitable;
using ipc::Check;

struct Probe {
  bool started = false;
  std::string start_error;
  platform::CapturedOutput output;
};

// What a probe keeps of a program's output: a report line, not a dump. The
// rest is read and dropped, so a program that floods its output neither
// stalls nor fills the doctor's memory.
constexpr std::size_t kKeptOutputBytes = 64 * 1024;
// What a check shows of one line of it.
constexpr std::size_t kShownChars = 64;
// A version line is short; a longer first line is something else.
constexpr std::size_t kVersionLineChars = 200;

// The first non-empty line of `text`, trimmed (and its length).
std::string_view first_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = util::trim(text.substr(0, nl));
    if (!line.empty()) return line;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

// A line quoted in a check: at most kShownChars characters, "…" when cut.
std::string excerpt(std::string_view line) {
  std::string out(util::first_chars(line, kShownChars));
  if (out.size() < line.size()) out += "…";
  return out;
}

// Whether `line` names a version: short, with a number of at least two parts
// ("1.2", "codex-cli 0.46.0", "git version 2.39.5").
bool is_version_line(std::string_view line) {
  if (line.empty() || util::first_chars(line, kVersionLineChars).size() < line.size()) return false;
  for (std::size_t i = 0; i + 2 < line.size(); ++i) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (digit(line[i]) && line[i + 1] == '.' && digit(line[i + 2])) return true;
  }
  return false;
}

// Why a program could not be started, in the words a person acts on: a file
// that exists but cannot be run is not "not found".
std::string start_failure(const std::string& program, const Error& error) {
  std::vector<std::filesystem::path> candidates;
  if (program.find('/') != std::string::npos) {
    candidates.emplace_back(program);
  } else if (const char* path = std::getenv("PATH")) {
    std::string_view dirs(path);
    for (std::size_t at = 0; at <= dirs.size();) {
      const std::size_t colon = std::min(dirs.find(':', at), dirs.size());
      if (colon > at)
        candidates.push_back(std::filesystem::path(dirs.substr(at, colon - at)) / program);
      at = colon + 1;
    }
  }
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec))
      return fmt::format("{} is not executable", candidate.string());
  }
  return error.full();
}

// `second` is left out when empty.
awaitable<Probe> probe(std::string program, std::string first, std::string second = {}) {
  platform::Command command(program);
  command.arg(std::move(first));
  if (!second.empty()) command.arg(std::move(second));
  command.set_stdin(platform::Stdio::null());
  platform::CaptureOptions options{kDoctorProbeLimit};
  options.max_output_bytes = kKeptOutputBytes;
  auto ran = co_await platform::run_and_capture(std::move(command), options);
  Probe p;
  if (!ran.ok()) {
    p.start_error = start_failure(program, ran.error());
    co_return p;
  }
  p.started = true;
  p.output = std::move(ran).value();
  co_return p;
}

std::string exit_text(const platform::CapturedOutput& out) {
  if (out.status.code) return fmt::format("exit code: {}", *out.status.code);
  return fmt::format("signal: {}", out.status.signal.value_or(0));
}

bool exited_ok(const Probe& p) {
  return p.started && !p.output.timed_out && p.output.status.success();
}

awaitable<Check> version_check(std::string name, std::string program) {
  Probe p = co_await probe(program, "--version");
  Check c{std::move(name), false, "", true};
  const std::string_view line = first_line(p.output.stdout_text);
  if (!p.started) {
    c.detail = p.start_error;
  } else if (p.output.timed_out) {
    c.detail =
        fmt::format("{} did not answer `--version` within {}s", program, kDoctorProbeLimit.count());
  } else if (!exited_ok(p)) {
    // A program killed by a signal often said nothing: no empty tail then.
    const std::string said = excerpt(first_line(p.output.stderr_text));
    c.detail = fmt::format("{} --version exited {}{}{}", program, exit_text(p.output),
                           said.empty() ? "" : ": ", said);
  } else if (!is_version_line(line)) {
    c.detail = line.empty()
                   ? fmt::format("{} --version printed no version", program)
                   : fmt::format("{} --version printed no version: \"{}\"", program, excerpt(line));
  } else {
    c.ok = true;
    c.detail = fmt::format("{} ({})", excerpt(line), program);
  }
  co_return c;
}

std::string label(std::string name, const std::optional<std::string>& runner) {
  return runner ? name + "@" + *runner : name;
}

awaitable<void> check_agent(std::vector<Check>& out, config::AgentKind kind,
                            const AgentPrograms& programs,
                            const std::optional<std::string>& runner) {
  using config::AgentKind;
  switch (kind) {
    case AgentKind::Codex: {
      {
        std::string name = label("codex", runner);
        Check version = co_await version_check(std::move(name), programs.codex);
        out.push_back(std::move(version));
      }
      Probe p = co_await probe(programs.codex, "account", "status");
      bool ok = exited_ok(p);
      out.push_back(Check{label("codex-auth", runner), ok,
                          ok ? excerpt(first_line(p.output.stdout_text))
                             : fmt::format("unable to confirm Codex auth; run `{} login` before "
                                           "starting the runner",
                                           programs.codex),
                          true});
      break;
    }
    case AgentKind::ClaudeCode: {
      std::string name = label("claude", runner);
      Check version = co_await version_check(std::move(name), programs.claude);
      out.push_back(std::move(version));
    }
      out.push_back(Check{label("claude-auth", runner), true,
                          fmt::format("assumed ok (run `{} /login` if runs fail with auth errors)",
                                      programs.claude),
                          false});
      break;
    case AgentKind::CursorAgent: {
      std::string name = label("cursor-agent", runner);
      Check version = co_await version_check(std::move(name), programs.cursor);
      out.push_back(std::move(version));
    }
      out.push_back(Check{label("cursor-auth", runner), true,
                          fmt::format("assumed ok (run `{} login` or set CURSOR_API_KEY if runs "
                                      "fail with auth errors)",
                                      programs.cursor),
                          false});
      break;
    case AgentKind::OpenClaw: {
      {
        std::string name = label("acpx", runner);
        Check version = co_await version_check(std::move(name), programs.acpx);
        out.push_back(std::move(version));
      }
      Probe claw = co_await probe("openclaw", "--version");
      bool runnable = exited_ok(claw);
      out.push_back(Check{
          label("openclaw", runner), runnable,
          runnable ? "openclaw CLI runnable (ensure it's authenticated and an OpenClaw Gateway is "
                     "reachable if runs fail)"
                   : "openclaw CLI not runnable on PATH — acpx launches it for `openclaw exec`, so "
                     "install OpenClaw on this machine and ensure a Gateway is reachable",
          false});
      break;
    }
    case AgentKind::Grok: {
      std::string name = label("grok", runner);
      Check version = co_await version_check(std::move(name), programs.grok);
      out.push_back(std::move(version));
    }
      out.push_back(Check{label("grok-auth", runner), true,
                          fmt::format("assumed ok (set XAI_API_KEY or run `{}` login if runs fail "
                                      "with auth errors)",
                                      programs.grok),
                          false});
      break;
    case AgentKind::MuseCode: {
      std::string name = label("muse", runner);
      Check version = co_await version_check(std::move(name), programs.muse);
      out.push_back(std::move(version));
    }
      out.push_back(Check{label("muse-auth", runner), true,
                          "assumed ok (set META_API_KEY if runs fail with auth errors)", false});
      break;
  }
}

// A runner whose agent cannot hand a request on runs outside its approval
// policy: said in one line (not a blocker), since the policy in its config
// reads as if it applied.
void policy_check(std::vector<Check>& out, const config::RunnerConfig& r,
                  const std::optional<std::string>& runner) {
  if (auto note = config::approval_policy_not_consulted(r.agent.kind, r.approval_policy)) {
    out.push_back(Check{label("approvals", runner), false, std::move(*note), false});
  }
}

awaitable<Check> git_check() {
  Probe p = co_await probe("git", "--version");
  if (!p.started) co_return Check{"git", false, p.start_error, true};
  if (!exited_ok(p)) co_return Check{"git", false, "git not available", true};
  co_return Check{"git", true, excerpt(first_line(p.output.stdout_text)), true};
}

awaitable<Check> network_check(std::string cloud_url) {
  std::string url = strip_trailing_slashes(cloud_url) + "/api/v1/runner/health/";
  auto ex = co_await boost::asio::this_coro::executor;
  http::ClientOptions options;
  options.timeout = std::chrono::seconds(10);
  auto client = http::Client::create(ex, options);
  if (!client.ok()) co_return Check{"network", false, client.error().message(), false};
  http::Request request = http::Request::get(url);
  auto reply = co_await client->send(std::move(request));
  if (!reply) co_return Check{"network", false, reply.error().message(), false};
  co_return Check{"network", true,
                  fmt::format("{} ({})", http::status_line_text(reply->status()), url), false};
}

AgentPrograms programs_of(const config::RunnerConfig& r) {
  return AgentPrograms{r.codex.binary,    r.claude_code.binary, r.cursor_agent.binary,
                       r.openclaw.binary, r.grok.binary,        r.muse_code.binary};
}

}  // namespace doctor_flow

boost::asio::awaitable<Result<ipc::Report>> run_doctor(config::Paths paths,
                                                       std::optional<std::string> runner) {
  using namespace doctor_flow;
  std::optional<config::Config> config;
  if (config_file_exists(paths)) {
    auto loaded = config::load_config(paths);
    if (!loaded.ok()) co_return Err(std::move(loaded).error());
    config = std::move(loaded).value();
  }
  ipc::Report report;
  auto& checks = report.checks;
  // Every argument is named before it is awaited: a temporary inside a
  // co_await expression is destroyed twice by the compiler we build with.
  const AgentPrograms defaults;
  const std::optional<std::string> no_label;
  if (!config) {
    co_await check_agent(checks, config::AgentKind::Codex, defaults, no_label);
  } else if (runner) {
    const config::RunnerConfig* found = nullptr;
    std::vector<std::string> names;
    for (const auto& r : config->runner) {
      names.push_back(r.name);
      if (!found && r.name == *runner) found = &r;
    }
    if (!found)
      co_return Err(Error::format("no runner named {} in config; configured: [{}]", *runner,
                                  fmt::join(names, ", ")));
    const AgentPrograms programs = programs_of(*found);
    const std::optional<std::string> label_of_found = found->name;
    co_await check_agent(checks, found->agent.kind, programs, label_of_found);
    policy_check(checks, *found, label_of_found);
  } else if (config->runner.empty()) {
    co_await check_agent(checks, config::AgentKind::Codex, defaults, no_label);
  } else {
    bool labelled = config->runner.size() > 1;
    for (const auto& r : config->runner) {
      const AgentPrograms programs = programs_of(r);
      std::optional<std::string> name;
      if (labelled) name = r.name;
      co_await check_agent(checks, r.agent.kind, programs, name);
      policy_check(checks, r, name);
    }
  }
  Check git = co_await git_check();
  checks.push_back(std::move(git));
  if (config) {
    Check network = co_await network_check(config->daemon.cloud_url);
    checks.push_back(std::move(network));
  }
  co_return report;
}

std::string doctor_report_json(const ipc::Report& report) {
  std::string out;
  json::Writer w(out, json::Style::kPretty);
  write_json(w, report);
  return json::terminal_safe_json(out);
}

void install_doctor_handler(HandlerTable& table) {
  table.set<doctor::Args>([](doctor::Args args, FlowContext& ctx) -> FlowResult {
    TRY_ASSIGN(ipc::Report report, ctx.runtime.block_on(run_doctor(ctx.paths, args.runner)));
    if (args.json) {
      write_out(doctor_report_json(report) + "\n");
    } else {
      // Runner names, agent output and the cloud's replies.
      write_out(terminal_safe(format_doctor_report(report.checks)));
    }
    for (const auto& c : report.checks) {
      if (c.blocker && !c.ok) return 2;
    }
    return 0;
  });
}

}  // namespace korvel::cli
