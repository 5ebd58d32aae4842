// The program file's shared part: which process runs a file, asked of each
// process the system lists (program_file_impl.h).
#include "platform/program_file.h"

#include "platform/daemon_process.h"
#include "platform/program_file_impl.h"

namespace korvel::platform {

bool program_file_runs(const std::filesystem::path& file) {
  for (const pid_t pid : detail::running_process_ids()) {
    Result<ProcessImage> image = process_image(pid, file);
    if (image.ok() && image->is_file) return true;
  }
  return false;
}

}  // namespace korvel::platform
