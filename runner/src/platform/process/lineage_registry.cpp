#include "platform/process/lineage_registry.h"

#include <map>
#include <mutex>

#include "platform/process/orphans.h"

namespace korvel::platform {
namespace detail {
namespace {

namespace fs = std::filesystem;

struct LineageBook {
  std::mutex mutex;
  std::map<std::string, LineageRecord, std::less<>> records;
};

LineageBook& lineage_book() {
  static LineageBook* all = new LineageBook;  // used by threads until the process ends
  return *all;
}

// Whether `path` is `root` or lies inside it, component by component (so that
// "wt-1" does not hold "wt-10").
bool lies_within(const fs::path& path, const fs::path& root) {
  const fs::path p = path.lexically_normal();
  const fs::path r = root.lexically_normal();
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // the empty last part of a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace

void note_lineage(std::string tag, const fs::path& folder, std::uint64_t began) {
  LineageBook& all = lineage_book();
  std::lock_guard lock(all.mutex);
  LineageRecord record{tag, folder, began, std::nullopt};
  all.records.insert_or_assign(std::move(tag), std::move(record));
}

void place_lineage(std::string_view tag, const fs::path& folder) {
  LineageBook& all = lineage_book();
  std::lock_guard lock(all.mutex);
  auto it = all.records.find(tag);
  if (it != all.records.end() && it->second.folder.empty()) it->second.folder = folder;
}

std::optional<LineageRecord> lineage_record(std::string_view tag) {
  LineageBook& all = lineage_book();
  std::lock_guard lock(all.mutex);
  auto it = all.records.find(tag);
  if (it == all.records.end()) return std::nullopt;
  return it->second;
}

std::vector<LineageRecord> lineages_under(const fs::path& folder) {
  std::vector<LineageRecord> out;
  if (folder.empty()) return out;
  LineageBook& all = lineage_book();
  std::lock_guard lock(all.mutex);
  for (const auto& [tag, record] : all.records) {
    if (!record.folder.empty() && lies_within(record.folder, folder)) out.push_back(record);
  }
  return out;
}

std::vector<LineageRecord> all_lineages() {
  std::vector<LineageRecord> out;
  LineageBook& all = lineage_book();
  std::lock_guard lock(all.mutex);
  for (const auto& [tag, record] : all.records) out.push_back(record);
  return out;
}

void close_lineage(std::string_view tag, bool nothing_left, std::uint64_t now) {
  LineageBook& all = lineage_book();
  std::lock_guard lock(all.mutex);
  auto it = all.records.find(tag);
  if (it == all.records.end()) return;
  if (nothing_left) {
    all.records.erase(it);
  } else if (!it->second.ended) {
    it->second.ended = now;
  }
}

std::size_t remembered_lineages() {
  LineageBook& all = lineage_book();
  std::lock_guard lock(all.mutex);
  return all.records.size();
}

}  // namespace detail

void place_lineage(std::string_view tag, const std::filesystem::path& folder) {
  detail::place_lineage(tag, folder);
}

}  // namespace korvel::platform
