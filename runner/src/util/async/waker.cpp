#include "util/async/waker.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <unordered_map>
#include <vector>

namespace korvel::async {

namespace asio = boost::asio;
using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

namespace {

// Holds every waiting Waker's completion handler per execution context, so that a
// context that is destroyed with tasks still parked (runtime shutdown) destroys
// their handlers, and with them the suspended coroutine frames, instead of leaking
// them.
class WakerService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WakerService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(Waker::State* s, std::weak_ptr<Waker::State> w) {
    std::lock_guard lock(m_);
    if (!shut_down_) parked_.emplace(s, std::move(w));
  }
  void remove(Waker::State* s) {
    std::lock_guard lock(m_);
    parked_.erase(s);
  }
  bool is_shut_down() {
    std::lock_guard lock(m_);
    return shut_down_;
  }

 private:
  void shutdown() override;

  std::mutex m_;
  bool shut_down_ = false;
  std::unordered_map<Waker::State*, std::weak_ptr<Waker::State>> parked_;
};

}  // namespace

struct Waker::State {
  std::mutex m;
  bool woken = false;               // guarded by m
  std::optional<Handler> handler;   // guarded by m; the pending wait
  executor ex;                      // guarded by m; where the handler is resumed
  WakerService* service = nullptr;  // guarded by m; while a handler is parked

  // Takes the pending handler and its executor (under m); the caller completes it
  // outside the lock. The executor is not kept: a strand must not outlive its
  // context, and wakers can outlive the runtime inside the primitives.
  std::optional<std::pair<Handler, executor>> take_locked() {
    std::optional<std::pair<Handler, executor>> taken;
    if (handler) {
      taken.emplace(std::move(*handler), std::move(ex));
      handler.reset();
      ex = executor();
    }
    if (service) service->remove(this);
    service = nullptr;
    return taken;
  }
};

namespace {

void complete(const executor& ex, Handler h, boost::system::error_code ec) {
  asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

void WakerService::shutdown() {
  std::vector<std::shared_ptr<Waker::State>> states;
  {
    std::lock_guard lock(m_);
    shut_down_ = true;
    for (auto& [raw, weak] : parked_) {
      if (auto s = weak.lock()) states.push_back(std::move(s));
    }
    parked_.clear();
  }
  std::vector<std::pair<Handler, executor>> dropped;
  for (auto& s : states) {
    std::lock_guard lock(s->m);
    s->service = nullptr;  // already removed from parked_
    if (s->handler) {
      dropped.emplace_back(std::move(*s->handler), std::move(s->ex));
      s->handler.reset();
      s->ex = executor();
    }
  }
  // Destroying the handlers destroys the parked coroutines (outside all locks).
  dropped.clear();
}

// Not an aggregate on purpose: g++ 12 destroys a braced aggregate temporary in a
// co_await expression twice.
struct WaitInit {
  WaitInit(std::shared_ptr<Waker::State> s, executor ex, bool cancellable)
      : s(std::move(s)), ex(std::move(ex)), cancellable(cancellable) {}
  std::shared_ptr<Waker::State> s;
  executor ex;
  bool cancellable;

  template <typename H>
  void operator()(H&& h) const {
    start(Handler(std::forward<H>(h)));
  }

  void start(Handler h) const {
    auto slot = asio::get_associated_cancellation_slot(h);
    auto& service = asio::use_service<WakerService>(asio::query(ex, asio::execution::context));
    std::unique_lock lock(s->m);
    if (s->woken) {
      lock.unlock();
      complete(ex, std::move(h), {});
      return;
    }
    if (service.is_shut_down()) {
      // The context is going away: drop the wait (and the coroutine) right here.
      lock.unlock();
      return;
    }
    s->handler.emplace(std::move(h));
    s->ex = ex;
    s->service = &service;
    service.add(s.get(), s);
    if (cancellable && slot.is_connected()) {
      slot.assign([w = std::weak_ptr<Waker::State>(s)](asio::cancellation_type) {
        auto s = w.lock();
        if (!s) return;
        std::unique_lock lock(s->m);
        auto h = s->take_locked();
        lock.unlock();
        if (h) complete(h->second, std::move(h->first), asio::error::operation_aborted);
      });
    }
  }
};

awaitable<void> wait_state(std::shared_ptr<Waker::State> s, bool cancellable) {
  auto ex = co_await asio::this_coro::executor;
  if (cancellable) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        WaitInit(s, ex, true), asio::use_awaitable);
  } else {
    // A token bound to an unconnected slot: cancellation cannot reach this wait.
    auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        WaitInit(s, ex, false), token);
  }
}

}  // namespace

std::shared_ptr<Waker> Waker::make() {
  // One block for the waker and its count (a local class may use the private
  // constructor, as this function may).
  struct Made : Waker {};
  return std::make_shared<Made>();
}

Waker::Waker() : state_(std::make_shared<State>()) {}

Waker::~Waker() = default;

void Waker::wake() {
  std::unique_lock lock(state_->m);
  state_->woken = true;
  auto h = state_->take_locked();
  lock.unlock();
  if (h) complete(h->second, std::move(h->first), {});
}

bool Waker::is_woken() const {
  std::lock_guard lock(state_->m);
  return state_->woken;
}

awaitable<void> Waker::wait() { return wait_state(state_, true); }
awaitable<void> Waker::wait_ignoring_cancellation() { return wait_state(state_, false); }

void WaitList::wake_all() {
  auto list = std::move(list_);
  list_.clear();
  for (auto& w : list) w->wake();
}

bool WaitList::wake_one() {
  if (list_.empty()) return false;
  auto w = std::move(list_.front());
  list_.pop_front();
  w->wake();
  return true;
}

Registration WaitList::arm(std::mutex& m, const std::shared_ptr<Waker>& w, ReadyCheck ready) {
  std::lock_guard lock(m);
  if (ready()) {
    w->wake();
    return {};
  }
  add(w);
  // While the waker lives its address is unique; once it is gone it cannot be
  // listed any more (the list holds it).
  return Registration(*this, m, std::weak_ptr<Waker>(w));
}

void Registration::leave_list() {
  WaitList* list = std::exchange(list_, nullptr);
  std::mutex* m = std::exchange(list_mutex_, nullptr);
  std::shared_ptr<Waker> w = std::exchange(waker_, {}).lock();
  if (!w) return;
  std::lock_guard lock(*m);
  list->remove(w.get());
}

namespace detail {

awaitable<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted, "cancelled");
  }
}

awaitable<void> wait_until(std::mutex& m, WaitList& list, std::function<bool()> ready) {
  auto w = Waker::make();
  {
    std::lock_guard lock(m);
    if (ready()) co_return;
  }
  auto reg = list.arm(m, w, ready);
  co_await w->wait();
  reg.reset();
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted, "cancelled");
  }
}

awaitable<void> wait_uncancellable(std::mutex& m, WaitList& list, std::function<bool()> ready) {
  for (;;) {
    auto w = Waker::make();
    auto reg = list.arm(m, w, ready);
    if (w->is_woken()) co_return;
    co_await w->wait_ignoring_cancellation();
  }
}

}  // namespace detail
}  // namespace korvel::async
