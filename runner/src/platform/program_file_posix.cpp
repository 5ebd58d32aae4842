#include <system_error>

#include "platform/program_file.h"

namespace korvel::platform {

std::string_view program_file_suffix() { return ""; }

Status give_running_program_second_name(const std::filesystem::path& exe,
                                        const std::filesystem::path& second) {
  std::error_code ec;
  std::filesystem::create_hard_link(exe, second, ec);
  if (ec) return Err(Error(ec.message()));
  return {};
}

void undo_running_program_second_name(const std::filesystem::path&,
                                      const std::filesystem::path& second) {
  std::error_code ec;
  std::filesystem::remove(second, ec);
}

}  // namespace korvel::platform
