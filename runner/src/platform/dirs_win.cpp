#include <fmt/format.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "platform/dirs.h"
#include "platform/win_util.h"
#include "util/path_text.h"

namespace korvel::platform {
namespace {

// One of the user's known folders, from the shell.
Result<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR text = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &text);
  if (FAILED(hr)) {
    if (text != nullptr) ::CoTaskMemFree(text);
    return Err(win::error(static_cast<DWORD>(hr)));
  }
  std::filesystem::path out(text);
  ::CoTaskMemFree(text);
  return out;
}

// The value of an environment variable as UTF-16, or none when it is unset.
std::optional<std::wstring> env_wide(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(name, value.data(), size);
  if (got == 0 || got >= size) return std::nullopt;
  value.resize(got);
  return value;
}

// True when every surrogate of `text` is paired: the text is valid Unicode.
bool valid_utf16(const std::wstring& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

bool is_dir(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Status make_one_win_dir(const std::filesystem::path& dir, SECURITY_ATTRIBUTES* security) {
  if (::CreateDirectoryW(dir.c_str(), security)) return {};
  const DWORD err = ::GetLastError();
  // A folder that another process made meanwhile is what we wanted.
  if (err == ERROR_ALREADY_EXISTS && is_dir(::GetFileAttributesW(dir.c_str()))) return {};
  return Err(win::error(err));
}

}  // namespace

Result<std::filesystem::path> home_dir() { return known_folder(FOLDERID_Profile); }
// The roaming application-data folder: the configuration and the data live there.
Result<std::filesystem::path> config_home() { return known_folder(FOLDERID_RoamingAppData); }
// The local application-data folder.
Result<std::filesystem::path> data_home() { return known_folder(FOLDERID_LocalAppData); }
Result<std::filesystem::path> cache_home() { return known_folder(FOLDERID_LocalAppData); }
// Windows has no per-user runtime folder.
std::optional<std::filesystem::path> runtime_home() { return std::nullopt; }

std::filesystem::path temp_dir() {
  if (std::optional<std::wstring> value = env_wide(L"TMPDIR");
      value && !value->empty() && valid_utf16(*value)) {
    return std::filesystem::path(*value);
  }
  wchar_t buffer[MAX_PATH + 2] = {};
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(".");
  return std::filesystem::path(std::wstring(buffer, n));
}

Status create_dir_all(const std::filesystem::path& path, Access access) {
  if (path.empty()) return Err(win::error(ERROR_PATH_NOT_FOUND));
  // Find the deepest part of the path that exists, then create downwards.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path cur = path.lexically_normal();
  if (!cur.has_filename()) cur = cur.parent_path();  // "a\b\" → "a\b"
  while (!cur.empty()) {
    const DWORD attributes = ::GetFileAttributesW(cur.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      // The errors CreateDirectoryW itself would give: the target taken by a
      // file, or a file where a parent folder should be.
      if (!is_dir(attributes)) {
        return Err(win::error(missing.empty() ? ERROR_ALREADY_EXISTS : ERROR_DIRECTORY));
      }
      break;
    }
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return Err(win::error(err));
    missing.push_back(cur);
    std::filesystem::path parent = cur.parent_path();
    if (parent == cur || !cur.has_relative_path()) break;
    cur = std::move(parent);
  }
  if (missing.empty()) return {};
  std::optional<win::OwnerOnly> owner_only;
  if (access == Access::owner_only) {
    TRY_ASSIGN(win::OwnerOnly made, win::OwnerOnly::make());
    owner_only.emplace(std::move(made));
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    TRY(make_one_win_dir(*it, owner_only ? owner_only->attributes() : nullptr));
  }
  return {};
}

Status check_own_directory(const std::filesystem::path& path) {
  const std::string text = util::path_to_utf8(path);
  if (!path.is_absolute()) return Err(Error::format("{} is not an absolute path", text));
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return Err(win::last_error().context(fmt::format("{} is not a directory", text)));
  }
  if (!is_dir(attributes)) return Err(Error::format("{} is not a directory", text));
  return {};
}

Status create_private_dir(const std::filesystem::path& path) {
  TRY(create_dir_all(path, Access::owner_only));
  if (!is_dir(::GetFileAttributesW(path.c_str()))) return Err(win::last_error());
  return {};
}

bool may_write_in(const std::filesystem::path& dir) {
  // Windows says who may write only through the folder's descriptor, which
  // a trial answers most plainly: make a file there, and it goes again when
  // its handle closes.
  const std::filesystem::path probe =
      dir / (L".korvel-write-probe-" + std::to_wstring(::GetCurrentProcessId()));
  win::UniqueHandle file(::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                       nullptr));
  return file.valid();
}

std::optional<std::filesystem::path> final_path(const std::filesystem::path& path) {
  // Backup semantics: folders open too. Every sharing mode, so the look never
  // gets in another program's way.
  win::UniqueHandle file(
      ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    const DWORD n =
        ::GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(n);
  }
}

std::optional<std::uint64_t> regular_file_link_count(const std::filesystem::path& path) {
  // The C runtime's stat gives every file one link: the count is the handle's.
  win::UniqueHandle file(::CreateFileW(path.c_str(), 0,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.nNumberOfLinks);
}

}  // namespace korvel::platform
