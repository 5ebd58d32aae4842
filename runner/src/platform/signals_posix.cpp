// The shutdown signals' Linux half: SIGINT, SIGTERM and SIGHUP through Asio's
// signal set.
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tuple>

#include "platform/asio_error.h"
#include "platform/signals.h"

namespace korvel::platform {

struct ShutdownSignals::Impl {
  explicit Impl(boost::asio::any_io_executor executor) : set(std::move(executor)) {}
  boost::asio::signal_set set;
};

ShutdownSignals::ShutdownSignals(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ShutdownSignals::ShutdownSignals(ShutdownSignals&&) noexcept = default;
ShutdownSignals& ShutdownSignals::operator=(ShutdownSignals&&) noexcept = default;
ShutdownSignals::~ShutdownSignals() = default;

void ShutdownSignals::receive_session_end() {}

Result<ShutdownSignals> ShutdownSignals::install(boost::asio::any_io_executor executor) {
  auto impl = std::make_unique<Impl>(std::move(executor));
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    boost::system::error_code ec;
    impl->set.add(signo, ec);
    if (ec) return Err(asio_error(ec));
  }
  return ShutdownSignals(std::move(impl));
}

boost::asio::awaitable<Result<ShutdownSignal>> ShutdownSignals::wait() {
  auto [ec, signo] =
      co_await impl_->set.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  detail::rethrow_cancellation(ec);
  if (ec) co_return Err(asio_error(ec));
  if (signo == SIGINT) co_return ShutdownSignal::kInterrupt;
  if (signo == SIGHUP) co_return ShutdownSignal::kHangup;
  co_return ShutdownSignal::kTerminate;
}

void ShutdownSignals::cancel() { impl_->set.cancel(); }

}  // namespace korvel::platform
