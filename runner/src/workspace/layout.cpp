#include "workspace/layout.h"

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace korvel::workspace {
namespace fs = std::filesystem;

fs::path desk_path(const fs::path& pool_dir, std::uint64_t n) {
  return pool_dir / ("wt-" + std::to_string(n));
}

fs::path lock_file_path(const fs::path& pool_dir, std::uint64_t n) {
  return pool_dir / "locks" / ("wt-" + std::to_string(n) + ".lock.json");
}

std::optional<std::uint64_t> parse_desk_number(std::string_view digits) {
  // Only the plain decimal form, so no desk can be reached under two names.
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string write_lock_file(const LockFile& lock) {
  auto str = [](const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string out = "{\n";
  out +=
      "  \"kind\": " + std::string(lock.kind == LockKind::Run ? "\"run\"" : "\"session\"") + ",\n";
  out += "  \"holder_id\": " + str(lock.holder_id.to_string()) + ",\n";
  out += "  \"branch\": " + (lock.branch ? str(*lock.branch) : std::string("null")) + ",\n";
  out += "  \"acquired_at\": " +
         (lock.acquired_at ? str(util::format_rfc3339(*lock.acquired_at)) : std::string("null")) +
         "\n";
  out += "}";
  return out;
}

Result<LockFile> read_lock_file(std::string_view text) {
  // Duplicate members make the file invalid; nlohmann would keep the last one,
  // so the keys of every object are tracked while parsing.
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) keys.emplace_back();
    if (ev == E::object_end && !keys.empty()) keys.pop_back();
    if (ev == E::key && !keys.empty()) {
      if (!keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), cb, false);
  if (doc.is_discarded()) return Err(Error("lock file is not valid JSON"));
  if (duplicate) return Err(Error("lock file has a duplicate member"));
  if (!doc.is_object()) return Err(Error("lock file is not a JSON object"));
  LockFile lock;
  auto kind = doc.find("kind");
  if (kind == doc.end()) return Err(Error("missing field `kind`"));
  if (*kind == "run") {
    lock.kind = LockKind::Run;
  } else if (*kind == "session") {
    lock.kind = LockKind::Session;
  } else {
    return Err(Error("invalid `kind`"));
  }
  auto holder = doc.find("holder_id");
  if (holder == doc.end()) return Err(Error("missing field `holder_id`"));
  if (!holder->is_string()) return Err(Error("invalid type for `holder_id`"));
  auto uuid = util::Uuid::parse(holder->get<std::string>());
  if (!uuid.ok()) return Err(std::move(uuid).error().context("invalid `holder_id`"));
  lock.holder_id = *uuid;
  auto branch = doc.find("branch");
  if (branch != doc.end() && !branch->is_null()) {
    if (!branch->is_string()) return Err(Error("invalid type for `branch`"));
    lock.branch = branch->get<std::string>();
  }
  auto at = doc.find("acquired_at");
  if (at != doc.end() && !at->is_null()) {
    if (!at->is_string()) return Err(Error("invalid type for `acquired_at`"));
    auto ts = util::parse_rfc3339(at->get<std::string>());
    if (!ts.ok()) return Err(std::move(ts).error().context("invalid `acquired_at`"));
    lock.acquired_at = *ts;
  }
  return lock;
}

Status store_lock_file(const fs::path& file, const LockFile& lock) {
  std::string text = write_lock_file(lock);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return Err(Error::format("writing lock file {}: cannot open", file.string()));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) return Err(Error::format("writing lock file {}: write failed", file.string()));
  return ok_status();
}

}  // namespace korvel::workspace
