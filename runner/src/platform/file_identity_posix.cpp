/*
 * Reads a file's identity with a single stat call, so all its marks come from the same look at the
 * file.
 */
#include <sys/stat.h>

#include "platform/file_identity.h"

namespace korvel::platform {

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds are scaled and the rest added: 2 s and 5 ns give 2'000'000'005.
  constexpr std::int64_t kNs = 1'000'000'000;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNs + st.st_mtim.tv_nsec,
                      static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNs + st.st_ctim.tv_nsec};
}

}  // namespace korvel::platform
