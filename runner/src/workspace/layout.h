// Where a pool's desks and lock files lie, and the lock file record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/time.h"
#include "util/uuid.h"

namespace korvel::workspace {

enum class LockKind { Run, Session };

struct LockFile {
  LockKind kind = LockKind::Run;
  util::Uuid holder_id;
  std::optional<std::string> branch;
  std::optional<util::Timestamp> acquired_at;
  // A run's agent once it runs: its process group, and its leader's start
  // time (clock ticks since boot), so a restart stops that group and no
  // other that took its number meanwhile.
  std::optional<std::int64_t> agent_pgid{};
  std::optional<std::uint64_t> agent_start_ticks{};
  // How the holder's run ended, once it has (its final status): the return's
  // salvage names it.
  std::optional<std::string> ending{};
  bool operator==(const LockFile&) const = default;
};

// <pool>/wt-<n>
std::filesystem::path desk_path(const std::filesystem::path& pool_dir, std::uint64_t n);
// <pool>/locks/wt-<n>.lock.json
std::filesystem::path lock_file_path(const std::filesystem::path& pool_dir, std::uint64_t n);

// The desk number of "wt-<n>" (prefix/suffix stripped by the caller's choice):
// plain decimal digits only, fitting 64 bits.
std::optional<std::uint64_t> parse_desk_number(std::string_view digits);

std::string write_lock_file(const LockFile& lock);
Result<LockFile> read_lock_file(std::string_view text);

// Whole-file write of the lock record (no temporary file).
Status store_lock_file(const std::filesystem::path& file, const LockFile& lock);

}  // namespace korvel::workspace
