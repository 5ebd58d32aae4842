#include "config/file_read.h"
#include "platform/atomic_file.h"
#include "util/text.h"

namespace korvel::config::detail {

Result<std::string> read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Shared for deletion, so that a save by another process can replace the
  // file meanwhile (the C runtime's streams open without delete sharing).
  TRY_ASSIGN(std::string text, platform::read_whole_file(path, max_bytes));
  return utf8_text(path, std::move(text));
}

}  // namespace korvel::config::detail
