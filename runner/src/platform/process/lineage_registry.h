// What this process knows of the lineages it handed out (orphans.h): where
// each one's agent works and when it began, for the two halves of the
// platform layer alike. A lineage is forgotten once an ending of it leaves
// nothing running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::platform::detail {

struct LineageRecord {
  std::string tag;
  std::filesystem::path folder;  // empty: none was named
  std::uint64_t began = 0;       // process_clock_now() when the tag was handed out
  // Set by an ending that left something running: the lineage started
  // nothing after it.
  std::optional<std::uint64_t> ended;
};

void note_lineage(std::string tag, const std::filesystem::path& folder, std::uint64_t began);

void place_lineage(std::string_view tag, const std::filesystem::path& folder);

std::optional<LineageRecord> lineage_record(std::string_view tag);

// The lineages whose folder is `folder` or lies inside it.
std::vector<LineageRecord> lineages_under(const std::filesystem::path& folder);

// Every lineage remembered.
std::vector<LineageRecord> all_lineages();

// After an ending of `tag`: forgotten when nothing of it runs any more, else
// marked ended at `now`.
void close_lineage(std::string_view tag, bool nothing_left, std::uint64_t now);

// How many lineages are remembered (what long use must keep bounded).
std::size_t remembered_lineages();

}  // namespace korvel::platform::detail
