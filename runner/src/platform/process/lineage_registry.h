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

#include "util/result.h"

namespace korvel::platform::detail {

// A process that takes in the orphans of another when that one dies: the
// other's parent, grandparent and so on up to init, each told apart from a
// later process with the same pid by its start.
struct Adopter {
  std::int64_t pid = 0;
  std::uint64_t start_ticks = 0;
  bool operator==(const Adopter&) const = default;
};

struct LineageRecord {
  std::string tag;
  std::filesystem::path folder;  // empty: none was named
  std::uint64_t began = 0;       // process_clock_now() when the tag was handed out
  // Set by an ending that left something running: the lineage started
  // nothing after it.
  std::optional<std::uint64_t> ended;
  // Empty for this process's own lineages. A lineage of the process that
  // kept the book file before this one (and died without ending it): where
  // what it left running went when that process died.
  std::vector<Adopter> adopters;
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

// From now on every change of the book is written to `file` (a rename over
// it, no flush: it is read only by the next process in this one's place,
// after this one was killed, and a machine's crash leaves no process to
// find). `own_adopters` is written beside each of this process's own
// lineages. A failure to write leaves the book as it is in memory.
// `boot` names the system's boot the start times count from.
Status keep_lineage_book_in(const std::filesystem::path& file, std::string own_prefix,
                            std::string boot, std::vector<Adopter> own_adopters);

// A book file as written by keep_lineage_book_in: the prefix of the tags its
// process handed out and its lineages, each with its adopters. Nothing when
// there is no file; a line that cannot be read is left out.
struct KeptBook {
  std::string prefix;
  std::string boot;
  std::vector<LineageRecord> records;
};
std::optional<KeptBook> read_lineage_book(const std::filesystem::path& file);

// Takes the lineages of an earlier process into the book (as read by
// read_lineage_book, each with its adopters and an end).
void take_inherited_lineages(std::vector<LineageRecord> records);

// How many lineages are remembered (what long use must keep bounded).
std::size_t remembered_lineages();

}  // namespace korvel::platform::detail
