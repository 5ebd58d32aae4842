// The Codex program section of a runner: [runner.codex].
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvel::config {

struct CodexSection {
  std::string binary = "codex";  // required when the table is present
  // The managed group: a desktop-managed runner has all three or none.
  std::optional<std::filesystem::path> codex_home;
  std::optional<std::filesystem::path> path_prepend;
  std::optional<std::filesystem::path> model_token_file;
  std::optional<std::string> model_default;
  std::optional<std::string> effort_default;

  bool operator==(const CodexSection&) const = default;
};

// `binary` "codex" and nothing else: the section of a block without a `codex` key.
inline CodexSection default_codex_section() { return {}; }

}  // namespace korvel::config
