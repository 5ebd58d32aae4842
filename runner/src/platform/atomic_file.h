// Whole-file replacement that readers observe as one step.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace korvel::platform {

// Replaces `target` with `bytes`: the data goes to a uniquely named temporary
// file in the target's folder (so the final rename never crosses file systems),
// which gets `mode`, is written in full and flushed to disk, and is then renamed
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
Status write_atomic(const std::filesystem::path& target, std::string_view bytes,
                    mode_t mode = 0600);

}  // namespace korvel::platform
