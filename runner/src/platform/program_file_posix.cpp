/*
 * Works on program files through hard links and a listing of /proc. The second name is another
 * link to the same inode, so it still reaches the running program after a new file takes the first
 * path, and undoing only drops that link.
 */
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "platform/program_file.h"
#include "platform/program_file_impl.h"

namespace korvel::platform {

std::string_view program_file_suffix() { return ""; }

Status give_running_program_second_name(const std::filesystem::path& exe,
                                        const std::filesystem::path& second) {
  std::error_code ec;
  std::filesystem::create_hard_link(exe, second, ec);
  if (ec) return Err(Error(ec.message()));
  return {};
}

Status remove_program_file(const std::filesystem::path& file) {
  std::error_code ec;
  // A missing file makes remove return false with ec clear, so it counts as success.
  std::filesystem::remove(file, ec);
  if (ec) return Err(Error(ec.message()));
  return {};
}

std::vector<pid_t> detail::running_process_ids() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // /proc also holds entries such as "self" and "meminfo"; a process's directory has a name of
    // digits only.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    out.push_back(static_cast<pid_t>(std::atol(name.c_str())));
  }
  return out;
}

void undo_running_program_second_name(const std::filesystem::path&,
                                      const std::filesystem::path& second) {
  std::error_code ec;
  std::filesystem::remove(second, ec);
}

}  // namespace korvel::platform
