#include "cloud/credentials_store.h"

namespace korvel::cloud {

boost::asio::awaitable<Status> write_credentials_file(std::string refresh_token,
                                                      RunnerTokenStore store,
                                                      std::uint64_t generation) {
  // One writer for the transport and the command-line flows.
  CredentialsWriter writer = credentials_file_writer();
  auto write = writer(std::move(refresh_token), std::move(store), generation);
  co_return co_await std::move(write);
}

}  // namespace korvel::cloud
