#include <system_error>

#include "platform/dirs.h"
#include "platform/unsupported.h"

// The known folders are the Windows half's to find; until then the folders a
// caller must be given fail by name, and the temporary folder is the C++
// library's.
namespace korvel::platform {

Result<std::filesystem::path> home_dir() { return Err(not_supported_yet("the home folder")); }
Result<std::filesystem::path> config_home() { return Err(not_supported_yet("the config folder")); }
Result<std::filesystem::path> data_home() { return Err(not_supported_yet("the data folder")); }
Result<std::filesystem::path> cache_home() { return Err(not_supported_yet("the cache folder")); }
std::optional<std::filesystem::path> runtime_home() { return std::nullopt; }

std::filesystem::path temp_dir() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path(".") : dir;
}

Status create_dir_all(const std::filesystem::path&, mode_t) {
  return Err(not_supported_yet("creating a folder"));
}
Status create_private_dir(const std::filesystem::path&) {
  return Err(not_supported_yet("creating a private folder"));
}
Status check_own_directory(const std::filesystem::path&) {
  return Err(not_supported_yet("checking a folder's owner"));
}

bool may_write_in(const std::filesystem::path&) { return false; }

}  // namespace korvel::platform
