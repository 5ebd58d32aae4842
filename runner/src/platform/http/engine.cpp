#include "platform/http/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <system_error>

#include "platform/http/curl_loader.h"
#include "platform/http/socket_os.h"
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
// Socket watches.

struct SocketWatch {
  SocketWatch(curl_socket_t fd, WatchedSocket desc, FileIdentity file)
      : fd(fd), desc(std::move(desc)), file(file) {}

  curl_socket_t fd;    // curl's descriptor, passed back to curl
  WatchedSocket desc;  // our own dup() of it
  FileIdentity file;   // of `fd` when the watch began
  int want = 0;        // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool registered_for_writing = false;  // the reactor watches `desc` for writing too
};

namespace {

// How long a spare easy handle may go untaken before it is freed (30 s).
std::atomic<std::chrono::milliseconds::rep> g_spare_window_ms{30000};

bool same_file(const SocketWatch& w, curl_socket_t fd) { return file_identity(fd) == w.file; }

void ensure_curl_initialised() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

}  // namespace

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
  for (auto& [fd, w] : watches_) {
    boost::system::error_code ignored;
    w->desc.close(ignored);
  }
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
  for (auto& [fd, w] : watches_) {
    boost::system::error_code ignored;
    w->desc.close(ignored);
  }
  watches_.clear();
  deadline_.reset();
  timer_expiry_.reset();
  timeout_now_ = false;
  timer_.cancel();
}

std::optional<Failure> Engine::start_round(const std::shared_ptr<Transfer>& t, RoundSpec&& descr) {
  if (stopped_) return Failure{FailureKind::Cancelled, "the HTTP client is shutting down"};
  if (t->attached) detach(*t);
  if (!t->easy) t->easy = take_handle();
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

std::unique_ptr<EasyHandle> Engine::take_handle() {
  if (spare_handles_.empty()) {
    spares_low_ = 0;
    return nullptr;  // Transfer::configure makes one
  }
  std::unique_ptr<EasyHandle> easy = std::move(spare_handles_.back());
  spare_handles_.pop_back();
  spares_low_ = std::min(spares_low_, spare_handles_.size());
  spare_count_.store(spare_handles_.size(), std::memory_order_relaxed);
  return easy;
}

void Engine::give_back(std::unique_ptr<EasyHandle> easy) {
  // As many as were in use at once, up to a bound.
  constexpr std::size_t kMaxSpareHandles = 32;
  if (!easy) return;
  if (spare_handles_.size() < kMaxSpareHandles) {
    try {
      spare_handles_.push_back(std::move(easy));
    } catch (...) {
    }
  }
  easy.reset();
  trim_spares();
  spare_count_.store(spare_handles_.size(), std::memory_order_relaxed);
}

void Engine::trim_spares() {
  // A burst (every runner opening its session at once) leaves as many spare
  // handles as it had transfers at once, 5 KiB each, while a daemon that then
  // only holds its polls needs a few. The spares no round took during a whole
  // window were not needed in it: they go, the least recently used first.
  const TimePoint now = std::chrono::steady_clock::now();
  if (now - spares_window_start_ < std::chrono::milliseconds(g_spare_window_ms.load())) return;
  const std::size_t unused = std::min(spares_low_, spare_handles_.size());
  spare_handles_.erase(spare_handles_.begin(),
                       spare_handles_.begin() + static_cast<std::ptrdiff_t>(unused));
  spares_window_start_ = now;
  spares_low_ = spare_handles_.size();
}

std::size_t Engine::spare_handles() const {
  std::size_t n = spare_count_.load(std::memory_order_relaxed);
  std::lock_guard lock(siblings_m_);
  for (auto& [ctx, e] : siblings_) n += e->spare_handles();
  return n;
}

void set_spare_handle_window(std::chrono::milliseconds window) {
  g_spare_window_ms.store(window.count());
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

// curl copies these two callbacks into every connection it opens, so they run
// for a pooled connection too, whichever handle is using it then (or none, in
// curl_multi_cleanup). Both are called from inside our curl calls only.
curl_socket_t Engine::on_open_socket(void* userp, curlsocktype, curl_sockaddr* address) {
  auto* self = static_cast<Engine*>(userp);
  SocketHandle fd = open_socket(address->family, address->socktype, address->protocol);
  if (fd == kNoSocket) return CURL_SOCKET_BAD;
  try {
    self->connections_.insert(fd);
  } catch (...) {
    close_descriptor(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int Engine::on_close_socket(void* userp, curl_socket_t s) {
  auto* self = static_cast<Engine*>(userp);
  self->connections_.erase(s);
  self->drop_watch(s);
  return close_descriptor(s);
}

int Engine::on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* self = static_cast<Engine*>(userp);
  try {
    self->update_watch(s, what);
  } catch (...) {
    // Cannot watch it: the transfers on it would hang, so they fail (in drain()).
    self->watch_failed_ = true;
  }
  return 0;
}

void Engine::drop_watch(curl_socket_t s) {
  auto it = watches_.find(s);
  if (it == watches_.end()) return;
  boost::system::error_code ignored;
  it->second->desc.close(ignored);
  watches_.erase(it);
}

void Engine::update_watch(curl_socket_t s, int what) {
  const bool connection = connections_.count(s) != 0;
  auto it = watches_.find(s);
  if (what == CURL_POLL_REMOVE) {
    if (it == watches_.end()) return;
    if (connection) {
      // A connection going back to the pool: its watch waits, idle, for the
      // next request on it or for on_close_socket.
      it->second->want = 0;
      return;
    }
    drop_watch(s);
    return;
  }
  // curl may close a descriptor (the resolver's socketpair) before it says so,
  // and the number come back as a new socket: then the old watch is stale. A
  // connection's close is reported to us, so its watch is never stale.
  if (it != watches_.end() && !connection && !same_file(*it->second, s)) {
    boost::system::error_code ignored;
    it->second->desc.close(ignored);
    watches_.erase(it);
    it = watches_.end();
  }
  if (it == watches_.end()) {
    std::optional<FileIdentity> file = file_identity(s);
    if (!file) throw std::system_error(errno, std::generic_category(), "fstat");
    SocketHandle own = duplicate_descriptor(s);
    WatchedSocket desc(strand_);
    boost::system::error_code ec;
    adopt_socket(desc, own, ec);
    if (ec) {
      close_descriptor(own);
      throw boost::system::system_error(ec);
    }
    auto w = std::make_shared<SocketWatch>(s, std::move(desc), *file);
    it = watches_.emplace(s, std::move(w)).first;
  }
  it->second->want = what;
  arm(it->second);
}

void Engine::arm(const std::shared_ptr<SocketWatch>& w) {
  if (w->registered_for_writing && !(w->want & CURL_POLL_OUT) && !w->reading && !w->writing) {
    // The reactor keeps watching a descriptor for writing once it has waited
    // for that, and re-arms every later wait with it: a connection past its
    // connect, writable nearly always, then woke the loop once for nothing on
    // every read wait (each round of every request). Registered afresh, it is
    // watched for reading alone until curl wants to write again.
    boost::system::error_code ec;
    const SocketHandle own = w->desc.release();
    adopt_socket(w->desc, own, ec);
    if (ec) {
      close_descriptor(own);
      throw boost::system::system_error(ec);
    }
    w->registered_for_writing = false;
  }
  std::weak_ptr<Engine> weak = weak_from_this();
  auto wait = [&](bool& pending, int flag, WatchedSocket::wait_type type, int direction) {
    if (!(w->want & flag) || pending) return;
    pending = true;
    auto handler = [weak, w, direction, &pending](const boost::system::error_code& ec) {
      pending = false;
      if (ec) return;
      if (auto self = weak.lock()) self->on_ready(w, direction);
    };
    // Level-triggered although the reactor is edge-triggered: Asio re-arms the
    // descriptor (EPOLL_CTL_MOD) at the start of every wait, which reports a
    // readiness that is already there.
    w->desc.async_wait(type, handler);
  };
  wait(w->reading, CURL_POLL_IN, WatchedSocket::wait_read, CURL_CSELECT_IN);
  if (w->want & CURL_POLL_OUT) w->registered_for_writing = true;
  wait(w->writing, CURL_POLL_OUT, WatchedSocket::wait_write, CURL_CSELECT_OUT);
}

void Engine::on_ready(const std::shared_ptr<SocketWatch>& w, int direction) {
  auto it = watches_.find(w->fd);
  if (it == watches_.end() || it->second != w) return;  // removed or replaced meanwhile
  int flag = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  if (!(w->want & flag)) return;
  in_event_ = true;
  try {
    socket_action(w->fd, direction);
    it = watches_.find(w->fd);
    if (it != watches_.end() && it->second == w) {
      try {
        arm(w);
      } catch (...) {
        watch_failed_ = true;
        drain();
      }
    }
  } catch (...) {
    resume_ready(false);
    throw;
  }
  resume_ready(true);
}

int Engine::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<Engine*>(userp);
  try {
    self->set_timer(timeout_ms);
  } catch (...) {
    return -1;
  }
  return 0;
}

// Each call replaces the timeout curl asked for before.
void Engine::set_timer(long timeout_ms) {
  timeout_now_ = false;
  deadline_.reset();
  if (timeout_ms < 0) return;  // no timeout pending: a wait in flight finds nothing to do
  if (timeout_ms == 0) {
    // curl must not be re-entered from its own callback: drain() calls it once
    // the curl call we are inside has returned.
    timeout_now_ = true;
    return;
  }
  const TimePoint when = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  deadline_ = when;
  // Cancelling a wait queues its handler on the strand: leave one that fires
  // no later than this; it re-arms for the rest.
  if (timer_expiry_ && *timer_expiry_ <= when) return;
  arm_timer(when);
}

void Engine::arm_timer(TimePoint when) {
  timer_expiry_ = when;
  const std::uint64_t generation = ++timer_generation_;
  std::weak_ptr<Engine> weak = weak_from_this();
  timer_.expires_at(when);  // a wait still in flight ends aborted (or stale, below)
  timer_.async_wait([weak, generation](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->timer_generation_ != generation) return;
    self->on_timer_fired();
  });
}

void Engine::on_timer_fired() {
  timer_expiry_.reset();
  if (stopped_ || !deadline_) return;
  if (*deadline_ > std::chrono::steady_clock::now()) {
    arm_timer(*deadline_);
    return;
  }
  deadline_.reset();
  in_event_ = true;
  try {
    socket_action(CURL_SOCKET_TIMEOUT, 0);
  } catch (...) {
    resume_ready(false);
    throw;
  }
  resume_ready(true);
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

// ---------------------------------------------------------------------------
// Waits.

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
