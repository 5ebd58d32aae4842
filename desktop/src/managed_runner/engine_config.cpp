#include "desktop/src/managed_runner/engine_config.h"

#include <nlohmann/json.hpp>

#include "util/text.h"

namespace korvel::managed_runner {

namespace {

constexpr std::size_t kMaxConfigChars = 512;

// A path as a compact JSON string, which TOML reads as a basic string.
std::string json_text(const std::filesystem::path& path) {
  return nlohmann::json(util::decode_utf8_lossy(path.native()))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string quoted_value(std::string_view key, std::string_view value) {
  return std::string(key) + " = \"" + std::string(value) + "\"\n";
}

}  // namespace

std::string sanitize_config_string(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < kMaxConfigChars;) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80         ? 1
                      : (b >> 5) == 6  ? 2
                      : (b >> 4) == 14 ? 3
                      : (b >> 3) == 30 ? 4
                                       : 1;
    if (i + len > text.size()) len = text.size() - i;
    const bool c1_control =
        b == 0xC2 && len == 2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    const bool dropped = b < 0x20 || b == 0x7F || b == '"' || b == '\\' || c1_control;
    if (!dropped) {
      out.append(text.substr(i, len));
      ++kept;
    }
    i += len;
  }
  return out;
}

std::string engine_config_text(const ManagedPaths& paths, const AgentProfile& profile) {
  const std::string args =
      "[\"__managed\",\"model-token\",\"--file\"," + json_text(paths.model_token_file) + "]";
  std::string text = "# Managed by Korvel Desktop. Edits are overwritten on launch.\n";
  text += quoted_value("model_provider", "korvel");
  text += quoted_value("model", sanitize_config_string(profile.model));
  text += quoted_value("approval_policy", "on-request");
  text += quoted_value("sandbox_mode", "workspace-write");
  text += "# Model gateways are not assumed to meter provider-hosted web-search tools.\n";
  text += "# Leave task execution tools available without advertising that hosted tool.\n";
  text += quoted_value("web_search", "disabled");
  text += "\n[model_providers.korvel]\n";
  text += quoted_value("name", "Korvel");
  text += quoted_value("base_url", sanitize_config_string(profile.base_url));
  text += quoted_value("wire_api", "responses");
  text += "[model_providers.korvel.auth]\n";
  text += "command = " + json_text(paths.runner) + "\n";
  text += "args = " + args + "\n";
  text += "timeout_ms = 5000\n";
  text += "refresh_interval_ms = 30000\n";
  return text;
}

Status write_engine_config(const AppFolders& folders, const AgentProfile& profile) {
  const ManagedPaths paths = resolve_managed_paths(folders);
  if (Status made = create_managed_dirs(paths); !made.ok()) return made;
  if (!profile.available) {
    return Err(Error("profile unavailable (" + profile.reason_code +
                     "); refusing to write an engine config that cannot run"));
  }
  return write_file_atomic(paths.codex_home / "config.toml", engine_config_text(paths, profile));
}

Status write_model_token(const AppFolders& folders, std::string_view token) {
  const ManagedPaths paths = resolve_managed_paths(folders);
  if (Status made = create_managed_dirs(paths); !made.ok()) return made;
  return write_file_atomic(paths.model_token_file, util::trim(token));
}

}  // namespace korvel::managed_runner
