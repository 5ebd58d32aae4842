// Signing out of the desktop undoes the local provisioning of its managed
// runners: their daemons are stopped first, then the model token and every
// `korvel` configuration and credentials file of the managed tree go, each
// runner's own credentials (data/runners/<id>/credentials.toml) too. Local
// files only: no cloud call, no token revoked. The device identity, the engine
// home, the data folders and the working directories stay.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "desktop/src/managed_runner/managed_daemon.h"
#include "desktop/src/managed_runner/managed_paths.h"
#include "util/result.h"

namespace korvel::managed_runner {

// `clear_chat_history`, when given, removes the named account's chat history
// (the chat store's job); its failure is the reply unless a workspace file
// could not be removed ("removing {path}: {error}"), which ends the sign-out.
//
// Until a call says the cloud confirmed the enrolment's clean-up
// (`enrollment_cleaned_up`), the clean-up is kept as owed
// (enrollment_cleanup_marker), first of all, so that the next enrolment sends
// it: a cloud that still holds the old runner refuses a new one of its name.
boost::asio::awaitable<Status> managed_sign_out(DaemonState& state, const AppFolders& folders,
                                                std::function<Status()> clear_chat_history = {},
                                                bool enrollment_cleaned_up = false);

}  // namespace korvel::managed_runner
