// write_credentials_file: the credentials file written from a runner's token
// store, as the token refresh and the runner add/enroll flows do it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "cloud/token_store.h"
#include "util/result.h"

namespace korvel::cloud {

// Copies the id and name out of `store.state` (the lock is held for the copy
// only), then writes them with `refresh_token` and `generation` to
// `store.credentials_path` on the blocking pool (write_runner_credentials:
// folders created, atomic replacement, mode 0600). Does not change the state.
boost::asio::awaitable<Status> write_credentials_file(std::string refresh_token,
                                                      RunnerTokenStore store,
                                                      std::uint64_t generation);

}  // namespace korvel::cloud
