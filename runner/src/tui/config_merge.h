// How the UI's edited configuration is written without undoing what another
// writer (a `korvel` command, a second UI, the daemon) changed on disk since
// the UI last read the file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "util/result.h"

namespace korvel::tui {

// The text of a refused merge begins with this.
inline constexpr std::string_view kConflictPrefix = "config.toml changed on disk meanwhile: ";

// Carries onto `disk` (what config.toml holds now) every UI-editable field in
// which `draft` differs from `base` (what the UI last read): the daemon's
// level, retention and update switch, and each runner's settings, runners
// matched by id. Runners added or removed on disk meanwhile stay as disk has
// them. Fails, changing nothing, when disk changed an edited field to another
// value (unless `keep_mine`: then the edit wins), or removed an edited runner.
// A removed runner is never brought back: under `keep_mine` its edits are
// dropped instead, and its name added to `dropped`, so that the user's other
// edits can be saved. Without `base`, every field in which draft and disk
// differ counts as edited.
Status merge_draft_into(config::Config& disk, const config::Config& draft,
                        const std::optional<config::Config>& base, bool keep_mine = false,
                        std::vector<std::string>* dropped = nullptr);

}  // namespace korvel::tui
