// Test-only helpers of the HTTP client's tests and benchmark: an event loop run
// by several threads, an HTTP server on 127.0.0.1, a gate that holds its
// handlers, and a raw TCP server for misbehaving peers (stall, reset, close).
#pragma once

#ifdef _WIN32
#include <winsock2.h>  // with windows.h
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <httplib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http_namespace.h"

namespace korvel::platform::http::testing {

// The socket calls of the test servers, on either system (socket_t is
// cpp-httplib's: a descriptor, or a SOCKET handle on Windows).
#ifdef _WIN32
using PollEntry = WSAPOLLFD;
inline constexpr socket_t kNoSocket = INVALID_SOCKET;
inline socket_t open_socket(int type) {
  return ::WSASocketW(AF_INET, type, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}
inline socket_t accept_socket(socket_t listener) { return ::accept(listener, nullptr, nullptr); }
inline void close_socket(socket_t s) { ::closesocket(s); }
inline int poll_sockets(PollEntry* entries, std::size_t n, int timeout_ms) {
  return ::WSAPoll(entries, static_cast<ULONG>(n), timeout_ms);
}
inline long socket_read(socket_t s, char* buf, std::size_t n) {
  return ::recv(s, buf, static_cast<int>(n), 0);
}
inline long socket_send(socket_t s, const char* data, std::size_t n) {
  return ::send(s, data, static_cast<int>(n), 0);
}
#else
using PollEntry = pollfd;
inline constexpr socket_t kNoSocket = -1;
inline socket_t open_socket(int type) { return ::socket(AF_INET, type | SOCK_CLOEXEC, 0); }
inline socket_t accept_socket(socket_t listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}
inline void close_socket(socket_t s) { ::close(s); }
inline int poll_sockets(PollEntry* entries, std::size_t n, int timeout_ms) {
  return ::poll(entries, n, timeout_ms);
}
inline long socket_read(socket_t s, char* buf, std::size_t n) { return ::recv(s, buf, n, 0); }
inline long socket_send(socket_t s, const char* data, std::size_t n) {
  return ::send(s, data, n, MSG_NOSIGNAL);
}
#endif

template <typename T>
int set_option(socket_t s, int level, int name, const T& value) {
  return ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// A socket bound to 127.0.0.1 on a port of its own; `port` is set to it. With
// `reuse_address` on Linux, a listener's port can be bound again at once (on
// Windows the option lets another socket take a bound port: not set there).
inline socket_t bound_loopback_socket(int type, int& port, bool reuse_address = false) {
  socket_t s = open_socket(type);
  if (s == kNoSocket) return s;
#ifndef _WIN32
  if (reuse_address) set_option(s, SOL_SOCKET, SO_REUSEADDR, 1);
#else
  (void)reuse_address;
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close_socket(s);
    return kNoSocket;
  }
  port = ntohs(addr.sin_port);
  return s;
}

// Wakes a server thread waiting in poll_sockets(): a datagram socket on the
// loopback that sends itself a byte, readable from then on.
class StopSignal {
 public:
  StopSignal() {
    socket_ = bound_loopback_socket(SOCK_DGRAM, port_);
    if (socket_ == kNoSocket) throw std::runtime_error("cannot make the test server's stop signal");
  }
  ~StopSignal() { close_socket(socket_); }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  PollEntry entry() const {
    PollEntry e{};
    e.fd = socket_;
    e.events = POLLIN;
    return e;
  }
  void notify() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    const char c = 0;
    ::sendto(socket_, &c, 1, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }

 private:
  socket_t socket_ = kNoSocket;
  int port_ = 0;
};

// An io_context with worker threads; run() executes a coroutine on a strand of
// it and blocks until it is done.
class Loop {
 public:
  explicit Loop(int threads = 4) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() { stop(); }

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::io_context& context() { return io_; }

  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    auto f = boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(body),
                                   boost::asio::use_future);
    return f.get();
  }

  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Opens once and lets every thread waiting on it through, however many: a test
// server's handlers held until the test lets them go. On Windows a
// manual-reset event, which each waiter leaves without taking anything again:
// a mutex and condition variable there (the threads library of mingw) lost a
// wake-up under wine when 200 woken waiters all took the mutex at once.
class Gate {
 public:
#ifdef _WIN32
  Gate() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (event_ == nullptr) throw std::runtime_error("cannot make the test's gate");
  }
  ~Gate() { ::CloseHandle(event_); }
  void open() { ::SetEvent(event_); }
  void wait() { ::WaitForSingleObject(event_, INFINITE); }
#else
  Gate() = default;
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return open_; });
  }
#endif
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

 private:
#ifdef _WIN32
  HANDLE event_;
#else
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
#endif
};

// cpp-httplib on 127.0.0.1 with a port of its own, served until destroyed.
class HttpServer {
 public:
  explicit HttpServer(int threads = 16) {
    server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server_.set_socket_options([this](socket_t fd) {
      int one = 1;
      set_option(fd, SOL_SOCKET, SO_REUSEADDR, one);
      // Accepted sockets inherit it: the library writes head and body
      // separately, which Nagle plus delayed ACKs would hold up by 40 ms.
      set_option(fd, IPPROTO_TCP, TCP_NODELAY, one);
      listen_fd_ = fd;
    });
    // Short, so that stopping does not wait long for a client's idle connection.
    server_.set_keep_alive_timeout(1);
  }
  ~HttpServer() { stop(); }

  httplib::Server& operator*() { return server_; }
  httplib::Server* operator->() { return &server_; }

  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the test HTTP server");
    // The library listens with a backlog of 5; many clients connecting at once
    // would have their connections dropped and retried for seconds.
    if (listen_fd_ != kNoSocket) ::listen(listen_fd_, 1024);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  socket_t listen_fd_ = kNoSocket;
};

// A TCP listener on 127.0.0.1 that reads each request and then misbehaves.
class RawServer {
 public:
  enum class Behaviour {
    Stall,  // never answers (until the server is destroyed)
    Reset,  // answers the request with a TCP reset
    Close,  // closes the connection without answering
  };

  explicit RawServer(Behaviour b) : behaviour_(b) {
    listener_ = bound_loopback_socket(SOCK_STREAM, port_, true);
    if (listener_ == kNoSocket || ::listen(listener_, 64) != 0) {
      throw std::runtime_error("cannot bind the raw test server");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stop_.notify();
    thread_.join();
    close_socket(listener_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int requests() const { return requests_.load(); }
  // The head of the last request read, as it came over the wire.
  std::string last_request() {
    std::lock_guard lock(m_);
    return last_request_;
  }

 private:
  // Waits for `fd` (and the stop signal); false when stopping or on time-out.
  bool wait_readable(socket_t fd, int timeout_ms) {
    PollEntry p[2] = {{}, stop_.entry()};
    p[0].fd = fd;
    p[0].events = POLLIN;
    if (poll_sockets(p, 2, timeout_ms) <= 0) return false;
    return !(p[1].revents & POLLIN);
  }

  void serve() {
    std::vector<socket_t> held;
    while (wait_readable(listener_, -1)) {
      socket_t c = accept_socket(listener_);
      if (c == kNoSocket) continue;
      // Read up to the end of the request head.
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos && wait_readable(c, 5000)) {
        long n = socket_read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(m_);
        last_request_ = got;
      }
      ++requests_;
      switch (behaviour_) {
        case Behaviour::Stall:
          held.push_back(c);
          break;
        case Behaviour::Reset: {
          linger l{1, 0};
          set_option(c, SOL_SOCKET, SO_LINGER, l);
          close_socket(c);
          break;
        }
        case Behaviour::Close:
          close_socket(c);
          break;
      }
    }
    for (socket_t c : held) close_socket(c);
  }

  Behaviour behaviour_;
  socket_t listener_ = kNoSocket;
  int port_ = 0;
  StopSignal stop_;
  std::atomic<int> requests_{0};
  std::mutex m_;
  std::string last_request_;
  std::thread thread_;
};

// A port on 127.0.0.1 that refuses connections (nothing listens on it).
inline int refused_port() {
  int port = 0;
  socket_t s = bound_loopback_socket(SOCK_STREAM, port);
  if (s != kNoSocket) close_socket(s);
  return port;
}

}  // namespace korvel::platform::http::testing
