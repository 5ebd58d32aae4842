/*
 * Renames and deletes program files and lists processes through the Win32 API. A failed rename or
 * delete goes through file_error, which reads the thread's last error itself, so nothing that may
 * change that value can run in between unless the code is put back first.
 */
#include <windows.h>
#include <tlhelp32.h>

#include <fmt/format.h>

#include <vector>

#include "platform/program_file.h"
#include "platform/program_file_impl.h"
#include "platform/win_util.h"
#include "util/path_text.h"

namespace korvel::platform {
namespace {

// The system's error for the failed call on `file`: a sharing violation is
// a file another program holds open, which is what the user can act on.
Error file_error(const std::filesystem::path& file) {
  const DWORD code = ::GetLastError();
  Error e = win::error(code);
  if (code == ERROR_SHARING_VIOLATION)
    e = std::move(e).context(
        fmt::format("{} is in use by another program", util::path_to_utf8(file.filename())));
  return e;
}

}  // namespace

std::string_view program_file_suffix() { return ".exe"; }

Status give_running_program_second_name(const std::filesystem::path& exe,
                                        const std::filesystem::path& second) {
  // With no flags the move fails if `second` already exists, and it is not turned into a copy when
  // the two paths are on different volumes.
  if (!::MoveFileExW(exe.c_str(), second.c_str(), 0)) return Err(file_error(exe));
  return {};
}

Status remove_program_file(const std::filesystem::path& file) {
  if (::DeleteFileW(file.c_str())) return {};
  // Kept because file_error calls GetLastError again; it is set back before that call.
  const DWORD code = ::GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
  ::SetLastError(code);
  return Err(file_error(file));
}

std::vector<pid_t> detail::running_process_ids() {
  std::vector<pid_t> out;
  win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return out;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize holds the structure's size beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry))
    out.push_back(static_cast<pid_t>(entry.th32ProcessID));
  return out;
}

// The earlier rename left `second` as the file's name, so moving it back both restores `exe` and
// removes `second`.
void undo_running_program_second_name(const std::filesystem::path& exe,
                                      const std::filesystem::path& second) {
  ::MoveFileExW(second.c_str(), exe.c_str(), 0);
}

}  // namespace korvel::platform
