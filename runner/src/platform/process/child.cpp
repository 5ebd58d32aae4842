// The part of Child that is the same on both systems: the handle, its waits
// and its streams, and the checks of a Command that spawn makes first. What
// calls the system is in child_posix.cpp and child_win.cpp.
#include "platform/process/child.h"

#include <utility>

#include "platform/asio_error.h"
#include "platform/process/child_impl.h"
#include "util/async/timeout.h"
#include "util/text.h"

namespace korvel::platform {

namespace asio = boost::asio;

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
// The child held so far goes through drop() first, as at destruction; a defaulted move would free
// its Impl without that. The self-check keeps a handle assigned to itself from dropping its own
// child.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    drop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Child::~Child() { drop(); }

// Needs a handle that still holds its Impl, as the other members do; a moved-from one has none.
pid_t Child::pid() const { return impl_->pid; }

// The exchange leaves nullopt behind, so a second call yields nothing. A plain move would leave
// the optional engaged with a moved-from pipe.
std::optional<PipeWriter> Child::take_stdin() { return std::exchange(impl_->in, std::nullopt); }
std::optional<PipeReader> Child::take_stdout() { return std::exchange(impl_->out, std::nullopt); }
std::optional<PipeReader> Child::take_stderr() { return std::exchange(impl_->err, std::nullopt); }

const std::optional<ExitStatus>& Child::exit_status() const { return impl_->status; }

Status Child::terminate() { return stop_impl(*impl_, StopRequest::Terminate); }
Status Child::kill() { return stop_impl(*impl_, StopRequest::Kill); }

Result<std::optional<ExitStatus>> Child::try_wait() { return try_wait_impl(*impl_); }

asio::awaitable<Result<ExitStatus>> Child::wait() {
  while (true) {
    // Asked before each wait, so an earlier exit returns at once, and again after it, because the
    // signal tells that the child exited but not how.
    auto now = try_wait_impl(*impl_);
    if (!now.ok()) co_return Err(std::move(now).error());
    if (*now) co_return **now;
    auto ec = co_await detail::exit_signalled(impl_->native);
    // Must come before the check of ec, or a cancelled wait would be returned as a failed one.
    detail::rethrow_cancellation(ec);
    if (ec)
      co_return Err(asio_error(ec).context(fmt::format("waiting for process {}", impl_->pid)));
  }
}

asio::awaitable<Result<std::optional<ExitStatus>>> Child::wait_for(async::Duration limit) {
  auto exited = co_await async::with_timeout(wait(), limit);
  // When the limit passed, the exit may still have come in just now.
  if (!exited) co_return try_wait_impl(*impl_);
  if (!exited->ok()) co_return Err(std::move(*exited).error());
  co_return std::optional<ExitStatus>(**exited);
}

// The grace applies twice: with 10s, a child that outlives both stops holds the caller for about
// 20s.
asio::awaitable<Result<ExitStatus>> stop_child(Child& child, async::Duration grace) {
  if (auto s = child.terminate(); !s.ok()) co_return Err(std::move(s).error());
  auto first = co_await child.wait_for(grace);
  if (!first.ok()) co_return Err(std::move(first).error());
  if (*first) co_return **first;

  if (auto s = child.kill(); !s.ok()) co_return Err(std::move(s).error());
  auto second = co_await child.wait_for(grace);
  if (!second.ok()) co_return Err(std::move(second).error());
  if (*second) co_return **second;
  co_return Err(
      Error::format("process {} did not exit after {}", child.pid(), detail::last_stop_name()));
}

namespace detail {

// The system's C strings end at the first NUL, so the child would get a shortened value.
Status check_no_nul(std::string_view what, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return {};
  return Err(Error::format("{} {} contains a NUL byte", what, util::quoted(text)));
}

Status check_arguments(const Command& command) {
  for (const auto& a : command.arguments()) {
    TRY(check_no_nul("argument", a));
  }
  return {};
}

}  // namespace detail

}  // namespace korvel::platform
