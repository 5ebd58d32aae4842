/*
 * Composes the text that explains a failed run. The stderr lines are searched for the one that
 * best tells the cause; without its prefix it becomes the headline, and with the prefix it appears
 * in the trace. When no line qualifies, the failure message is the headline. The trace then adds
 * the last command and the end of stderr where there are any, and the length bound is applied
 * last, to the whole text.
 */
#include "run/failure_report.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <nlohmann/json.hpp>

#include "util/text.h"

namespace korvel::run {
namespace {

constexpr std::string_view kJsonPrefix = "stderr JSON error: ";
constexpr std::string_view kTextPrefix = "stderr: ";

struct Candidate {
  std::string text;  // with its prefix
  // Length of the prefix within text, so the headline can skip it: "stderr: boom" with 8 gives
  // "boom".
  std::size_t prefix = 0;
  // False for a line that only reports an exit status; such a pick gives way to an older line that
  // says more.
  bool high = false;
};

// The first non-blank string among the members diagnostic JSON carries.
std::optional<std::string> json_error_text(const nlohmann::json& v) {
  auto string_at = [](const nlohmann::json& obj, const char* name) -> std::optional<std::string> {
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    std::string_view t = util::trim(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  // The order is the priority. Under each name a string is tried first, then the "message" of an
  // object, so {"detail":{"message":"bad key"}} gives "bad key". A blank string counts as missing
  // and the search goes on.
  for (const char* name : {"error", "detail", "message"}) {
    if (auto s = string_at(v, name)) return s;
    auto it = v.find(name);
    if (it != v.end() && it->is_object()) {
      if (auto s = string_at(*it, "message")) return s;
    }
  }
  return std::nullopt;
}

// Expects text already in lower case and looks only at its start. A line with "exit code" further
// in is still a diagnostic, but ranks as high.
bool is_exit_status_line(std::string_view lower) {
  return lower.starts_with("process exited with code") || lower.starts_with("exited with code") ||
         lower.starts_with("exit code ");
}

bool is_diagnostic(std::string_view lower) {
  static constexpr std::array<std::string_view, 11> kWords = {
      "exit code", "error", "failed",        "failure",      "denied",   "timed out",
      "timeout",   "panic", "not logged in", "unauthorized", "forbidden"};
  if (is_exit_status_line(lower)) return true;
  for (std::string_view w : kWords) {
    if (lower.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Walks from the newest line to the oldest. A JSON object with an error text ends the search at
// once, even when a newer plain line was already picked; a JSON object without one is searched as
// plain text.
std::optional<Candidate> find_diagnostic(const std::vector<std::string>& lines) {
  std::optional<Candidate> best;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = util::trim(*it);
    if (line.empty()) continue;
    // With exceptions turned off, a line that is not JSON yields a discarded value instead of
    // throwing.
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object() && !parsed.empty()) {
      if (auto text = json_error_text(parsed)) {
        return Candidate{fmt::format("{}{}", kJsonPrefix, *text), kJsonPrefix.size(), true};
      }
    }
    std::string lower = util::ascii_lower(line);
    if (!is_diagnostic(lower)) continue;
    bool high = !is_exit_status_line(lower);
    // A pick is replaced only by a higher rank, so the newest line of the better rank stays. The
    // loop goes on after a high pick because an older JSON error would still win.
    if (!best || (!best->high && high)) {
      best = Candidate{fmt::format("{}{}", kTextPrefix, line), kTextPrefix.size(), high};
    }
  }
  return best;
}

// A time that runs backwards counts as 0, and parts of a second are dropped: 1.9 s gives 1.
std::int64_t whole_seconds(util::Timestamp later, util::Timestamp earlier) {
  auto d = later - earlier;
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::string command_context(const ipc::ExecCommandSnapshot& cmd, util::Timestamp now) {
  std::string dir = cmd.cwd ? fmt::format(" in `{}`", *cmd.cwd) : std::string();
  if (cmd.completed_at) {
    // An unknown result reads as "completed"; only an explicit false is reported as an error.
    const char* word = cmd.completed_success.has_value() && !*cmd.completed_success
                           ? "exited with error"
                           : "completed";
    return fmt::format(
        "command context: last observed command tool `{}`{} ({} {}s before failure; ran {}s)",
        cmd.command, dir, word, whole_seconds(now, *cmd.completed_at),
        whole_seconds(*cmd.completed_at, cmd.started_at));
  }
  return fmt::format(
      "command context: last command frame `{}`{} (started {}s ago; no completion frame observed)",
      cmd.command, dir, whole_seconds(now, cmd.started_at));
}

}  // namespace

std::string build_run_failure_report(std::string_view failure_message,
                                     const std::optional<ipc::ExecCommandSnapshot>& last_command,
                                     const std::vector<std::string>& stderr_lines,
                                     std::uint64_t filtered_line_count,
                                     util::Timestamp failure_time) {
  std::optional<Candidate> candidate = find_diagnostic(stderr_lines);
  std::string headline =
      candidate ? candidate->text.substr(candidate->prefix) : std::string(failure_message);

  std::vector<std::string> trace;
  trace.push_back(fmt::format("- watchdog: {}", failure_message));
  if (candidate) trace.push_back(fmt::format("- diagnostic signal: {}", candidate->text));
  if (last_command)
    trace.push_back(fmt::format("- {}", command_context(*last_command, failure_time)));
  if (!stderr_lines.empty() || filtered_line_count != 0) {
    std::size_t shown = std::min(stderr_lines.size(), kFailureReportStderrLines);
    std::string suffix =
        filtered_line_count != 0
            ? fmt::format(" (plus {} low-signal line(s) filtered from agent stderr)",
                          filtered_line_count)
            : std::string();
    // Reached when every line was filtered out: the count alone is still worth reporting.
    if (shown == 0) {
      trace.push_back(fmt::format("- stderr context: empty after filtering{}", suffix));
    } else {
      std::string body;
      // Starts so that the last `shown` lines are taken, oldest first: with 25 lines and 10 shown,
      // at index 15.
      for (std::size_t i = stderr_lines.size() - shown; i < stderr_lines.size(); ++i) {
        if (!body.empty()) body.push_back('\n');
        body += "  ";
        body += stderr_lines[i];
      }
      trace.push_back(fmt::format("- stderr context ({} line(s){}):\n{}", shown, suffix, body));
    }
  }

  std::string report =
      fmt::format("Core error: {}\n\nError trace:\n{}", headline, fmt::join(trace, "\n"));
  if (report.size() > kFailureReportMaxBytes) {
    // The bound holds for the text before the ellipsis, whose three bytes come on top.
    util::truncate_at_char_boundary(report, kFailureReportMaxBytes);
    report += "\u2026";
  }
  return report;
}

}  // namespace korvel::run
