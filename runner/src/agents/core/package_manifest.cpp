#include "agents/core/package_manifest.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "config/file_read.h"
#include "config/mutate.h"
#include "config/record_read.h"
#include "config/toml_document.h"
#include "config/value_read.h"
#include "util/text.h"
#include "util/path_text.h"

namespace korvel::agent {
namespace {

namespace fs = std::filesystem;
using config::detail::DocValue;

struct Manifest {
  std::uint32_t version = 0;
  config::AgentKind protocol = config::AgentKind::Codex;
  std::string executable;
};

// Exactly the three keys, each once, with their types. The TOML reader
// itself refuses a repeated key.
Result<Manifest> read_manifest(const DocValue& root) {
  TRY(config::detail::expect_table(root.without_position(), "struct Manifest"));
  Manifest m;
  bool has_version = false, has_protocol = false, has_executable = false;
  for (const auto& [key, value] : root.entries()) {
    if (key == "version") {
      TRY_ASSIGN(m.version, config::detail::read_u32(value));
      has_version = true;
    } else if (key == "protocol") {
      TRY_ASSIGN(m.protocol, config::detail::read_agent_kind(value));
      has_protocol = true;
    } else if (key == "executable") {
      TRY_ASSIGN(m.executable, config::detail::read_string(value));
      has_executable = true;
    } else {
      return Err(Error(
          fmt::format("unknown field `{}`, expected one of `version`, `protocol`, `executable`{}",
                      key, value.position_suffix())));
    }
  }
  const DocValue table = root.without_position();
  if (!has_version) return Err(config::detail::missing_field("version", table));
  if (!has_protocol) return Err(config::detail::missing_field("protocol", table));
  if (!has_executable) return Err(config::detail::missing_field("executable", table));
  return m;
}

Result<Manifest> parse_manifest(std::string_view text) {
  TRY_ASSIGN(auto doc, config::detail::TomlDocument::parse(text));
  return read_manifest(doc.root());
}

// Out of line: inlined, g++ 12 mistakes the message's copy for an overrun.
[[gnu::noinline]] Error with_context(Error cause, const char* message) {
  return std::move(cause).context(message);
}

// True when the runner's codex settings were put there by a managed host.
bool managed_by_host(const config::RunnerConfig& runner) {
  const auto& c = runner.codex;
  return c.codex_home || c.path_prepend || c.model_token_file;
}

}  // namespace

Result<AgentPackage> load_agent_package_manifest(const fs::path& manifest) {
  auto text = config::detail::read_utf8_file(manifest);
  if (!text.ok())
    return Err(with_context(std::move(text).error(), "reading agent package manifest"));
  auto parsed = parse_manifest(*text);
  if (!parsed.ok())
    return Err(with_context(std::move(parsed).error(), "parsing agent package manifest"));
  const Manifest& m = *parsed;
  if (m.version != 1) {
    return Err(
        Error(fmt::format("unsupported agent package manifest version {}; expected 1", m.version)));
  }
  if (m.executable.empty()) return Err(Error("agent package executable must not be empty"));

  // A relative executable belongs to the manifest's folder, as the manifest
  // path was given; a bare file name leaves the current directory.
  fs::path joined = manifest.parent_path() / util::path_from_utf8(m.executable);
  std::error_code ec;
  fs::path canonical = fs::canonical(joined, ec);
  if (ec) {
    return Err(with_context(Error(ec.message()),
                            "resolving agent package executable; install the package yourself "
                            "first"));
  }
  auto st = fs::symlink_status(canonical, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st) || fs::is_symlink(st)) {
    return Err(Error("agent package executable must be a file"));
  }
  if (!util::is_valid_utf8(util::path_to_utf8(canonical))) {
    return Err(Error("agent package executable path must be valid UTF-8"));
  }
  return AgentPackage{canonical, m.protocol};
}

Status apply_agent_package(const AgentPackage& package, config::RunnerConfig& runner) {
  if (managed_by_host(runner)) {
    return Err(
        Error("this runner is owned by a managed host; configure its package through that host "
              "instead"));
  }
  const std::string binary = util::path_to_utf8(package.executable);
  switch (package.protocol) {
    case config::AgentKind::Codex:
      runner.codex.binary = binary;
      break;
    case config::AgentKind::ClaudeCode:
      runner.claude_code.binary = binary;
      break;
    case config::AgentKind::CursorAgent:
      runner.cursor_agent.binary = binary;
      break;
    case config::AgentKind::OpenClaw:
      runner.openclaw.binary = binary;
      break;
    case config::AgentKind::Grok:
      runner.grok.binary = binary;
      break;
    case config::AgentKind::MuseCode:
      runner.muse_code.binary = binary;
      break;
  }
  runner.agent.kind = package.protocol;
  return ok_status();
}

Result<std::string> use_agent_package(const std::string& runner_name, const fs::path& manifest,
                                      const config::Paths& paths) {
  // Checked before the configuration lock is taken.
  TRY_ASSIGN(AgentPackage package, load_agent_package_manifest(manifest));
  auto change = [&](config::Config& cfg) -> Status {
    for (auto& runner : cfg.runner) {
      if (runner.name == runner_name) return apply_agent_package(package, runner);
    }
    return Err(Error("no configured runner named " + runner_name));
  };
  TRY(config::mutate_config(paths, change));
  return "Agent package configured for " + runner_name +
         ". No package was installed or started. Restart the owning daemon when idle to apply "
         "the change.";
}

}  // namespace korvel::agent
