/*
 * Supplies the writer that puts a refresh token and its generation, together with the runner's
 * identity from the shared state, into the credentials file.
 */
#include "cloud/token_store.h"

#include "cloud/credentials.h"
#include "util/async/blocking.h"

namespace korvel::cloud {

namespace {

boost::asio::awaitable<Status> write_to_credentials_file(std::string refresh_token,
                                                         RunnerTokenStore store,
                                                         std::uint64_t generation) {
  RunnerCredentialsFile file;
  {
    // Only the identity is copied under the lock; the file work runs without it.
    auto g = co_await store.state->lock();
    file.runner.id = g->runner_id;
    file.runner.name = g->runner_name;
  }
  file.refresh.token = std::move(refresh_token);
  file.refresh.generation = generation;
  auto path = store.credentials_path;
  // The closure owns its copies of the path and the contents, so the blocking thread needs neither
  // the store nor its lock.
  auto write = [path, file = std::move(file)] { return write_runner_credentials(path, file); };
  co_return co_await async::spawn_blocking(write);
}

}  // namespace

CredentialsWriter credentials_file_writer() { return write_to_credentials_file; }

}  // namespace korvel::cloud
