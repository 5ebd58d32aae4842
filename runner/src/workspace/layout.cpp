#include "workspace/layout.h"

#include <charconv>
#include <fstream>

#include "util/json/decoder.h"
#include "util/json/util_types.h"
#include "util/json/writer.h"
#include "util/path_text.h"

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
  // The pretty form of the shared writer is this file's layout: two-space
  // indent, one member per line, no line feed after the closing brace.
  std::string out;
  json::Writer w(out, json::Style::kPretty);
  w.begin_object();
  w.member("kind", std::string_view(lock.kind == LockKind::Run ? "run" : "session"));
  w.member("holder_id", lock.holder_id);
  w.member("branch", lock.branch);
  w.member("acquired_at", lock.acquired_at);
  if (lock.agent_pgid) w.member("agent_pgid", lock.agent_pgid);
  if (lock.agent_start_ticks) w.member("agent_start_ticks", lock.agent_start_ticks);
  if (lock.ending) w.member("ending", lock.ending);
  w.end_object();
  return out;
}

// Only the two strings; the one-member object form of other enumerations is
// not a lock file's.
Status decode_lock_kind(json::Decoder& d, LockKind& out) {
  std::string text;
  TRY(decode_json(d, text));
  if (text == "run") {
    out = LockKind::Run;
  } else if (text == "session") {
    out = LockKind::Session;
  } else {
    return Err(Error::format("unknown variant `{}`, expected `run` or `session`", text));
  }
  return ok_status();
}

Status decode_json(json::Decoder& d, LockFile& out) {
  json::RecordOptions options;
  options.positional = false;  // a lock file is an object
  return d.record(
      "struct LockFile",
      [&](json::Fields& f) {
        f.field("kind", json::Presence::kRequired,
                [&](json::Decoder& kd) { return decode_lock_kind(kd, out.kind); });
        f.required("holder_id", out.holder_id);
        f.defaulted("branch", out.branch);
        f.defaulted("acquired_at", out.acquired_at);
        f.defaulted("agent_pgid", out.agent_pgid);
        f.defaulted("agent_start_ticks", out.agent_start_ticks);
        f.defaulted("ending", out.ending);
      },
      options);
}

Result<LockFile> read_lock_file(std::string_view text) {
  // The strict reader: a repeated member, a wrong type, a NUL byte or anything
  // but white space after the object fails the whole file.
  return json::decode<LockFile>(text);
}

Status store_lock_file(const fs::path& file, const LockFile& lock) {
  std::string text = write_lock_file(lock);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out)
    return Err(Error::format("writing lock file {}: cannot open", util::path_to_utf8(file)));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out)
    return Err(Error::format("writing lock file {}: write failed", util::path_to_utf8(file)));
  return ok_status();
}

}  // namespace korvel::workspace
