// Whole-file replacement that readers observe as one step.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/access.h"
#include "util/result.h"

namespace korvel::platform {

// Replaces `target` with `bytes`: the data goes to a uniquely named temporary
// file in the target's folder (so the final rename never crosses file systems),
// which is open to whom `access` says, is written in full and flushed to disk, and is then renamed
// over the target; the folder is flushed afterwards so the rename itself
// survives a crash. A reader sees the old or the new contents, never a mix.
//
// Before writing, leftovers of writers that crashed before their rename are
// removed from the folder: our own temporary files (of any target) untouched
// for a minute. They hold whole contents, tokens among them.
//
// The target's folder must exist. On any failure before the rename the target is
// untouched and the temporary file is removed; once the rename is done the write
// counts as made, even when the folder cannot be flushed. Failures are the bare OS error
// ("<text> (os error N)"); callers add their own context.
//
// On Windows the temporary file is the target's name with the extension
// "tmp" (config.toml through config.tmp), opened with read, write and delete
// sharing, flushed with FlushFileBuffers and moved over the target with
// replace_file; this process's writers take turns, so two of them never
// share that file. Leftovers are not reaped there: the next
// write of the target truncates and reuses its temporary file.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes,
                    Access access = Access::owner_only);

// What write_atomic gives the new file besides its bytes.
struct AtomicWrite {
  Access access = Access::owner_only;
  // Linux: these permission bits instead of those `access` names (a mode the
  // user chose for the file being replaced). Windows has none to keep.
  std::optional<unsigned> mode;
  // The modification time the new file carries instead of the time of the
  // write (set before it is renamed into place, so no reader sees another).
  std::optional<std::chrono::system_clock::time_point> modified;
};
Status write_atomic(const std::filesystem::path& target, std::string_view bytes,
                    const AtomicWrite& how);

// Moves `from` over `to` in one step, as write_atomic's last step does, for a
// caller that wrote `from` itself: a rename and a flush of the folder on
// Linux; on Windows MoveFileExW (replace, write-through), or ReplaceFileW when
// a reader holds `to` open sharing deletion (an editor, a viewer, korvel's own
// readers), and either tried again for about a second while a program holds
// `to` open without that sharing (a virus scanner or an indexer lets go soon).
// Failures are the bare OS error; `from` is then left for the caller, who
// lets it go with discard_replacement.
//
// On Windows a read-only target is replaced as Linux replaces a file of any
// mode, and the new file is read-only in turn. A replace that took the
// target's name away and could not move the new file in (ReplaceFileW's
// ERROR_UNABLE_TO_MOVE_REPLACEMENT and _2: the old file deleted, or under a
// name of the system's) is always followed by moving, or else copying, `from`
// into place; only when that too fails for seconds does it fail, with `to`
// missing and its new contents still in `from`.
Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes `from`, what a failed replace_file left, unless `to` is missing:
// `from` then holds the only copy of the file's contents, and is kept.
void discard_replacement(const std::filesystem::path& from, const std::filesystem::path& to);

#ifdef _WIN32
namespace detail {
// Puts `call` in the place of the system's ReplaceFileW(to, from) (it returns
// ERROR_SUCCESS or the error), so that a test can make the replace fail as
// only a real machine does; an empty one puts the system's back.
void set_replace_call_for_test(
    std::function<unsigned long(const std::filesystem::path&, const std::filesystem::path&)> call);
}  // namespace detail

// Reads the whole file at `path`, failing with "larger than {max_bytes}
// bytes" once it holds more, without reading past that. The file is opened
// with read, write and delete sharing, so that write_atomic in another
// process can replace it while it is read (the C runtime's streams open
// without delete sharing, and the replace would fail). Failures are the bare
// OS error.
Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes);
#endif

}  // namespace korvel::platform
