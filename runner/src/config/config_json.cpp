/*
 * Turns a Config into a JSON document and a JSON document back into a Config. Writing builds the
 * tree struct by struct and passes one JsonBuilder by reference through the runner and work dir
 * builders, so a path that cannot be written is remembered and looked at once, when the tree is
 * complete. Reading holds no rules here: the JSON value is wrapped as a detail::DocValue and
 * handed to the detail readers, which decide on keys, types and defaults.
 */
#include "config/config_json.h"

#include <nlohmann/json.hpp>

#include "config/record_read.h"
#include "util/text.h"
#include "util/path_text.h"

namespace korvel::config {
namespace fs = std::filesystem;

namespace {

// The view is made from the address of `value`, so the JSON has to stay alive while a reader uses
// it; the callers below make and use it within one expression.
detail::DocValue view(const nlohmann::json& value) { return detail::DocValue::from_json(&value); }

// Collects the first failure so the builders below stay linear.
class JsonBuilder {
 public:
  // Ask for this after the last builder call; a path refused later would go unnoticed.
  Status status() const { return failed_ ? Status(Err(*failed_)) : Status(); }

  // A refused path gives a null as filler, so the callers go on without a check of their own. The
  // null never leaves config_to_json_value, because status() then fails the whole tree.
  nlohmann::json path(const fs::path& p) {
    if (!util::is_valid_utf8(util::path_to_utf8(p))) {
      if (!failed_) failed_ = Error("path contains invalid UTF-8 characters");
      return nlohmann::json();
    }
    return nlohmann::json(util::path_to_utf8(p));
  }
  template <typename T>
  void optional(nlohmann::json& object, const char* key, const std::optional<T>& value) {
    // An engaged optional is written even when it holds an empty string: a workspace_slug of "" is
    // not the same as none.
    if (value) object[key] = *value;
  }
  void optional_path(nlohmann::json& object, const char* key,
                     const std::optional<fs::path>& value) {
    if (value) object[key] = path(*value);
  }

 private:
  std::optional<Error> failed_;
};

template <typename Section>
nlohmann::json program_section(const Section& section) {
  nlohmann::json out = nlohmann::json::object();
  out["binary"] = section.binary;
  if (section.model_default) out["model_default"] = *section.model_default;
  return out;
}

nlohmann::json runner_json(JsonBuilder& b, const RunnerConfig& runner) {
  nlohmann::json out = nlohmann::json::object();
  out["name"] = runner.name;
  out["runner_id"] = runner.runner_id.to_string();
  b.optional(out, "workspace_slug", runner.workspace_slug);
  b.optional(out, "project_slug", runner.project_slug);
  if (runner.pod_id) out["pod_id"] = runner.pod_id->to_string();
  out["workspace"] = nlohmann::json{{"working_dir", b.path(runner.workspace.working_dir)}};
  b.optional(out, "workdir", runner.workdir);
  // OpenClaw is spelled `open_claw` as a kind but `openclaw` as the section key below; the two are
  // not interchangeable on reading.
  out["agent"] = nlohmann::json{{"kind", std::string(agent_kind_spelling(runner.agent.kind))}};

  nlohmann::json codex = nlohmann::json::object();
  // Written even at its default, since a codex object without `binary` is refused on reading.
  codex["binary"] = runner.codex.binary;
  b.optional_path(codex, "codex_home", runner.codex.codex_home);
  b.optional_path(codex, "path_prepend", runner.codex.path_prepend);
  b.optional_path(codex, "model_token_file", runner.codex.model_token_file);
  b.optional(codex, "model_default", runner.codex.model_default);
  b.optional(codex, "effort_default", runner.codex.effort_default);
  out["codex"] = std::move(codex);

  out["claude_code"] = program_section(runner.claude_code);
  out["cursor_agent"] = program_section(runner.cursor_agent);
  out["openclaw"] = program_section(runner.openclaw);
  out["grok"] = program_section(runner.grok);
  out["muse_code"] = program_section(runner.muse_code);

  const ApprovalPolicySection& policy = runner.approval_policy;
  // All five keys are written, empty lists too: the reader refuses a policy with a key left out,
  // and an empty allow list must not turn back into the default one.
  out["approval_policy"] = nlohmann::json{
      {"auto_approve_readonly_shell", policy.auto_approve_readonly_shell},
      {"auto_approve_workspace_writes", policy.auto_approve_workspace_writes},
      {"auto_approve_network", policy.auto_approve_network},
      {"allowlist_commands", policy.allowlist_commands},
      {"denylist_commands", policy.denylist_commands},
  };
  return out;
}

nlohmann::json workdir_json(JsonBuilder& b, const WorkdirConfig& workdir) {
  nlohmann::json out = nlohmann::json::object();
  out["name"] = workdir.name;
  out["path"] = b.path(workdir.path);
  out["pool_size"] = workdir.pool_size;
  out["clean_mode"] = std::string(clean_mode_spelling(workdir.clean_mode));
  if (!workdir.keep_paths.empty()) out["keep_paths"] = workdir.keep_paths;
  b.optional(out, "setup_command", workdir.setup_command);
  b.optional_path(out, "worktrees_dir", workdir.worktrees_dir);
  return out;
}

}  // namespace

Result<nlohmann::json> config_to_json_value(const Config& config) {
  JsonBuilder b;
  nlohmann::json root = nlohmann::json::object();
  root["version"] = config.version;

  const DaemonConfig& daemon = config.daemon;
  nlohmann::json d = nlohmann::json::object();
  d["cloud_url"] = daemon.cloud_url;
  if (daemon.dev_machine_id) d["dev_machine_id"] = daemon.dev_machine_id->to_string();
  d["log_level"] = daemon.log_level;
  d["log_retention_days"] = daemon.log_retention_days;
  d["agent_observability_v1"] = daemon.agent_observability_v1;
  d["auto_update"] = daemon.auto_update;
  root["daemon"] = std::move(d);

  nlohmann::json runners = nlohmann::json::array();
  for (const RunnerConfig& runner : config.runner) runners.push_back(runner_json(b, runner));
  root["runner"] = std::move(runners);

  nlohmann::json workdirs = nlohmann::json::array();
  for (const WorkdirConfig& workdir : config.workdir) workdirs.push_back(workdir_json(b, workdir));
  root["workdir"] = std::move(workdirs);

  // A section whose members are all absent is written as {}, which reads back as a present
  // section.
  if (config.cli) {
    nlohmann::json cli = nlohmann::json::object();
    b.optional(cli, "token", config.cli->token);
    b.optional(cli, "workspace_slug", config.cli->workspace_slug);
    b.optional(cli, "default_project", config.cli->default_project);
    root["cli"] = std::move(cli);
  }
  // Has to come after the last use of `b` and before the return: a refused path has left a null in
  // `root`.
  TRY(b.status());
  return root;
}

Result<Config> config_from_json_value(const nlohmann::json& value) {
  return detail::read_config(view(value));
}

Result<DaemonConfig> deserialize_daemon_config_json(const nlohmann::json& value) {
  return detail::read_daemon_config(view(value));
}

Result<std::optional<CliSection>> deserialize_cli_section_json(const nlohmann::json& value) {
  return detail::read_cli_section(view(value));
}

Result<std::vector<RunnerConfig>> deserialize_runner_config_json(const nlohmann::json& value) {
  return detail::read_runner_list(view(value));
}

Result<std::vector<WorkdirConfig>> deserialize_workdir_config_json(const nlohmann::json& value) {
  return detail::read_workdir_list(view(value));
}

}  // namespace korvel::config
