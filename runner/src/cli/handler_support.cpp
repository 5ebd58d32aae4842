/*
 * Gives command handlers flushed output, an interrupt report, URL trimming and two file checks,
 * where a failing file system lookup becomes a result, not an exception.
 */
#include "cli/handler_support.h"

#include <filesystem>
#include <system_error>

#include "platform/atomic_file.h"
#include "util/path_text.h"

namespace korvel::cli {

void write_out(std::string_view text, std::FILE* stream) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int report_interrupt(std::string_view what) {
  // Buffered standard output goes first, so the notice comes after it when both streams share a
  // terminal.
  std::fflush(stdout);
  write_out("Interrupted: " + std::string(what) + ".\n", stderr);
  return kInterruptedStatus;
}

std::string strip_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

bool config_file_exists(const config::Paths& paths) {
  std::error_code ec;
  // A lookup that fails counts as no file.
  return std::filesystem::exists(config::config_toml_path(paths), ec) && !ec;
}

Status check_folder_writable(const std::filesystem::path& folder) {
  const std::filesystem::path probe = folder / ".korvel.write-check";
  Status written = platform::write_atomic(probe, "", platform::Access::owner_only);
  std::error_code ec;
  // Runs before the write's status is looked at, so whatever a failed write left under this name
  // goes too.
  std::filesystem::remove(probe, ec);
  if (!written.ok()) return std::move(written).context("writing in " + util::path_to_utf8(folder));
  return {};
}

}  // namespace korvel::cli
