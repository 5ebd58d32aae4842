// The once-per-launch update check: ask the feed, offer a newer release in a
// dialog, and on consent download it, verify its minisign signature with the
// built-in key, put it in place of the running program and start again.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <string_view>

#include "desktop/frontend/context/application_context.h"
#include "util/async/waker.h"
#include "util/result.h"

namespace korvel::desktop {

// The host of the update feed (the server's host) and the updater key: the
// base64 of a two-line minisign public-key file.
std::string update_host();
std::string update_public_key();

// The build's platform name in the feed address and its "platforms" entries.
inline constexpr std::string_view kUpdateTarget = "linux";
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

struct UpdateOffer {
  std::string version;
  std::string url;
  std::string signature;
};

// The feed address with "{{target}}" and "{{current_version}}" filled in.
std::string update_feed_url(std::string_view endpoint_template, std::string_view current_version);

// The feed's answer turned into a decision: 204 is no update; another status
// outside 2xx, a body that is not the expected JSON, or no url/signature for
// this platform is an error; an offer only for a newer version.
Result<std::optional<UpdateOffer>> decide_update(int status, std::string_view body,
                                                 std::string_view running_version);

// "Korvel {} is available (you have {}).\n\nInstall now? The app will restart automatically."
std::string update_offer_text(std::string_view offered, std::string_view running);
// "The update couldn't be installed.\n\n{}\n\nYou can try again next launch."
std::string update_failure_text(std::string_view error);

// Checks `package` against `signature` (a minisign signature file, as text or
// base64 of it) with the key of `pubkey_base64` (base64 of the key file), and
// that the signature names the release the feed announced: its trusted comment
// carries "version:{version}" and "target:{kUpdatePlatform}" (as the CLI's
// releases are bound), so a validly signed older package cannot be served
// under a newer announcement.
Status verify_update_package(std::string_view package, std::string_view signature,
                             std::string_view pubkey_base64, std::string_view version);

// Shows the offer `text` in a dialog of its own on the GTK main loop and
// resolves with whether the user chose "Install". The dialog is never modal
// and nothing waits on the main loop for it: quitting while it is open ends
// the loop at once (the offer then resolves as "Later", or not at all). The
// dialog is transient for `parent` (the main window, which lives as long as
// the loop) when one is given, so it opens over it rather than behind.
async::awaitable<bool> offer_update_install(std::string text, GtkWindow* parent = nullptr);

// Starts the check as a detached task on `executor` (the dialogs are shown on
// the GTK main loop, over `parent` when given). Reports through standard error and dialogs only.
void start_update_check(const ApplicationContext& ctx, const async::executor& executor,
                        GtkWindow* parent = nullptr);

// Whether an installed update asked for the program to start again, and the
// path to start.
std::optional<std::string> restart_requested();

}  // namespace korvel::desktop
