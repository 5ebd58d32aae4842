#include "platform/http/engine_waits.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvel::platform::http::detail {

namespace {

// Where a finished wait resumes its coroutine, kept alive (work tracked) until
// then. A type-erased executor holding a strand does not fit Asio's small-object
// buffer: each property asked of one (tracked work, never blocking, a
// continuation) made another heap copy, four per request. The runtime's tasks
// run on strands of an io_context, so that case keeps the concrete types.
class Resumption {
 public:
  explicit Resumption(const asio::any_io_executor& ex) {
    if (const auto* s = ex.target<asio::strand<IoEx>>()) {
      strand_.emplace(*s);
      work_.emplace(s->get_inner_executor());
    } else {
      any_ = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    }
  }

  // Queues `f` there, or with `now` runs it at once when the executor allows
  // (asio::dispatch). Once only.
  template <typename F>
  void run(F&& f, bool now) {
    if (strand_) {
      if (now) {
        asio::dispatch(*strand_, std::forward<F>(f));
      } else {
        asio::defer(*strand_, std::forward<F>(f));
      }
      work_.reset();  // a queued handler keeps the context busy now
      return;
    }
    if (now) {
      asio::dispatch(std::exchange(any_, asio::any_io_executor()), std::forward<F>(f));
    } else {
      asio::defer(std::exchange(any_, asio::any_io_executor()), std::forward<F>(f));
    }
  }

 private:
  using IoEx = asio::io_context::executor_type;
  std::optional<asio::strand<IoEx>> strand_;
  std::optional<asio::executor_work_guard<IoEx>> work_;
  asio::any_io_executor any_;
};

template <typename T, typename Poll, typename Handler>
class WaiterImpl final : public Waiter {
 public:
  WaiterImpl(Handler h, Poll poll, const asio::any_io_executor& fallback)
      : handler_(std::move(h)),
        poll_(std::move(poll)),
        resume_(asio::get_associated_executor(handler_, fallback)) {}

  bool try_complete(Transfer& t) override {
    result_ = poll_(t);
    return result_.has_value();
  }
  void fail(Failure f) override { result_.emplace(std::move(f)); }

  void resume(bool now) override {
    // Only ever at once from Engine::resume_ready(), never from inside the
    // strand's drain(). Queued, it is deferred rather than posted: the waiting
    // coroutine resumes on this thread as soon as the engine's handler
    // returns, instead of waking another worker for it.
    resume_.run(
        [h = std::move(handler_), r = std::move(*result_)]() mutable {
          // Cleared on the waiter's own executor, where the slot is also emitted.
          asio::get_associated_cancellation_slot(h).clear();
          std::move(h)(std::move(r));
        },
        now);
  }

 private:
  Handler handler_;
  Poll poll_;
  Resumption resume_;
  std::optional<HttpResult<T>> result_;
};

struct CancelWait {
  std::weak_ptr<Engine> engine;
  std::weak_ptr<Transfer> transfer;
  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    auto e = engine.lock();
    auto t = transfer.lock();
    if (!e || !t) return;
    asio::post(e->strand(), [e, t] {
      e->abort(t, Failure{FailureKind::Cancelled, "request cancelled"});
    });
  }
};

// Starts a wait: `prepare` runs first on the strand (it may fail the wait), then
// `poll` decides on every change of the transfer whether the wait is over.
template <typename T, typename Prepare, typename Poll>
asio::awaitable<HttpResult<T>> wait_on(std::shared_ptr<Engine> e, std::shared_ptr<Transfer> t,
                                       Prepare prepare, Poll poll) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult<T>)>(
      [e = std::move(e), t = std::move(t), prepare = std::move(prepare),
       poll = std::move(poll)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{e, t});
        using H = decltype(handler);
        auto w = std::make_unique<WaiterImpl<T, Poll, H>>(std::move(handler), std::move(poll),
                                                          e->strand());
        auto& strand = e->strand();
        // Dispatched: when the strand is free, the request starts on the
        // caller's thread at once instead of after a hop to another worker (a
        // thread wake-up per request, most of what the client lost to a
        // blocking loop). The waiter is still completed by a post, never inline.
        asio::dispatch(strand, [e = std::move(e), t = std::move(t), prepare = std::move(prepare),
                                w = std::move(w)]() mutable {
          if (std::optional<Failure> f = prepare(*e, t)) {
            w->fail(std::move(*f));
            w->resume(false);
            return;
          }
          e->set_waiter(t, std::move(w));
        });
      },
      asio::use_awaitable);
}

// The transfer's failure, with the status of the head that had arrived
// before it, if one had.
Failure failure_after_head(const Transfer& t) {
  Failure f = *t.failure;
  f.head_status = t.head_status;
  return f;
}

Failure no_response() {
  return Failure{FailureKind::Network, "the transfer ended without a response"};
}

}  // namespace

asio::awaitable<HttpResult<RoundResult>> start_round(std::shared_ptr<Engine> e,
                                                     std::shared_ptr<Transfer> t, RoundSpec& descr,
                                                     bool to_end) {
  // A pointer rather than a copy: the round's description (URL, headers, body)
  // would otherwise be moved a dozen times on its way through the wait.
  auto prepare = [descr = &descr](Engine& e, const std::shared_ptr<Transfer>& t) {
    return e.start_round(t, std::move(*descr));
  };
  auto poll = [to_end](Transfer& t) -> std::optional<HttpResult<RoundResult>> {
    if (t.done && t.failure) return HttpResult<RoundResult>(failure_after_head(t));
    if (to_end ? !t.done : !t.head_ready) {
      if (t.done) return HttpResult<RoundResult>(no_response());
      return std::nullopt;
    }
    if (!t.head_ready) return HttpResult<RoundResult>(no_response());
    RoundResult r;
    r.head = std::move(t.head);  // read once: the wait ends here
    if (to_end) r.body = std::move(t.body);
    return HttpResult<RoundResult>(std::move(r));
  };
  return wait_on<RoundResult>(std::move(e), std::move(t), std::move(prepare), std::move(poll));
}

asio::awaitable<HttpResult<std::optional<std::string>>> next_piece(std::shared_ptr<Engine> e,
                                                                   std::shared_ptr<Transfer> t) {
  using Piece = std::optional<std::string>;
  auto prepare = [](Engine&, const std::shared_ptr<Transfer>&) -> std::optional<Failure> {
    return std::nullopt;
  };
  auto poll = [](Transfer& t) -> std::optional<HttpResult<Piece>> {
    if (t.piece) {
      Piece piece = std::move(t.piece);
      t.piece.reset();
      return HttpResult<Piece>(std::move(piece));
    }
    if (!t.done) return std::nullopt;
    if (t.failure) return HttpResult<Piece>(failure_after_head(t));
    return HttpResult<Piece>(Piece());
  };
  return wait_on<Piece>(std::move(e), std::move(t), prepare, poll);
}

asio::awaitable<HttpResult<std::string>> rest_of_body(std::shared_ptr<Engine> e,
                                                      std::shared_ptr<Transfer> t, bool gather) {
  auto prepare = [gather](Engine&, const std::shared_ptr<Transfer>& t) -> std::optional<Failure> {
    if (gather && t->streaming) {
      // From here on the body is gathered whole; a paused transfer resumes.
      t->streaming = false;
      if (t->piece) t->body.insert(0, *t->piece);
      t->piece.reset();
      if (t->attached && t->paused) t->mark_dirty();
    }
    return std::nullopt;
  };
  auto poll = [](Transfer& t) -> std::optional<HttpResult<std::string>> {
    if (!t.done) return std::nullopt;
    if (t.failure) return HttpResult<std::string>(failure_after_head(t));
    return HttpResult<std::string>(std::move(t.body));
  };
  return wait_on<std::string>(std::move(e), std::move(t), prepare, poll);
}

void abandon(const std::shared_ptr<Engine>& e, const std::shared_ptr<Transfer>& t) {
  asio::post(e->strand(), [e, t] {
    if (t->attached || !t->done) e->abort(t, Failure{FailureKind::Cancelled, "response dropped"});
  });
}

}  // namespace korvel::platform::http::detail
