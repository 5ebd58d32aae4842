#include "state/pending_records.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "config/file_read.h"
#include "platform/atomic_file.h"
#include "util/path_text.h"

namespace korvel::state {
namespace {

namespace fs = std::filesystem;

std::optional<PendingRecord> read_record(const fs::path& file) {
  // Not through the C runtime's streams: on Windows they open without delete
  // sharing, and a read at the moment the owner replaces or removes the
  // record would make that fail.
  auto text = config::detail::read_utf8_file(file);
  if (!text.ok()) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto id = j.find("id");
  auto state = j.find("state");
  if (id == j.end() || !id->is_string() || state == j.end() || !state->is_string()) {
    return std::nullopt;
  }
  auto parsed = util::Uuid::parse(id->get<std::string>());
  if (!parsed.ok()) return std::nullopt;
  PendingRecord record{*parsed, state->get<std::string>(), {}};
  if (auto data = j.find("data"); data != j.end() && data->is_string()) {
    record.data = data->get<std::string>();
  }
  // A record filed under another name is not this item's.
  if (util::path_to_utf8(file.stem()) != record.id.to_string()) return std::nullopt;
  return record;
}

}  // namespace

fs::path PendingRecords::file_of(const util::Uuid& id) const {
  return folder_ / (id.to_string() + ".json");
}

Status PendingRecords::put(const PendingRecord& record) const {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) return Err(Error(ec.message()).context("creating " + util::path_to_utf8(folder_)));
  nlohmann::ordered_json j = {{"id", record.id.to_string()}, {"state", record.state}};
  if (!record.data.empty()) j["data"] = record.data;
  const fs::path file = file_of(record.id);
  return platform::write_atomic(file, j.dump() + "\n")
      .context("writing " + util::path_to_utf8(file));
}

void PendingRecords::remove(const util::Uuid& id) const {
  std::error_code ec;
  fs::remove(file_of(id), ec);
}

std::optional<PendingRecord> PendingRecords::get(const util::Uuid& id) const {
  return read_record(file_of(id));
}

std::vector<PendingRecord> PendingRecords::list() const {
  std::vector<PendingRecord> out;
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    if (auto record = read_record(it->path())) out.push_back(std::move(*record));
  }
  std::sort(out.begin(), out.end(),
            [](const PendingRecord& a, const PendingRecord& b) { return a.id < b.id; });
  return out;
}

}  // namespace korvel::state
