#include "cli/handler_support.h"

#include <filesystem>
#include <system_error>

namespace korvel::cli {

void write_out(std::string_view text, std::FILE* stream) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string strip_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

bool config_file_exists(const config::Paths& paths) {
  std::error_code ec;
  return std::filesystem::exists(config::config_toml_path(paths), ec) && !ec;
}

}  // namespace korvel::cli
