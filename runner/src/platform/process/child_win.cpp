#include "platform/process/child.h"
#include "platform/unsupported.h"

// Child processes (CreateProcessW, a job object per group) are the Windows
// half's to build: until then no child starts, and a Child is never made.
namespace korvel::platform {

namespace asio = boost::asio;

struct Child::Impl {
  std::optional<ExitStatus> status;
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;
void Child::drop() {}

pid_t Child::pid() const { return 0; }
std::optional<PipeWriter> Child::take_stdin() { return std::nullopt; }
std::optional<PipeReader> Child::take_stdout() { return std::nullopt; }
std::optional<PipeReader> Child::take_stderr() { return std::nullopt; }
const std::optional<ExitStatus>& Child::exit_status() const { return impl_->status; }

Status Child::stop_impl(Impl&, StopRequest) { return Err(not_supported_yet("child processes")); }
Result<std::optional<ExitStatus>> Child::try_wait_impl(Impl&) {
  return Err(not_supported_yet("child processes"));
}
Status Child::terminate() { return stop_impl(*impl_, StopRequest::Terminate); }
Status Child::kill() { return stop_impl(*impl_, StopRequest::Kill); }
Result<std::optional<ExitStatus>> Child::try_wait() { return try_wait_impl(*impl_); }

asio::awaitable<Result<ExitStatus>> Child::wait() { co_return Err(not_supported_yet("child processes")); }

asio::awaitable<Result<std::optional<ExitStatus>>> Child::wait_for(std::chrono::steady_clock::duration) {
  co_return Err(not_supported_yet("child processes"));
}

Result<Child> spawn(const Command& command, const asio::any_io_executor&) {
  return Err(not_supported_yet("child processes").context("cannot start " + command.program()));
}

asio::awaitable<Result<ExitStatus>> stop_child(Child&, std::chrono::steady_clock::duration) {
  co_return Err(not_supported_yet("child processes"));
}

}  // namespace korvel::platform
