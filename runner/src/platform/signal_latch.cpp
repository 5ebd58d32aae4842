#include "platform/signal_latch.h"

#include <boost/asio/this_coro.hpp>

namespace korvel::platform {

namespace {

boost::asio::awaitable<void> remember_one(std::shared_ptr<ShutdownSignals> signals,
                                          std::shared_ptr<std::atomic<bool>> caught) {
  // Every signal after the first is caught too (the set stays installed), and
  // changes nothing: one is enough to know the user asked.
  for (;;) {
    auto got = co_await signals->wait();
    if (!got.ok()) co_return;
    caught->store(true);
  }
}

}  // namespace

boost::asio::awaitable<Result<std::unique_ptr<SignalLatch>>> SignalLatch::install() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto installed = ShutdownSignals::install(ex);
  if (!installed.ok()) co_return Err(std::move(installed).error());
  auto latch = std::make_unique<SignalLatch>();
  latch->signals_ = std::make_shared<ShutdownSignals>(std::move(installed).value());
  latch->task_ = async::spawn(ex, remember_one(latch->signals_, latch->caught_));
  co_return std::move(latch);
}

SignalLatch::~SignalLatch() {
  if (task_.valid()) task_.cancel();
}

boost::asio::awaitable<void> SignalLatch::release() {
  if (task_.valid()) {
    task_.cancel();
    (void)co_await task_.join();
  }
  signals_.reset();
}

}  // namespace korvel::platform
