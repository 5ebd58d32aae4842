// A runner's refresh credential as the transport holds it in memory, and the
// hook through which a rotated refresh token reaches the credentials file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "util/async/mutex.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::cloud {

// The in-memory copy of a runner's credentials file.
struct RunnerTokenState {
  util::Uuid runner_id;
  std::string runner_name;
  std::string refresh_token;
  std::uint64_t refresh_token_generation = 0;
};

// The transport's side of the credentials file: where it lives and the shared
// state it mirrors. Copies share the state.
struct RunnerTokenStore {
  std::filesystem::path credentials_path;
  std::shared_ptr<async::Mutex<RunnerTokenState>> state =
      std::make_shared<async::Mutex<RunnerTokenState>>();
};

// Writes `refresh_token` and `generation` (with the id and name read from
// `store.state`) to `store.credentials_path`, atomically, mode 0600. Only a write
// that succeeded lets the caller adopt the new token; the writer does not change
// `store.state` itself. Errors name the failing step.
using CredentialsWriter = std::function<boost::asio::awaitable<Status>(
    std::string refresh_token, RunnerTokenStore store, std::uint64_t generation)>;

}  // namespace korvel::cloud

namespace korvel::cloud {

// The writer of the runner's credentials file (the id and name from the store's
// state, the given token and generation; atomic replacement, mode 0600, the data
// and the folder flushed), run on the blocking pool.
CredentialsWriter credentials_file_writer();

}  // namespace korvel::cloud
