// A runner's chat sessions wound down by the daemon's stop or the runner's
// removal: once `requested` is set, a running turn interrupts its agent and
// reports itself failed (with the request's code: "daemon_restart" for the
// stop), and every session, busy or idle, stops its agent and saves its work. Each session holds a ticket from its start until it has
// done so, which lets the stop wait (bounded) for the last of them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "util/async/notify.h"
#include "util/async/watch.h"

namespace korvel::state {

class ChatDrain {
 public:
  ChatDrain() {
    auto [tx, rx] = async::watch<int>(0);
    live_tx_ = std::move(tx);
    live_rx_ = std::move(rx);
  }

  // Sets `requested` with the code and detail a running turn fails with.
  void request(std::string code, std::string detail) {
    {
      std::lock_guard lock(m_);
      if (!requested.is_set()) reason_ = {std::move(code), std::move(detail)};
    }
    requested.set();
  }
  // The first request's code and detail.
  std::pair<std::string, std::string> reason() const {
    std::lock_guard lock(m_);
    return reason_;
  }

  // Set once; it stays set.
  async::Event requested;

  // A session's hold; the count falls when it is destroyed.
  class Ticket {
   public:
    explicit Ticket(async::WatchSender<int> live) : live_(std::move(live)) {
      live_->send_modify([](int& n) { ++n; });
    }
    Ticket(Ticket&& o) noexcept : live_(std::exchange(o.live_, std::nullopt)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (live_) live_->send_modify([](int& n) { --n; });
    }

   private:
    std::optional<async::WatchSender<int>> live_;
  };

  Ticket enter() const { return Ticket(live_tx_); }

  // Completes once no session holds a ticket.
  boost::asio::awaitable<void> wait_idle() const {
    async::WatchReceiver<int> rx = live_rx_;
    // Named first: g++ 12 mishandles temporaries inside an awaited call.
    std::function<bool(const int&)> none_left = [](const int& n) { return n <= 0; };
    auto idle = co_await rx.wait_for(std::move(none_left));
    (void)idle;
  }

 private:
  mutable std::mutex m_;
  std::pair<std::string, std::string> reason_{"daemon_restart", "daemon shutdown requested"};
  async::WatchSender<int> live_tx_;
  async::WatchReceiver<int> live_rx_;
};

}  // namespace korvel::state
