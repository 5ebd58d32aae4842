/*
 * Builds the path of a quarantine folder beside a pool folder, and renames a folder into it under
 * a timestamped name. The rename leaves the content as it is. When a name is taken a counter is
 * added, and a failure comes back as an error.
 */
#include "workspace/quarantine.h"

#include <system_error>

#include "util/path_text.h"
#include "util/text.h"
#include "util/time.h"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;

// "20261215T210501Z": the time without the separators a file name can do without.
std::string compact_utc_now() {
  // The copy stops at the fraction, which also cuts off the closing Z, so that is put back below.
  // Without a fraction the Z has already been copied and is not doubled.
  std::string text = util::format_rfc3339(util::system_clock().now());
  std::string out;
  for (char c : text) {
    if (c == '.') break;
    if (c != '-' && c != ':') out.push_back(c);
  }
  if (out.empty() || out.back() != 'Z') out.push_back('Z');
  return out;
}

}  // namespace

fs::path pool_quarantine_dir(const fs::path& pool_dir) {
  fs::path dir = pool_dir.lexically_normal();
  // A trailing separator leaves an empty last name: "/srv/pool/" becomes "/srv/pool" here, and the
  // result is "/srv/pool.quarantine".
  if (!dir.has_filename()) dir = dir.parent_path();
  // Joined as paths, not text: a name's text form is not the path's own on
  // every system.
  fs::path name = dir.filename();
  name += ".quarantine";
  return dir.parent_path() / name;
}

Result<fs::path> move_to_quarantine(const fs::path& folder, const fs::path& quarantine_dir) {
  std::error_code ec;
  fs::create_directories(quarantine_dir, ec);
  if (ec) {
    return Err(Error(ec.message())
                   .context(fmt::format(
                       "creating quarantine folder {}",
                       util::quoted(util::decode_utf8_lossy(util::path_to_utf8(quarantine_dir))))));
  }
  fs::path name = folder.lexically_normal();
  if (!name.has_filename()) name = name.parent_path();
  fs::path stem = name.filename();
  stem += "-" + compact_utc_now();
  for (unsigned n = 1; n < 1000; ++n) {
    fs::path target = quarantine_dir / stem;
    if (n > 1) target += "-" + std::to_string(n);
    // The link itself is looked at, so a dangling symbolic link also counts as taken.
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) continue;
    fs::rename(folder, target, ec);
    if (!ec) return target;
    // These two errors mean the name was taken after the check, so the next number is tried; other
    // errors end the move.
    if (ec != std::errc::file_exists && ec != std::errc::directory_not_empty) {
      return Err(Error(ec.message())
                     .context(fmt::format(
                         "moving {} to quarantine",
                         util::quoted(util::decode_utf8_lossy(util::path_to_utf8(folder))))));
    }
  }
  return Err(Error::format("moving {} to quarantine: no free name",
                           util::quoted(util::decode_utf8_lossy(util::path_to_utf8(folder)))));
}

}  // namespace korvel::workspace
