#include "platform/http/engine.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>

#include "platform/http/curl_loader.h"
#include "util/async/runtime_home.h"

namespace korvel::platform::http::detail {

// ---------------------------------------------------------------------------
// Shutdown of the io_context: pending waits hold coroutine frames, which hold the
// engine; only the context's own shutdown can break that cycle, so every engine
// registers with a service of its context.

class EngineRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit EngineRegistry(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<Engine>& e) {
    std::lock_guard lock(m_);
    engines_[e.get()] = e;
  }
  void remove(Engine* e) {
    std::lock_guard lock(m_);
    engines_.erase(e);
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Engine>> live;
    {
      std::lock_guard lock(m_);
      for (auto& [raw, weak] : engines_) {
        if (auto e = weak.lock()) live.push_back(std::move(e));
      }
    }
    for (auto& e : live) e->shutdown();
  }

  std::mutex m_;
  std::unordered_map<Engine*, std::weak_ptr<Engine>> engines_;
};

// ---------------------------------------------------------------------------
// Engine.

namespace {

// What an engine on `ex`'s context runs its work on: the context's own
// executor when one thread runs the context (a runtime's worker), whose
// handlers therefore never overlap; a strand otherwise. The context's own fits
// Asio's small-object buffer too, which a strand does not: the engine's sockets
// and timer hold it type-erased without a heap copy per wait.
asio::any_io_executor serial_executor(const asio::any_io_executor& ex) {
  using IoEx = asio::io_context::executor_type;
  std::optional<IoEx> io;
  if (const auto* plain = ex.target<IoEx>()) io = *plain;
  if (const auto* s = ex.target<asio::strand<IoEx>>()) io = s->get_inner_executor();
  if (io && async::detail::runs_on_one_thread(io->context())) return *io;
  return asio::make_strand(ex);
}

void ensure_curl_initialised() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

}  // namespace

Engine::Engine(const asio::any_io_executor& ex) : strand_(serial_executor(ex)), timer_(strand_) {}

Result<std::shared_ptr<Engine>> Engine::create(const asio::any_io_executor& ex) {
  if (auto missing = curl_load_failure()) return Err(Error(*missing).context("loading libcurl"));
  ensure_curl_initialised();
  auto& ctx = asio::query(ex, asio::execution::context);
  // The registry is made before the engine's first timer or descriptor.
  auto& registry = asio::use_service<EngineRegistry>(ctx);
  std::shared_ptr<Engine> e(new Engine(ex));
  e->multi_ = curl_multi_init();
  if (!e->multi_) return Err(Error("curl_multi_init failed"));
  CURLMcode rc = CURLM_OK;
  auto set = [&](CURLMoption opt, auto value) {
    if (rc == CURLM_OK) rc = curl_multi_setopt(e->multi_, opt, value);
  };
  set(CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  set(CURLMOPT_SOCKETDATA, e.get());
  set(CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  set(CURLMOPT_TIMERDATA, e.get());
  if (rc != CURLM_OK) return Err(Error(curl_multi_strerror(rc)));
  registry.add(e);
  e->registry_ = &registry;
  e->context_ = &ctx;
  return e;
}

std::size_t Engine::in_flight() const {
  std::size_t n = in_flight_.load(std::memory_order_relaxed);
  std::lock_guard lock(siblings_m_);
  for (auto& [ctx, e] : siblings_) n += e->in_flight();
  return n;
}

std::shared_ptr<Engine> Engine::local(const asio::any_io_executor& caller) {
  auto& ctx = asio::query(caller, asio::execution::context);
  // Asked on every request: the common answers come first, before the runtime's
  // service look-ups (each a lock and a search).
  if (&ctx == context_) return shared_from_this();
  {
    std::lock_guard lock(siblings_m_);
    auto it = siblings_.find(&ctx);
    if (it != siblings_.end()) return it->second;
  }
  // Only within one runtime, whose contexts all go away together: a sibling on
  // another context must not outlive it.
  if (!async::detail::sibling_contexts(*context_, ctx)) return shared_from_this();
  // The caller's context itself, never the caller's strand: the sibling's work
  // must not be serialised with the calling task.
  using IoEx = asio::io_context::executor_type;
  asio::any_io_executor inner;
  if (auto* s = caller.target<asio::strand<IoEx>>()) {
    inner = s->get_inner_executor();
  } else if (auto* io = caller.target<IoEx>()) {
    inner = *io;
  } else {
    return shared_from_this();
  }
  std::lock_guard lock(siblings_m_);
  auto it = siblings_.find(&ctx);
  if (it != siblings_.end()) return it->second;
  auto made = create(inner);
  if (!made) return shared_from_this();  // this one still serves, only slower
  siblings_.emplace(&ctx, *made);
  return *made;
}

Engine::~Engine() {
  if (registry_) registry_->remove(this);
  if (multi_) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
    for (auto& t : active_) {
      curl_multi_remove_handle(multi_, t->easy->curl);
      t->attached = false;
      t->dirty_sink = nullptr;
    }
    active_.clear();
    curl_multi_cleanup(multi_);
  }
  spare_handles_.clear();
  close_watches();
}

void Engine::shutdown() {
  stopped_ = true;
  std::vector<std::shared_ptr<Transfer>> transfers;
  for (auto& t : active_) transfers.push_back(t);
  for (auto& t : dirty_) transfers.push_back(t);
  dirty_.clear();
  // Destroying a wait destroys the coroutine behind it, unrun.
  for (auto& t : transfers) t->waiter.reset();
  for (auto& t : transfers) {
    if (t->attached) detach(*t);
  }
  close_watches();
  deadline_.reset();
  timer_expiry_.reset();
  timeout_now_ = false;
  timer_.cancel();
}

std::optional<Failure> Engine::start_round(const std::shared_ptr<Transfer>& t, RoundSpec&& descr) {
  if (stopped_) return Failure{FailureKind::Cancelled, "the HTTP client is shutting down"};
  if (t->attached) detach(*t);
  if (!t->easy) t->easy = take_handle(descr.url);
  const SocketHooks sockets{&Engine::on_open_socket, &Engine::on_close_socket, this};
  std::optional<Failure> failed = t->configure(std::move(descr), sockets);
  if (!failed) {
    CURLMcode rc = curl_multi_add_handle(multi_, t->easy->curl);
    if (rc != CURLM_OK) failed = Failure{FailureKind::Network, curl_multi_strerror(rc)};
  }
  if (failed) {
    drain();  // what the removal above asked of curl's timers
    return failed;
  }
  try {
    active_.push_back(t);
  } catch (...) {
    curl_multi_remove_handle(multi_, t->easy->curl);
    t->easy->reusable = false;
    give_back(std::move(t->easy));
    drain();
    return Failure{FailureKind::Network, "out of memory starting a request"};
  }
  t->slot = active_.size() - 1;
  t->attached = true;
  t->dirty_sink = &dirty_;
  in_flight_.fetch_add(1, std::memory_order_relaxed);
  // Started by the drain() that follows every start (set_waiter), on this
  // thread: curl asks for an immediate timeout when a handle is added.
  timeout_now_ = true;
  return std::nullopt;
}

void Engine::detach(Transfer& t, bool clean) {
  // Never called from inside a curl callback: only from strand handlers.
  curl_multi_remove_handle(multi_, t.easy->curl);
  t.attached = false;
  t.paused = false;
  t.dirty_sink = nullptr;
  if (t.slot < active_.size() && active_[t.slot].get() == &t) {
    // The last one fills the gap. `t` itself stays alive: every caller holds
    // a reference of its own.
    if (t.slot + 1 != active_.size()) {
      active_[t.slot] = std::move(active_.back());
      active_[t.slot]->slot = t.slot;
    }
    active_.pop_back();
    in_flight_.fetch_sub(1, std::memory_order_relaxed);
  }
  // Only a round curl saw through to its end leaves the handle as its options
  // say; after anything else (a pause, a cancel, a failure) the next round
  // starts from a reset.
  if (!clean) t.easy->reusable = false;
  // A detached round is over (its result is in the transfer): the handle serves
  // the next round or transfer.
  give_back(std::move(t.easy));
}

void Engine::abort(const std::shared_ptr<Transfer>& t, Failure f) {
  auto keep = t;  // detach() drops the engine's own reference
  if (t->attached) detach(*t);
  if (!t->done) {
    t->done = true;
    t->failure = std::move(f);
    t->piece.reset();
  }
  if (t->waiter && t->waiter->try_complete(*t)) resume(std::move(t->waiter));
  drain();
}

void Engine::set_waiter(const std::shared_ptr<Transfer>& t, std::unique_ptr<Waiter> w) {
  if (t->waiter) {
    w->fail(Failure{FailureKind::InvalidRequest, "another wait on this response is in progress"});
    resume(std::move(w));
    drain();  // a round started just before still needs its first call into curl
    return;
  }
  if (w->try_complete(*t)) {
    resume(std::move(w));
  } else {
    if (stopped_) return;  // dropped unrun, as at shutdown
    t->waiter = std::move(w);
  }
  // A paused stream whose reader has taken the waiting piece resumes in drain().
  if (t->attached && t->paused && !t->piece) t->mark_dirty();
  drain();
}

void Engine::resume(std::unique_ptr<Waiter> w) {
  if (in_event_) {
    try {
      ready_.push_back(std::move(w));
      return;
    } catch (...) {
    }
  }
  w->resume(false);
}

void Engine::resume_ready(bool now) {
  in_event_ = false;
  // Swapped out first: a coroutine resumed here may start a request at once,
  // and what that completes is queued, not added here.
  resuming_.swap(ready_);
  for (std::size_t i = 0; i < resuming_.size(); ++i) {
    try {
      resuming_[i]->resume(now);
    } catch (...) {
      // Whatever escaped the coroutine goes on to the loop; the other waits
      // still get their results.
      for (std::size_t j = i + 1; j < resuming_.size(); ++j) resuming_[j]->resume(false);
      resuming_.clear();
      throw;
    }
  }
  resuming_.clear();
}

void Engine::socket_action(curl_socket_t s, int events) {
  if (stopped_) return;
  int running = 0;
  curl_multi_socket_action(multi_, s, events, &running);
  drain();
}

void Engine::drain() {
  if (draining_ || stopped_) return;
  draining_ = true;
  // Bounds the immediate timeouts answered in one go; curl asks for one only
  // when it has work, but a loop of them must not hold the strand.
  constexpr int kMaxImmediateTimeouts = 16;
  int immediate = 0;
  for (;;) {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      CURLcode code = m->data.result;  // the message dies with the removal below
      // The handle names its transfer (CURLOPT_PRIVATE), and the transfer its
      // place among the active ones.
      char* named = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &named) != CURLE_OK || !named) continue;
      auto* raw = reinterpret_cast<Transfer*>(named);
      if (raw->slot >= active_.size() || active_[raw->slot].get() != raw) continue;
      std::shared_ptr<Transfer> t = active_[raw->slot];
      if (code != CURLE_OK) t->note_proxy_refusal(easy);
      detach(*t, code == CURLE_OK && !t->failure);
      t->finish(code);
      t->dirty_sink = &dirty_;
      t->mark_dirty();
    }
    if (watch_failed_) {
      // We cannot tell which transfers use the socket: fail them all rather
      // than leave any hanging.
      watch_failed_ = false;
      std::vector<std::shared_ptr<Transfer>> all;
      for (auto& t : active_) all.push_back(t);
      for (auto& t : all) {
        detach(*t);
        if (!t->done) {
          t->done = true;
          t->failure = Failure{FailureKind::Network, "cannot watch a socket of the connection"};
        }
        t->dirty_sink = &dirty_;
        t->mark_dirty();
      }
    }
    if (dirty_.empty()) {
      if (!timeout_now_ || immediate == kMaxImmediateTimeouts) break;
      timeout_now_ = false;
      ++immediate;
      int running = 0;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      continue;
    }
    batch_.swap(dirty_);
    for (auto& t : batch_) {
      t->dirty = false;
      if (t->waiter && t->waiter->try_complete(*t)) resume(std::move(t->waiter));
      if (t->attached && t->paused && !t->piece) {
        // The reader took the waiting piece: let curl deliver the one it kept.
        // This may call our write callback at once; that only marks us dirty.
        t->paused = false;
        CURLcode rc = curl_easy_pause(t->easy->curl, CURLPAUSE_CONT);
        if (rc != CURLE_OK) {
          // The kept piece was refused (the body cap): curl reports that here
          // and never as a finished transfer.
          detach(*t);
          t->finish(rc);
          if (t->waiter && t->waiter->try_complete(*t)) resume(std::move(t->waiter));
        }
      }
      if (!t->attached) t->dirty_sink = nullptr;
    }
    batch_.clear();
  }
  draining_ = false;
  if (timeout_now_) {
    // Still asking after the bound: the rest goes through the loop.
    timeout_now_ = false;
    asio::post(strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->socket_action(CURL_SOCKET_TIMEOUT, 0);
    });
  }
}

}  // namespace korvel::platform::http::detail
