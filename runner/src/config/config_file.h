// Loading, saving and removing config.toml, and the atomic file replacement
// shared with credentials.toml.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/paths.h"
#include "config/settled_read.h"
#include "util/result.h"

namespace korvel::config {

// Reads config_dir/config.toml; does not validate. A missing file is an error
// ("reading config at {path}"), as is one that does not parse ("parsing {path}",
// with the reader's message as cause). A Codex `model_default` of exactly
// "gpt-5-codex" is dropped (the file itself is not rewritten).
//
// A config.toml that does not parse may be one that another program is writing
// at that moment: it is read again once it has not changed for half a second
// (waiting up to 5 s, or as `settle` says), and when it is still changing by
// then the error says so ("another program was still writing the file when
// korvel read it; try again once it is saved", under "parsing {path}").
Result<Config> load_config(const Paths& paths);

// load_config, also handing back the text the configuration was read from.
struct LoadedConfig {
  Config config;
  std::string text;
};
Result<LoadedConfig> load_config_with_text(const Paths& paths,
                                           const detail::Settle& settle = detail::kConfigSettle);

// load_config_with_text for a command that will save what it read: the file is
// taken as final only once two reads agree and it has not changed for half a
// second (an editor or a script writing it in place with pauses leaves a cut
// file meanwhile); the thread sleeps while it waits, up to 5 s. `loaded` is
// nullopt, and nothing was parsed, when the file was still changing then.
struct SettledConfig {
  std::optional<LoadedConfig> loaded;
};
Result<SettledConfig> load_settled_config(const Paths& paths,
                                          const detail::Settle& settle = detail::kConfigSettle);

// save_config for a configuration made from what config.toml held (`read`: its
// text, nullopt when there was no file). The config lock keeps korvel's own
// writers apart but not an editor: so the new text is written and flushed
// beside the file first, and renamed over it only if the file still holds
// `read` just before, so that a hand edit saved meanwhile (in place or by a
// rename) is not overwritten. False, with nothing written, when the file
// changed. Errors as save_config's, naming config.toml.
Result<bool> save_config_if_unchanged(const Paths& paths, const Config& config,
                                      const std::optional<std::string>& read);

// Creates the directories, renders the whole document and replaces the file
// atomically. Does not validate and takes no lock: callers that change the file
// use mutate_config.
//
// Every save of config.toml keeps the owner's part of the mode of the file it
// replaces (a file its owner made read-only, 0400, stays so; bits for other
// users are never written), and stamps the new file as modified half a second
// before (never before the file it replaces): it appears whole, so the next
// command need not wait for it to settle.
Status save_config(const Paths& paths, const Config& config);

// Replaces `target` so readers see the old or the new contents: creates the
// parent folder ("creating {folder}" on failure), then writes a uniquely named
// temporary file beside the target, private to the user (0600), flushes it,
// renames it over the target and flushes the folder. Other failures are
// "writing {target}" with the OS error as cause; the target is then untouched
// and no temporary file remains.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);

// Deletes config.toml and then credentials.toml, skipping a file that is not
// there. "removing {path}" when a deletion fails; the second is not tried then.
Status remove_local_config(const Paths& paths);

}  // namespace korvel::config
