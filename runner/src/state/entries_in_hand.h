// The mailbox entries a runner loop is handling. An entry is acknowledged to
// the cloud only once it is handled, and the daemon's stop ends each cloud
// session with one last poll that carries the acknowledgements: so the stop
// first closes the door (an entry taken after that is left unhandled, for the
// cloud to offer the next daemon), then waits (bounded) until no entry is in
// hand. An entry handled but left unacknowledged would be offered again after
// the restart and handled a second time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <utility>

#include "util/async/watch.h"

namespace korvel::state {

class EntriesInHand {
  struct Count {
    int held = 0;
    bool closed = false;
  };

 public:
  EntriesInHand() {
    auto [tx, rx] = async::watch<Count>(Count{});
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  // Held from the moment an entry is taken until its acknowledgement is sent.
  class Hold {
   public:
    explicit Hold(async::WatchSender<Count> tx) : tx_(std::move(tx)) {}
    Hold(Hold&& o) noexcept : tx_(std::exchange(o.tx_, std::nullopt)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (tx_) tx_->send_modify([](Count& c) { --c.held; });
    }

   private:
    std::optional<async::WatchSender<Count>> tx_;
  };

  // A hold for the entry just taken; none once the door is closed. The check
  // and the count are one step, so the stop's wait cannot miss an entry taken
  // as it closes the door.
  std::optional<Hold> take() const {
    const bool open = tx_.send_if_modified([](Count& c) {
      if (c.closed) return false;
      ++c.held;
      return true;
    });
    if (!open) return std::nullopt;
    return std::optional<Hold>(std::in_place, tx_);
  }

  // No entry is taken from now on; the door never opens again.
  void close() const {
    tx_.send_modify([](Count& c) { c.closed = true; });
  }

  // Completes once the door is closed: an entry whose handling waits on the
  // cloud is then left unacknowledged rather than holding up the stop.
  boost::asio::awaitable<void> wait_closed() const {
    async::WatchReceiver<Count> rx = rx_;
    // Named first: g++ 12 mishandles temporaries inside an awaited call.
    std::function<bool(const Count&)> is_closed = [](const Count& c) { return c.closed; };
    auto closed = co_await rx.wait_for(std::move(is_closed));
    (void)closed;
  }

  // Completes once no entry is held.
  boost::asio::awaitable<void> wait_none() const {
    async::WatchReceiver<Count> rx = rx_;
    // Named first: g++ 12 mishandles temporaries inside an awaited call.
    std::function<bool(const Count&)> none_left = [](const Count& c) { return c.held <= 0; };
    auto none = co_await rx.wait_for(std::move(none_left));
    (void)none;
  }

 private:
  async::WatchSender<Count> tx_;
  async::WatchReceiver<Count> rx_;
};

}  // namespace korvel::state
