/*
 * Turns a Config into TOML text in one forward pass: the root keys, then each table in a fixed
 * order, through a small wrapper around TomlDocWriter. The wrapper notes the first value that
 * cannot be written and carries on, so the render functions need no error handling of their own.
 * render_config_toml looks at that note once, at the end, and returns either the error or the
 * text. TOML gives a key to the most recent header, so the order of the calls decides which table
 * each key lands in.
 */
#include "config/render_config.h"

#include <cstdint>
#include <limits>

#include "config/toml_writer.h"
#include "util/text.h"
#include "util/path_text.h"

namespace korvel::config {
namespace fs = std::filesystem;

namespace {

// Wraps the document writer with the checks that make rendering fail as a whole.
class Renderer {
 public:
  // Has to be asked before take(): the writer goes on collecting text after a failure, and only
  // this tells a complete document from a spoiled one.
  Status status() const { return failed_ ? Status(Err(*failed_)) : Status(); }
  std::string take() { return w_.take(); }

  void table(std::string_view name) { w_.table_header(name); }
  void array_table(std::string_view name) { w_.array_table_header(name); }
  void boolean(std::string_view key, bool value) { w_.boolean(key, value); }
  void integer(std::string_view key, std::uint64_t value) { w_.integer(key, value); }

  // A bad value is still handed to the writer after fail(); it never reaches the caller, because
  // render_config_toml drops the text once a failure is recorded.
  void string(std::string_view key, std::string_view value) {
    if (!util::is_valid_utf8(value)) fail("string contains invalid UTF-8 characters");
    w_.string(key, value);
  }
  // Nothing set means no key at all, while a set but empty string is written as a key with an
  // empty value, so the two stay distinct in the text.
  void optional_string(std::string_view key, const std::optional<std::string>& value) {
    if (value) string(key, *value);
  }
  // Checks the same UTF-8 form that is written, not the native path, and has its own message so
  // that a bad path can be told from a bad string.
  void path(std::string_view key, const fs::path& value) {
    if (!util::is_valid_utf8(util::path_to_utf8(value))) fail("path contains invalid UTF-8 characters");
    w_.string(key, util::path_to_utf8(value));
  }
  void optional_path(std::string_view key, const std::optional<fs::path>& value) {
    if (value) path(key, *value);
  }
  void string_list(std::string_view key, const std::vector<std::string>& values) {
    for (const auto& v : values) {
      if (!util::is_valid_utf8(v)) fail("string contains invalid UTF-8 characters");
    }
    w_.string_list(key, values);
  }
  // The limit is cast to unsigned so that both sides compare as u64: 2^63 - 1 passes, and 2^63 is
  // the first value refused.
  void pool_size(std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail("out-of-range value for u64 type");
    }
    w_.integer("pool_size", value);
  }
  // The value skips the UTF-8 check, so callers pass fixed TOML text such as "[]".
  void raw(std::string_view key, std::string_view value) { w_.raw(key, value); }

 private:
  // Keeps the first failure and ignores later ones, so the error reported is the earliest in
  // document order.
  void fail(const char* message) {
    if (!failed_) failed_ = Error(message);
  }

  TomlDocWriter w_;
  // Empty while everything so far could be written. Once set it is never cleared, so a Renderer
  // serves one document.
  std::optional<Error> failed_;
};

// Fits a section type with a `binary` string and an optional `model_default`. The Codex section
// has further keys and is written out in render_runner instead.
template <typename Section>
void render_program_section(Renderer& r, std::string_view header, const Section& section) {
  r.table(header);
  r.string("binary", section.binary);
  r.optional_string("model_default", section.model_default);
}

// In TOML a [runner.x] header belongs to the latest [[runner]] element, so all sub-tables of one
// runner must be written before the next runner starts.
void render_runner(Renderer& r, const RunnerConfig& runner) {
  r.array_table("runner");
  r.string("name", runner.name);
  r.string("runner_id", runner.runner_id.to_string());
  r.optional_string("workspace_slug", runner.workspace_slug);
  r.optional_string("project_slug", runner.project_slug);
  if (runner.pod_id) r.string("pod_id", runner.pod_id->to_string());
  // Plain keys must come before the block's first sub-table, so `workdir` is
  // written here although `workspace` precedes it in the record.
  r.optional_string("workdir", runner.workdir);

  r.table("runner.workspace");
  r.path("working_dir", runner.workspace.working_dir);

  r.table("runner.agent");
  r.string("kind", agent_kind_spelling(runner.agent.kind));

  r.table("runner.codex");
  r.string("binary", runner.codex.binary);
  r.optional_path("codex_home", runner.codex.codex_home);
  r.optional_path("path_prepend", runner.codex.path_prepend);
  r.optional_path("model_token_file", runner.codex.model_token_file);
  r.optional_string("model_default", runner.codex.model_default);
  r.optional_string("effort_default", runner.codex.effort_default);

  render_program_section(r, "runner.claude_code", runner.claude_code);
  render_program_section(r, "runner.cursor_agent", runner.cursor_agent);
  render_program_section(r, "runner.openclaw", runner.openclaw);
  render_program_section(r, "runner.grok", runner.grok);
  render_program_section(r, "runner.muse_code", runner.muse_code);

  const ApprovalPolicySection& policy = runner.approval_policy;
  r.table("runner.approval_policy");
  r.boolean("auto_approve_readonly_shell", policy.auto_approve_readonly_shell);
  r.boolean("auto_approve_workspace_writes", policy.auto_approve_workspace_writes);
  r.boolean("auto_approve_network", policy.auto_approve_network);
  r.string_list("allowlist_commands", policy.allowlist_commands);
  r.string_list("denylist_commands", policy.denylist_commands);
}

void render_workdir(Renderer& r, const WorkdirConfig& workdir) {
  r.array_table("workdir");
  r.string("name", workdir.name);
  r.path("path", workdir.path);
  r.pool_size(workdir.pool_size);
  r.string("clean_mode", clean_mode_spelling(workdir.clean_mode));
  // An empty list is left out here, unlike the approval policy's lists, which go to the writer
  // even when empty.
  if (!workdir.keep_paths.empty()) r.string_list("keep_paths", workdir.keep_paths);
  r.optional_string("setup_command", workdir.setup_command);
  r.optional_path("worktrees_dir", workdir.worktrees_dir);
}

}  // namespace

Result<std::string> render_config_toml(const Config& config) {
  Renderer r;
  // Root keys must come before the first header; written after [daemon] they would become keys of
  // that table.
  r.integer("version", config.version);
  // Empty lists stay at the root; a non-empty list is written as blocks below.
  if (config.runner.empty()) r.raw("runner", "[]");
  // TOML does not let a [[workdir]] block extend a list already written as `workdir = []`, so each
  // list takes exactly one of the two forms.
  if (config.workdir.empty()) r.raw("workdir", "[]");

  const DaemonConfig& daemon = config.daemon;
  r.table("daemon");
  r.string("cloud_url", daemon.cloud_url);
  if (daemon.dev_machine_id) r.string("dev_machine_id", daemon.dev_machine_id->to_string());
  r.string("log_level", daemon.log_level);
  r.integer("log_retention_days", daemon.log_retention_days);
  r.boolean("agent_observability_v1", daemon.agent_observability_v1);
  r.boolean("auto_update", daemon.auto_update);

  for (const RunnerConfig& runner : config.runner) render_runner(r, runner);
  for (const WorkdirConfig& workdir : config.workdir) render_workdir(r, workdir);

  // A section that is present with nothing set still gets its header, which keeps it apart from no
  // section at all.
  if (config.cli) {
    r.table("cli");
    r.optional_string("token", config.cli->token);
    r.optional_string("workspace_slug", config.cli->workspace_slug);
    r.optional_string("default_project", config.cli->default_project);
  }
  // Returns the recorded error from here, so the text is taken only when every check passed.
  TRY(r.status());
  return r.take();
}

}  // namespace korvel::config
