/*
 * Decides what a new runner may be configured with and how a failed enrollment is worded.
 * resolve_model_and_effort trims the given text, tests the model against the agent kind and the
 * effort against the Codex tiers, and returns sections that apply_agent_sections moves into a
 * runner block. A model or effort that does not fit costs only a warning, whereas
 * check_working_dir_overlap returns an error at the first clash. classify_enrollment_error reduces
 * a transport failure to a LegacyEnrollError, whose display method supplies the sentence to show.
 */
#include "cli/runner_checks.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "config/path_compare.h"
#include "platform/terminal.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::cli {
namespace {

// Lower case, because the input is lowered before the comparison; the warning lists the tiers in
// this order.
constexpr std::string_view kEffortTiers[] = {"low", "medium", "high", "xhigh"};

// Expects text already in lower case. The size tests demand something after the prefix: "gpt-" has
// 4 characters and fails the minimum of 5, while "gpt-5" passes. A bare "o3" or "o4" is accepted,
// a bare "codex" is not.
bool model_applies(config::AgentKind kind, const std::string& lowered) {
  switch (kind) {
    case config::AgentKind::Codex:
      return lowered == "o3" || lowered == "o4" ||
             (lowered.size() >= 4 && (lowered.starts_with("o3-") || lowered.starts_with("o4-"))) ||
             (lowered.size() >= 5 && lowered.starts_with("gpt-")) ||
             (lowered.size() > 5 && lowered.starts_with("codex"));
    case config::AgentKind::ClaudeCode:
      return lowered.size() > 7 && lowered.starts_with("claude-");
    // For the remaining agents there is no rule, so every model name passes.
    default:
      return true;
  }
}

// Makes a blank option equal to one not given, so neither causes a warning later.
std::optional<std::string> given(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = util::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::string_view agent_display_name(config::AgentKind kind) {
  switch (kind) {
    case config::AgentKind::Codex:
      return "Codex";
    case config::AgentKind::ClaudeCode:
      return "Claude Code";
    case config::AgentKind::CursorAgent:
      return "Cursor";
    case config::AgentKind::OpenClaw:
      return "OpenClaw";
    case config::AgentKind::Grok:
      return "Grok";
    case config::AgentKind::MuseCode:
      return "Muse Code";
  }
  // Reached only by a value outside the listed kinds.
  return "Codex";
}

void print_warning(std::string_view message) {
  // Looks at standard error, where the text goes, so redirecting standard output does not affect
  // the colour. NO_COLOR counts as set even when its value is empty.
  bool colour =
      platform::sequences_reach_terminal(platform::kStderrFd) && std::getenv("NO_COLOR") == nullptr;
  std::string line =
      colour ? fmt::format("\x1b[38;5;208m⚠ {}\x1b[0m\n", message) : fmt::format("⚠ {}\n", message);
  // Pushes out buffered standard output first, so that the warning does not overtake earlier lines
  // when both streams end at the same terminal.
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
}

// The model is settled before the effort, since a Codex effort is kept only beside a usable model.
// Codex with model "claude-x" and effort "high" therefore warns twice and keeps neither.
AgentSections resolve_model_and_effort(config::AgentKind kind,
                                       const std::optional<std::string>& model_arg,
                                       const std::optional<std::string>& effort_arg) {
  std::optional<std::string> model = given(model_arg);
  std::optional<std::string> effort = given(effort_arg);
  std::string_view agent = agent_display_name(kind);
  if (model && !model_applies(kind, util::ascii_lower(*model))) {
    print_warning(fmt::format(
        "model {} is not applicable to the {} agent; using the agent's default model instead.",
        util::quoted(*model), agent));
    model.reset();
  }
  if (effort) {
    std::string lowered = util::ascii_lower(*effort);
    bool tier = false;
    for (auto t : kEffortTiers) tier |= lowered == t;
    // The agent is tested before the tier, so a misspelt effort for another agent gives one
    // warning, about the agent.
    if (kind != config::AgentKind::Codex) {
      print_warning(fmt::format(
          "--reasoning-effort only applies to the codex agent, not {}; ignoring it.", agent));
      effort.reset();
    } else if (!tier) {
      print_warning(fmt::format(
          "reasoning effort {} is not a recognized Codex tier (expected one of {}); using the "
          "model's default effort.",
          util::quoted(*effort), fmt::join(kEffortTiers, ", ")));
      effort.reset();
    } else if (!model) {
      print_warning(
          "--reasoning-effort needs an applicable --model for the codex agent; ignoring it.");
      effort.reset();
    } else {
      // Stored in lower case, so "HIGH" is saved as "high"; the model keeps the case it was typed
      // in.
      effort = lowered;
    }
  }
  AgentSections s;
  // Only the chosen agent's section receives values; the other five keep their defaults.
  switch (kind) {
    case config::AgentKind::Codex:
      s.codex.model_default = model;
      s.codex.effort_default = effort;
      break;
    case config::AgentKind::ClaudeCode:
      s.claude_code.model_default = model;
      break;
    case config::AgentKind::CursorAgent:
      s.cursor_agent.model_default = model;
      break;
    case config::AgentKind::OpenClaw:
      s.openclaw.model_default = model;
      break;
    case config::AgentKind::Grok:
      s.grok.model_default = model;
      break;
    case config::AgentKind::MuseCode:
      s.muse_code.model_default = model;
      break;
  }
  return s;
}

// Replaces all six sections outright, so anything set in them earlier is lost; call it before
// adjusting a section by hand.
void apply_agent_sections(config::RunnerConfig& runner, AgentSections s) {
  runner.codex = std::move(s.codex);
  runner.claude_code = std::move(s.claude_code);
  runner.cursor_agent = std::move(s.cursor_agent);
  runner.openclaw = std::move(s.openclaw);
  runner.grok = std::move(s.grok);
  runner.muse_code = std::move(s.muse_code);
}

Status check_working_dir_overlap(const std::vector<config::RunnerConfig>& runners,
                                 const std::filesystem::path& working_dir) {
  // Both sides are normalized before they are compared, so two spellings of one directory can
  // match; the messages show the paths as they were given.
  std::filesystem::path mine = config::normalize_path(working_dir);
  for (const auto& r : runners) {
    std::filesystem::path theirs = config::normalize_path(r.workspace.working_dir);
    auto relation = config::relate_resolved(mine, theirs);
    if (relation == config::PathRelation::Equal)
      return Err(Error::format(
          "runner {} ({}) already uses --working-dir {} — two runners cannot share a working "
          "directory (they would trample each other's git state). Pick a different "
          "--working-dir, or remove that runner first with `korvel runner remove {}`.",
          r.name, r.runner_id.to_string(), util::path_to_utf8(r.workspace.working_dir), r.name));
    // What remains after Equal and Disjoint is nesting, in either direction: /w/a clashes with
    // /w/a/b whichever of them is new.
    if (relation != config::PathRelation::Disjoint)
      return Err(Error::format(
          "--working-dir {} is nested with runner {}'s working_dir {} — two runners cannot share "
          "or nest working directories. Pick a non-overlapping path, or remove that runner first "
          "with `korvel runner remove {}`.",
          util::path_to_utf8(working_dir), r.name, util::path_to_utf8(r.workspace.working_dir),
          r.name));
  }
  return {};
}

// Several kinds have fixed sentences and ignore text; only Http uses status.
std::string LegacyEnrollError::display() const {
  switch (kind) {
    case Kind::NoConfiguration:
      return "this legacy token path requires an existing config.toml; for first setup run "
             "`korvel auth login` and then `korvel runner add`";
    case Kind::LoadFailed:
      return fmt::format("loading config.toml failed: {}", text);
    case Kind::Other:
      return text;
    case Kind::InvalidToken:
      return "enrollment token is invalid or expired — generate a new one in the cloud UI";
    case Kind::TokenUsed:
      return "enrollment token has already been used — generate a new one in the cloud UI";
    case Kind::RunnerRevoked:
      return "this runner has been revoked cloud-side";
    case Kind::Network:
      return fmt::format("network error contacting cloud: {}", text);
    case Kind::Http:
      return fmt::format("cloud responded with HTTP {}: {}", status, text);
    case Kind::CredentialsWriteFailed:
      return fmt::format("writing per-runner credentials failed: {}", text);
    case Kind::ConfigWriteFailed:
      return fmt::format("writing config.toml failed: {}", text);
  }
  return text;
}

LegacyEnrollError classify_enrollment_error(const cloud::TransportError& error) {
  using K = cloud::TransportError::Kind;
  using L = LegacyEnrollError::Kind;
  switch (error.kind()) {
    case K::Network:
      return {L::Network, error.text()};
    case K::RunnerRevoked:
      return {L::RunnerRevoked, {}};
    // Server errors are told apart by codes searched for anywhere in the body, and the first match
    // decides. A body with none of them is kept whole together with its HTTP status.
    case K::Server: {
      const std::string& body = error.text();
      if (body.find("invalid_or_expired_enrollment_token") != std::string::npos)
        return {L::InvalidToken, {}};
      if (body.find("enrollment_token_already_used") != std::string::npos)
        return {L::TokenUsed, {}};
      if (body.find("runner_revoked") != std::string::npos) return {L::RunnerRevoked, {}};
      return {L::Http, body, error.status()};
    }
    default:
      // Any other transport error is shown as a network error, with its full description as the
      // text.
      return {L::Network, error.to_string()};
  }
}

}  // namespace korvel::cli
