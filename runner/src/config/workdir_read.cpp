// Reader of the [[workdir]] list and its blocks.
#include "config/record_read.h"
#include "config/value_read.h"

namespace korvel::config::detail {

// All or nothing: the first block that fails to read makes the whole list fail. An empty array
// gives an empty list, and names are not compared between blocks.
Result<std::vector<WorkdirConfig>> read_workdir_list(const DocValue& value) {
  if (value.kind() != ValueKind::Array) return invalid_type(value, "a sequence");
  std::vector<WorkdirConfig> workdirs;
  for (const DocValue& element : value.elements()) {
    TRY_ASSIGN(WorkdirConfig workdir, read_workdir(element));
    workdirs.push_back(std::move(workdir));
  }
  return workdirs;
}

Result<CleanMode> read_clean_mode(const DocValue& value) {
  if (value.kind() != ValueKind::String) return invalid_type(value, "a string");
  if (auto mode = clean_mode_from_spelling(value.as_string())) return *mode;
  // This list feeds just the message, so it has to be kept in step with the spellings that
  // clean_mode_from_spelling accepts.
  return unknown_variant(value, {"keep-ignored", "allowlist", "full"});
}

// Keys that are absent keep the defaults of WorkdirConfig, such as a pool_size of 2, and
// unrecognised keys are skipped without an error.
Result<WorkdirConfig> read_workdir(const DocValue& value) {
  TRY(expect_table(value, "struct WorkdirConfig"));
  WorkdirConfig workdir;
  // Flags rather than a test for emptiness, so that a key given as an empty string counts as
  // present. If both are absent, the error names `name`.
  bool has_name = false, has_path = false;
  for (const auto& [key, v] : value.entries()) {
    if (key == "name") {
      TRY_ASSIGN(workdir.name, read_string(v));
      has_name = true;
    } else if (key == "path") {
      TRY_ASSIGN(workdir.path, read_path(v));
      has_path = true;
    } else if (key == "pool_size") {
      TRY_ASSIGN(workdir.pool_size, read_u64(v));
    } else if (key == "clean_mode") {
      TRY_ASSIGN(workdir.clean_mode, read_clean_mode(v));
    } else if (key == "keep_paths") {
      TRY_ASSIGN(workdir.keep_paths, read_string_list(v));
    } else if (key == "setup_command") {
      TRY_ASSIGN(workdir.setup_command, read_optional_string(v));
    } else if (key == "worktrees_dir") {
      TRY_ASSIGN(workdir.worktrees_dir, read_optional_path(v));
    }
  }
  if (!has_name) return missing_field("name", value);
  if (!has_path) return missing_field("path", value);
  return workdir;
}

}  // namespace korvel::config::detail
