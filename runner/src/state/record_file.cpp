#include "state/record_file.h"

#include <fstream>
#include <mutex>

#include "platform/atomic_file.h"
#include "util/path_text.h"

namespace korvel::state {

namespace {

// One lock for every record file: they change rarely and briefly.
std::mutex& files_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

Result<std::map<std::string, nlohmann::json>> read_records(const std::filesystem::path& file) {
  std::map<std::string, nlohmann::json> out;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) && !ec) return out;
    return Err(Error::format("cannot read {}", util::path_to_utf8(file)));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return out;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object())
    return Err(Error::format("{} does not hold records", util::path_to_utf8(file)));
  for (auto& [key, value] : doc.items()) out.emplace(key, value);
  return out;
}

Status write_records(const std::filesystem::path& file,
                     const std::map<std::string, nlohmann::json>& records) {
  if (records.empty()) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec)
      return Err(Error::format("cannot remove {}: {}", util::path_to_utf8(file), ec.message()));
    return ok_status();
  }
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [key, value] : records) doc[key] = value;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  return platform::write_atomic(
             file, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n")
      .context("writing " + util::path_to_utf8(file));
}

}  // namespace

Status RecordFile::put(const std::string& key, nlohmann::json record,
                       const std::function<void(Records&)>& prune) const {
  std::lock_guard lock(files_mutex());
  TRY_ASSIGN(auto records, read_records(file_));
  records[key] = std::move(record);
  if (prune) prune(records);
  return write_records(file_, records);
}

Status RecordFile::remove(const std::string& key,
                          const std::function<bool(const nlohmann::json&)>& only_if) const {
  std::lock_guard lock(files_mutex());
  TRY_ASSIGN(auto records, read_records(file_));
  auto it = records.find(key);
  if (it == records.end() || (only_if && !only_if(it->second))) return ok_status();
  records.erase(it);
  return write_records(file_, records);
}

Status RecordFile::update(const std::function<bool(Records&)>& change) const {
  std::lock_guard lock(files_mutex());
  TRY_ASSIGN(auto records, read_records(file_));
  if (!change(records)) return ok_status();
  return write_records(file_, records);
}

Result<std::map<std::string, nlohmann::json>> RecordFile::load() const {
  std::lock_guard lock(files_mutex());
  return read_records(file_);
}

}  // namespace korvel::state
