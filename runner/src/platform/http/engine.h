// The curl multi handle driven by the Asio loop (internal to the HTTP client).
//
// One Engine per Client and io_context. Everything that touches curl runs on the
// engine's executor, one handler at a time: the io_context's own on a runtime's
// worker, which exactly one thread runs, and a strand of it otherwise (the
// strand's queue and lock cost every request two passes, for nothing where one
// thread runs the context anyway). Requests started from any thread post their
// work there ("the strand" below is that executor), and curl's socket and timer
// callbacks arrive there because they are only ever called from inside our
// own curl_multi_* calls. Those callbacks never call curl: they record what curl
// asked for (a socket to watch, a timer, a header line, a body piece) and the
// engine acts on it once curl has returned.
//
// Sockets: every descriptor curl hands over, the threaded resolver's socketpair
// included, is watched through a dup() of it, so curl closing its own descriptor
// can never leave the reactor watching a recycled number (the OS calls of this
// are behind socket_os.h). Readiness is checked level-triggered (each wait
// re-arms the descriptor), because curl does not promise to read a socket dry.
// Connection sockets are opened and closed through our own callbacks, so their
// watch outlives curl's "remove" between two requests on a pooled connection
// and ends exactly when curl closes the socket: a reused connection costs no
// new descriptor and no reactor registration.
//
// Timers: curl's "call me at once" is answered on the strand right after the
// curl call that asked for it, never through a posted handler (a handler queued
// on the strand while it runs costs another worker's wake-up). A later timeout
// leaves the wait in flight alone when that fires first; it re-arms then.
//
// Where each part lives: engine.cpp the multi handle and its transfers'
// rounds, engine_sockets.cpp the socket watches, engine_timer.cpp curl's
// timer, engine_handles.cpp the spare easy handles, transfer.cpp a round's
// options and callbacks; the waits the client makes are engine_waits.h.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/http/failure.h"
#include "platform/http/head_parser.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "util/result.h"

namespace korvel::platform::http::detail {

namespace asio = boost::asio;

// Everything one round (one request/response on the wire) needs.
struct RoundSpec {
  std::string method;
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;
  std::string user_agent;
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::seconds idle_timeout{0};
  std::chrono::seconds max_connection_age{60};
  std::size_t max_body_bytes = 0;
  // The caller follows redirects: a redirect's body is drained and dropped.
  bool may_follow = false;
  // A new connection, never a pooled one (Request::fresh_connection).
  bool fresh_connection = false;
  // 0 = curl's default (Request::receive_buffer_bytes).
  std::size_t receive_buffer_bytes = 0;
};

struct RoundResult {
  ResponseHead head;
  std::string body;  // only when the round was awaited to its end
};

class Transfer;

// An easy handle, and what the last round configured on it set. curl keeps an
// option for every later transfer on the handle until it is set again, so a
// round that sets the same options as the one before it sets only those whose
// values differ (the URL, the transfer's own pointers, a body); any other
// round resets the handle and sets its options from nothing.
struct EasyHandle {
  enum class Kind : std::uint8_t { Long, Offset, Pointer, Text };
  struct Option {
    CURLoption option;
    Kind kind;
    // Long, Offset: the number; Pointer: the address; Text: its index in `texts`.
    curl_off_t value;
  };

  EasyHandle() = default;
  ~EasyHandle();
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;

  CURL* curl = nullptr;
  // Set when the options below are what the handle holds and the round that
  // used them ended cleanly; otherwise the next round starts from a reset.
  bool reusable = false;
  bool configured = false;      // options were set since curl_easy_init
  std::vector<Option> options;  // in the order they were set
  std::vector<std::string> texts;
  curl_slist* header_list = nullptr;  // what CURLOPT_HTTPHEADER points at
  // Room the header lines are composed in, kept from round to round. Not a
  // thread's own: the Windows toolchain frees a thread's objects before their
  // destructors run when it ends.
  std::string header_line;
  // The round's URL parsed as curl parses it (CURLOPT_CURLU), and its text.
  CURLU* url = nullptr;
  std::string url_text;

  // `text` parsed into `url`; null when curl refuses it (curl then parses
  // the text itself, and says why).
  CURLU* parsed_url(const std::string& text);
};

// The engine's socket callbacks, set on every handle.
struct SocketHooks {
  curl_opensocket_callback open;
  curl_closesocket_callback close;
  void* data;
};

// A wait of a coroutine on a transfer's state, completed from the strand.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Takes the wait's result when the transfer allows; true then. The waiting
  // coroutine gets it from resume().
  virtual bool try_complete(Transfer& t) = 0;
  virtual void fail(Failure f) = 0;
  // Hands the result taken to the waiting coroutine, once: queued on its
  // executor, or with `now` run there at once when that executor allows it
  // (it is free and this thread runs it).
  virtual void resume(bool now) = 0;
};

// One exchange, over its redirect rounds. It holds an easy handle while a round
// is attached to the multi handle; a detached round hands it back to the
// engine. All members are touched only on the engine's strand.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  explicit Transfer(bool streaming) : streaming(streaming) {}
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Prepares the easy handle (a new one when `easy` is null) for a new round.
  std::optional<Failure> configure(RoundSpec&& descr, const SocketHooks& sockets);
  // Reads what the round's handle tells of a proxy's refusal, before the
  // handle goes back to the engine.
  void note_proxy_refusal(CURL* handle);
  // Records curl's verdict on the round.
  void finish(CURLcode code);
  void mark_dirty();

  std::unique_ptr<EasyHandle> easy;
  bool streaming;
  bool attached = false;
  std::size_t slot = 0;  // in the engine's active transfers, while attached
  std::vector<std::shared_ptr<Transfer>>* dirty_sink = nullptr;  // set while attached
  bool dirty = false;
  std::unique_ptr<Waiter> waiter;

  // Round state.
  RoundSpec descr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  HeadParser parser;
  ResponseHead head;
  bool head_ready = false;
  // The sign-in schemes (CURLAUTH_*) a proxy asked for as it refused the
  // round's tunnel with 407 (kSignInUnknown when curl can do none of them);
  // 0 otherwise.
  static constexpr long kSignInUnknown = -1;
  long proxy_sign_in = 0;
  // The round's status once its head is in, kept after the head itself has
  // gone to the caller: a failure of the body carries it.
  std::uint16_t head_status = 0;
  bool discarding = false;    // a redirect's body: counted, not kept
  bool redirect_cut = false;  // ... and cut short when it ran too long
  std::size_t discarded = 0;
  std::size_t received = 0;
  std::string body;                  // whole-body mode
  std::optional<std::string> piece;  // streaming mode: the one piece waiting for the reader
  bool paused = false;
  bool done = false;
  std::optional<Failure> failure;

 private:
  // What every round sets alike: set again only after a reset.
  static CURLcode set_constant_options(CURL* curl, const SocketHooks& sockets);
  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_write(char* data, size_t size, size_t count, void* user);
  void head_complete();
};

struct SocketWatch;
class EngineRegistry;

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static Result<std::shared_ptr<Engine>> create(const asio::any_io_executor& ex);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Where the engine's work runs (see the top of this file).
  const asio::any_io_executor& strand() const { return strand_; }
  // Transfers under way, on this engine and on the siblings local() made.
  std::size_t in_flight() const;
  // Easy handles kept for the next rounds, here and on the siblings.
  std::size_t spare_handles() const;

  // The engine to use from `caller`: a sibling of this one on the caller's own
  // io_context (made on first use, kept as long as this engine) when that is
  // not this engine's. A runtime runs one io_context per worker thread; a
  // request whose sockets live on the caller's context completes its waits on
  // the caller's thread instead of crossing to another worker and back.
  std::shared_ptr<Engine> local(const asio::any_io_executor& caller);

  // Strand only. Configures and adds the transfer's next round.
  std::optional<Failure> start_round(const std::shared_ptr<Transfer>& t, RoundSpec&& descr);
  // Strand only. Stops the transfer where it stands and fails its wait, if any.
  void abort(const std::shared_ptr<Transfer>& t, Failure f);
  // Strand only. Installs a wait and completes it when the transfer allows.
  void set_waiter(const std::shared_ptr<Transfer>& t, std::unique_ptr<Waiter> w);
  // Called by the io_context's shutdown: drops every pending wait unrun.
  void shutdown();

 private:
  explicit Engine(const asio::any_io_executor& ex);

  using TimePoint = std::chrono::steady_clock::time_point;

  static int on_socket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* userp);
  static curl_socket_t on_open_socket(void* userp, curlsocktype purpose, curl_sockaddr* address);
  static int on_close_socket(void* userp, curl_socket_t s);
  void update_watch(curl_socket_t s, int what);
  void drop_watch(curl_socket_t s);
  // Ends every watch (at shutdown and destruction).
  void close_watches();
  void arm(const std::shared_ptr<SocketWatch>& w);
  void on_ready(const std::shared_ptr<SocketWatch>& w, int direction);
  void set_timer(long timeout_ms);
  void arm_timer(TimePoint when);
  void on_timer_fired();
  void socket_action(curl_socket_t s, int events);
  // `clean`: the round ended as curl reported it done, without a failure.
  void detach(Transfer& t, bool clean = false);
  // Easy handles outlive their transfers: the next transfer takes one (reset)
  // rather than building a new one.
  // A spare handle for a round to `url`: the one that last served that very
  // URL when there is one, else the most recently used.
  std::unique_ptr<EasyHandle> take_handle(std::string_view url);
  void give_back(std::unique_ptr<EasyHandle> easy);
  void trim_spares();
  // Acts on everything the callbacks recorded: finished rounds, waits to
  // complete, paused transfers to resume.
  void drain();
  // Hands a completed wait on: kept for resume_ready() while an event is
  // handled, otherwise queued on the waiter's executor.
  void resume(std::unique_ptr<Waiter> w);
  // At the end of a socket or timer event's handling, once the engine is done
  // with curl and its own state: resumes the coroutines whose waits the event
  // completed at once, on this thread, instead of queueing them behind another
  // turn of the reactor (a system call per request). A coroutine resumed here
  // may start its next request on this strand at once; what that completes is
  // queued as usual, so nothing nests deeper. Without `now` (the event's
  // handling failed) they are queued too.
  void resume_ready(bool now);

  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  std::uint64_t timer_generation_ = 0;
  std::optional<TimePoint> deadline_;      // curl's pending timeout
  std::optional<TimePoint> timer_expiry_;  // of the timer's wait in flight
  bool timeout_now_ = false;               // curl asked to be called at once
  CURLM* multi_ = nullptr;
  EngineRegistry* registry_ = nullptr;
  bool stopped_ = false;
  bool draining_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> watches_;
  // Opened by on_open_socket and not closed yet: curl's connection sockets.
  std::unordered_set<curl_socket_t> connections_;
  // Attached transfers, each at its Transfer::slot, in no order.
  std::vector<std::shared_ptr<Transfer>> active_;
  std::vector<std::shared_ptr<Transfer>> dirty_;
  std::vector<std::shared_ptr<Transfer>>
      batch_;              // drain()'s, swapped with dirty_ (keeps both buffers)
  bool in_event_ = false;  // a socket or timer event is being handled
  std::vector<std::unique_ptr<Waiter>> ready_;              // completed while in_event_
  std::vector<std::unique_ptr<Waiter>> resuming_;           // resume_ready()'s, swapped with ready_
  std::vector<std::unique_ptr<EasyHandle>> spare_handles_;  // the most recently used last
  // The fewest spares there were since the window started.
  std::size_t spares_low_ = 0;
  TimePoint spares_window_start_{};
  bool watch_failed_ = false;  // a socket curl handed over could not be watched
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> spare_count_{0};  // spare_handles_.size(), for other threads
  asio::execution_context* context_ = nullptr;
  mutable std::mutex siblings_m_;
  std::unordered_map<asio::execution_context*, std::shared_ptr<Engine>> siblings_;  // guarded
};

// For tests: how long a spare easy handle may go untaken before it is freed.
void set_spare_handle_window(std::chrono::milliseconds window);

}  // namespace korvel::platform::http::detail
