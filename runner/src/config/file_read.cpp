#include "config/file_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/file_mode.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::config::detail {

namespace {

// What a path that is not a regular file is, for "not a regular file (…)".
std::string_view kind_of_file(std::filesystem::file_type type) {
  using T = std::filesystem::file_type;
  switch (type) {
    case T::directory:
      return "a folder";
    case T::fifo:
      return "a FIFO";
    case T::socket:
      return "a socket";
    case T::block:
      return "a block device";
    case T::character:
      return "a character device";
    default:
      return "an unknown kind of file";
  }
}

// A file restored from a backup or copied by hand may have come back readable
// by others; these hold tokens, so it is closed again before it is used.
void keep_to_owner(const std::filesystem::path& path) {
  const auto narrowed = platform::narrow_to_owner(path);
  if (!narrowed) return;
  const std::string name = util::path_to_utf8(path);
  if (narrowed->changed.ok()) {
    util::log::warn("korvel::config",
                    fmt::format("{} was open to other users (mode {:04o}); narrowed it to {:04o}",
                                name, narrowed->old_mode, narrowed->new_mode));
  } else {
    util::log::warn(
        "korvel::config",
        fmt::format(
            "{} is open to other users (mode {:04o}) and could not be narrowed to {:04o}: {}", name,
            narrowed->old_mode, narrowed->new_mode, narrowed->changed.error().full()));
  }
}

// A byte-order mark of either order, or one ASCII character beside a zero
// byte, as UTF-16 without a mark begins.
bool looks_like_utf16(std::string_view text) {
  if (text.size() < 2) return false;
  const auto a = static_cast<unsigned char>(text[0]);
  const auto b = static_cast<unsigned char>(text[1]);
  if ((a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF)) return true;
  return (a == 0 && b != 0 && b < 0x80) || (b == 0 && a != 0 && a < 0x80);
}

}  // namespace

Result<std::string> utf8_text(const std::filesystem::path& path, std::string text) {
  // Before the UTF-8 check: UTF-16 of ASCII text is valid UTF-8, zero bytes and all.
  const std::string name = util::path_to_utf8(path.filename());
  if (looks_like_utf16(text))
    return Err(Error(fmt::format("{} is saved as UTF-16; {}", name, kSaveAsUtf8)));
  const std::size_t bad = util::valid_utf8_prefix(text);
  if (bad == text.size()) return text;
  const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(bad), '\n');
  return Err(Error(fmt::format("{} is not UTF-8: line {} holds the byte 0x{:02X}; {}", name, line,
                               static_cast<unsigned char>(text[bad]), kSaveAsUtf8)));
}

Result<std::string> read_user_file(const std::filesystem::path& path) {
  keep_to_owner(path);
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  // A missing or unreadable file is for the read to report, with its OS error.
  // The callers' context names the path already: say what it is instead.
  if (!ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st))
    return Err(Error(fmt::format("not a regular file ({})", kind_of_file(st.type()))));
  return read_utf8_file(path, kMaxUserFileBytes);
}

}  // namespace korvel::config::detail
