#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/atomic_file.h"
#include "platform/win_util.h"
#include "util/path_text.h"

namespace korvel::platform {
namespace {

// The temporary file of `target`: its name with the extension "tmp", or with
// ".tmp" added when it has none (a name whose only dot leads it has none) or
// already ends so.
std::filesystem::path temp_path_of(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp.replace_extension(L".tmp");
  if (tmp == target) tmp += L".tmp";
  return tmp;
}

// 100-nanosecond ticks from 1601-01-01, the start of a FILETIME.
FILETIME file_time_of(std::chrono::system_clock::time_point t) {
  constexpr std::int64_t kTicksFrom1601To1970 = 116444736000000000LL;
  const std::int64_t ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100 +
      kTicksFrom1601To1970;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  return ft;
}

Status fill_win_temp(HANDLE file, std::string_view bytes,
                     std::optional<std::chrono::system_clock::time_point> modified) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &n, nullptr)) return Err(win::last_error());
    if (n == 0) return Err(Error("failed to write whole buffer"));
    bytes.remove_prefix(n);
  }
  if (modified) {
    const FILETIME ft = file_time_of(*modified);
    if (!::SetFileTime(file, nullptr, nullptr, &ft)) return Err(win::last_error());
  }
  if (!::FlushFileBuffers(file)) return Err(win::last_error());
  return {};
}

// One fixed temporary name per target: two writers of one process must not
// truncate each other's file, so they take turns.
std::mutex& writers() {
  static std::mutex m;
  return m;
}

// The system's ReplaceFileW(to, from) without a backup name, unless a test
// put another in its place.
std::function<unsigned long(const std::filesystem::path&, const std::filesystem::path&)>&
replace_call() {
  static std::function<unsigned long(const std::filesystem::path&, const std::filesystem::path&)>
      call;
  return call;
}

// Wine's ReplaceFileW moves the replaced file aside ("rf….tmp" in its
// folder) and deletes it there; a reader holding it keeps it, under that
// name, until the reader lets go, as Windows keeps a file whose deletion is
// pending.
DWORD system_replace(const std::filesystem::path& to, const std::filesystem::path& from) {
  if (const auto& call = replace_call()) return call(to, from);
  return ::ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                        nullptr, nullptr)
             ? ERROR_SUCCESS
             : ::GetLastError();
}

// One try of the move: MoveFileExW, then, when `replace` says so, ReplaceFileW
// for a target that a reader holds open sharing deletion, which can be
// replaced but not moved over (the old file lives on for the reader, the name
// goes to the new one). ERROR_SUCCESS, the move's error, or the replace's.
DWORD move_over(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return ERROR_SUCCESS;
  const DWORD err = ::GetLastError();
  if (err != ERROR_ACCESS_DENIED || !replace) return err;
  return system_replace(to, from);
}

// Without a backup name, a replace that fails with these has taken the
// target's name away (deleted the old file, or moved it to a name of the
// system's choosing) and left the new file under its temporary name.
bool target_taken_away(DWORD err) {
  return err == ERROR_UNABLE_TO_MOVE_REPLACEMENT || err == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
}

// A target held open without delete sharing refuses both; such holders (a
// scanner, an indexer, a backup tool) mostly let go within moments.
bool held_by_another(DWORD err) {
  return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION ||
         err == ERROR_LOCK_VIOLATION;
}

// Puts `from` where the target was, once a replace has taken the target's
// name away: nothing else holds the name now, so only a holder of `from`
// (a scanner that opened the new file) can be in the way. A copy needs no
// more than read sharing from that holder.
Status put_in_place(const std::filesystem::path& from, const std::filesystem::path& to) {
  DWORD wait_ms = 10;
  DWORD err = ERROR_SUCCESS;
  for (int attempt = 1; attempt <= 8; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return {};
    err = ::GetLastError();
    if (::CopyFileW(from.c_str(), to.c_str(), FALSE)) {
      win::UniqueHandle copy(::CreateFileW(to.c_str(), GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (copy.valid()) ::FlushFileBuffers(copy.get());
      return {};
    }
    ::Sleep(wait_ms);  // 10, 20, … 1,280 ms: about 2.5 s in all
    wait_ms *= 2;
  }
  return Err(win::error(err).context(
      "the replace removed " + util::path_to_utf8(to) + " and its new contents stay in " +
      util::path_to_utf8(from)));
}

// The read-only attribute of a target is the user's, as a file's mode is on
// Linux, where a rename replaces such a file all the same: it is cleared for
// the move (which it would refuse) and set again on whichever file then holds
// the name.
class ReadOnlyKept {
 public:
  explicit ReadOnlyKept(const std::filesystem::path& to) : to_(to) {
    const DWORD attributes = ::GetFileAttributesW(to.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0)
      return;
    kept_ = ::SetFileAttributesW(to.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}) != 0;
  }
  ReadOnlyKept(const ReadOnlyKept&) = delete;
  ReadOnlyKept& operator=(const ReadOnlyKept&) = delete;
  ~ReadOnlyKept() {
    if (!kept_) return;
    const DWORD attributes = ::GetFileAttributesW(to_.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
      ::SetFileAttributesW(to_.c_str(), attributes | FILE_ATTRIBUTE_READONLY);
  }

 private:
  const std::filesystem::path& to_;
  bool kept_ = false;
};

}  // namespace

namespace detail {
void set_replace_call_for_test(
    std::function<unsigned long(const std::filesystem::path&, const std::filesystem::path&)>
        call) {
  replace_call() = std::move(call);
}
}  // namespace detail

Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  constexpr int kTries = 8;
  const ReadOnlyKept read_only(to);
  DWORD wait_ms = 10;
  for (int attempt = 1;; ++attempt) {
    // The replace is tried first and last: in between, a move is what
    // succeeds once a holder that denied deletion lets go.
    DWORD err = move_over(from, to, attempt == 1 || attempt == kTries);
    if (err == ERROR_SUCCESS) return {};
    // Whatever try it was: the target is missing until the new file is in.
    if (target_taken_away(err)) return put_in_place(from, to);
    // Nothing was moved: the target holds the old file, as after a move
    // that a holder refused.
    if (err == ERROR_UNABLE_TO_REMOVE_REPLACED) err = ERROR_ACCESS_DENIED;
    if (!held_by_another(err) || attempt == kTries) return Err(win::error(err));
    ::Sleep(wait_ms);  // 10, 20, … 640 ms: about 1.3 s in all
    wait_ms *= 2;
  }
}

void discard_replacement(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::GetFileAttributesW(to.c_str()) == INVALID_FILE_ATTRIBUTES &&
      ::GetLastError() == ERROR_FILE_NOT_FOUND)
    return;
  ::DeleteFileW(from.c_str());
}

Status write_atomic(const std::filesystem::path& target, std::string_view bytes, Access access) {
  AtomicWrite how;
  how.access = access;
  return write_atomic(target, bytes, how);
}

Status write_atomic(const std::filesystem::path& target, std::string_view bytes,
                    const AtomicWrite& how) {
  if (!target.has_filename()) return Err(win::error(ERROR_INVALID_NAME));
  const std::filesystem::path tmp = temp_path_of(target);
  std::optional<win::OwnerOnly> owner_only;
  if (how.access == Access::owner_only) {
    TRY_ASSIGN(win::OwnerOnly made, win::OwnerOnly::make());
    owner_only.emplace(std::move(made));
  }

  std::lock_guard turn(writers());
  win::UniqueHandle file(::CreateFileW(tmp.c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       owner_only ? owner_only->attributes() : nullptr,
                                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return Err(win::last_error());
  Status filled = fill_win_temp(file.get(), bytes, how.modified);
  file.reset();
  if (filled.ok()) filled = replace_file(tmp, target);
  if (!filled.ok()) {
    // It holds the whole new contents, tokens among them.
    discard_replacement(tmp, target);
    return filled;
  }
  return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
  win::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return Err(win::last_error());
  std::string text;
  char buffer[16384];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return Err(win::last_error());
    if (n == 0) break;
    text.append(buffer, n);
    if (text.size() > max_bytes) return Err(Error::format("larger than {} bytes", max_bytes));
  }
  return text;
}

}  // namespace korvel::platform
