#include "platform/local_socket.h"
#include "platform/unsupported.h"

// The daemon's control channel is a named pipe on Windows: the Windows half
// is still to be built, so every end fails to open, by name.
namespace korvel::platform {

namespace asio = boost::asio;

namespace {

Error no_pipe() { return not_supported_yet("the named pipe"); }

}  // namespace

struct LocalStream::Impl {
  PeerCredentials peer;
  asio::any_io_executor executor;
  size_t max_line = kDefaultMaxLine;
};

LocalStream::LocalStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalStream::LocalStream(LocalStream&&) noexcept = default;
LocalStream& LocalStream::operator=(LocalStream&&) noexcept = default;
LocalStream::~LocalStream() = default;

asio::awaitable<Result<LocalStream>> LocalStream::connect(asio::any_io_executor,
                                                           const std::filesystem::path&) {
  co_return Err(no_pipe());
}

const PeerCredentials& LocalStream::peer() const { return impl_->peer; }
asio::any_io_executor LocalStream::executor() const { return impl_->executor; }
void LocalStream::move_to(const asio::any_io_executor& executor) { impl_->executor = executor; }
asio::awaitable<Result<std::optional<std::string>>> LocalStream::read_line() { co_return Err(no_pipe()); }
size_t LocalStream::max_line() const { return impl_->max_line; }
void LocalStream::set_max_line(size_t max_line) { impl_->max_line = max_line; }
asio::awaitable<Status> LocalStream::wait_for_data() { co_return Err(no_pipe()); }
size_t LocalStream::buffered() const { return 0; }
bool LocalStream::line_ready() const { return false; }
void LocalStream::set_read_budget(std::shared_ptr<ReadBudget>) {}
asio::awaitable<Status> LocalStream::write_line(std::string_view) { co_return Err(no_pipe()); }
Result<bool> LocalStream::try_write_line(std::string_view) { return Err(no_pipe()); }
asio::awaitable<Status> LocalStream::write_part(std::string_view) { co_return Err(no_pipe()); }
asio::awaitable<Status> LocalStream::shutdown_write() { co_return Err(no_pipe()); }
asio::awaitable<void> LocalStream::discard_input() { co_return; }
asio::awaitable<Status> LocalStream::write_bytes(std::string_view, bool) { co_return Err(no_pipe()); }
asio::awaitable<Status> LocalStream::fill(Impl&) { co_return Err(no_pipe()); }

Status check_socket_path(const std::filesystem::path&) { return Err(no_pipe()); }

struct LocalListener::Impl {
  std::filesystem::path path;
};

LocalListener::LocalListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalListener::LocalListener(LocalListener&&) noexcept = default;
LocalListener& LocalListener::operator=(LocalListener&&) noexcept = default;
LocalListener::~LocalListener() = default;

Result<LocalListener> LocalListener::listen(asio::any_io_executor, const std::filesystem::path&) {
  return Err(no_pipe());
}

asio::awaitable<Result<LocalStream>> LocalListener::accept() { co_return Err(no_pipe()); }
void LocalListener::set_refusal_handler(std::function<void(const PeerCredentials&)>) {}
const std::filesystem::path& LocalListener::path() const { return impl_->path; }

}  // namespace korvel::platform
