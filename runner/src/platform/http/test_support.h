// Test-only helpers of the HTTP client's tests and benchmark: an event loop run
// by several threads, an HTTP server on 127.0.0.1, and a raw TCP server for
// misbehaving peers (stall, reset, close).
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http_namespace.h"

namespace korvel::platform::http::testing {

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

// cpp-httplib on 127.0.0.1 with a port of its own, served until destroyed.
class HttpServer {
 public:
  explicit HttpServer(int threads = 16) {
    server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server_.set_socket_options([this](socket_t fd) {
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // Accepted sockets inherit it: the library writes head and body
      // separately, which Nagle plus delayed ACKs would hold up by 40 ms.
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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
    if (listen_fd_ >= 0) ::listen(listen_fd_, 1024);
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
  int listen_fd_ = -1;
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
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0) {
      throw std::runtime_error("cannot bind the raw test server");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe(stop_pipe_) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    char c = 0;
    (void)!::write(stop_pipe_[1], &c, 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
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
  // Waits for `fd` (and the stop pipe); false when stopping or on time-out.
  bool wait_readable(int fd, int timeout_ms) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(p, 2, timeout_ms) <= 0) return false;
    return !(p[1].revents & POLLIN);
  }

  void serve() {
    std::vector<int> held;
    while (wait_readable(listener_, -1)) {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Read up to the end of the request head.
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos && wait_readable(c, 5000)) {
        ssize_t n = ::read(c, buf, sizeof buf);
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
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          ::close(c);
          break;
        }
        case Behaviour::Close:
          ::close(c);
          break;
      }
    }
    for (int c : held) ::close(c);
  }

  Behaviour behaviour_;
  int listener_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<int> requests_{0};
  std::mutex m_;
  std::string last_request_;
  std::thread thread_;
};

// A port on 127.0.0.1 that refuses connections (nothing listens on it).
inline int refused_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

}  // namespace korvel::platform::http::testing
