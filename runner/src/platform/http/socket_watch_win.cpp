#include "platform/http/socket_watch_win.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace korvel::platform::http::detail {

namespace asio = boost::asio;

namespace {

// select()'s socket set, sized to what it holds: Winsock's fd_set is a count
// followed by that many sockets, and select() reads and writes as many as the
// count says (FD_SETSIZE only sizes the header's own fixed array).
class SocketSet {
 public:
  static_assert(offsetof(fd_set, fd_array) == sizeof(SOCKET));
  void clear() { slots_.assign(1, 0); }
  void add(SOCKET s) {
    slots_.push_back(s);
    slots_[0] = static_cast<SOCKET>(slots_.size() - 1);
  }
  bool empty() const { return slots_.size() <= 1; }
  fd_set* get() { return reinterpret_cast<fd_set*>(slots_.data()); }
  // After select(): the sockets it left in the set, sorted.
  std::vector<SOCKET> ready() const {
    const auto count = static_cast<u_int>(slots_[0] & 0xffffffffu);
    std::vector<SOCKET> out(slots_.begin() + 1, slots_.begin() + 1 + count);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::vector<SOCKET> slots_{0};
};

bool contains(const std::vector<SOCKET>& sorted, SOCKET s) {
  return std::binary_search(sorted.begin(), sorted.end(), s);
}

bool is_socket(SOCKET s) {
  int type = 0;
  int len = sizeof type;
  return ::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
}

struct Wait {
  std::uint64_t owner;
  SOCKET socket;
  PolledSocket::wait_type type;
  asio::any_io_executor ex;  // tracks work: the context is busy while it waits
  PolledSocket::Handler handler;
};

// The process's one polling thread, started on first use and never stopped
// (the process ends it). Every member is guarded by m_ but the wake socket,
// which only the thread reads.
class Poller {
 public:
  static Poller& instance() {
    static Poller* p = new Poller();
    return *p;
  }

  std::uint64_t next_id() { return ++ids_; }

  void add(Wait w) {
    std::lock_guard lock(m_);
    waits_.push_back(std::move(w));
    wake_locked();
  }

  // Ends `owner`'s waits with operation_aborted (their handlers are queued,
  // never run here).
  void cancel(std::uint64_t owner) {
    std::lock_guard lock(m_);
    bool any = false;
    for (std::size_t i = 0; i < waits_.size();) {
      if (waits_[i].owner == owner) {
        complete_locked(i, asio::error::operation_aborted);
        any = true;
      } else {
        ++i;
      }
    }
    if (any) wake_locked();
  }

  // Closes `s` once no select() of the thread holds it: a socket closed under
  // a select() in flight is undefined on Windows.
  void close_later(SOCKET s) {
    std::lock_guard lock(m_);
    to_close_.push_back(s);
    wake_locked();
  }

 private:
  Poller() {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw_last("WSAStartup");
    // Woken through a datagram it sends itself on the loopback.
    wake_ = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (wake_ == INVALID_SOCKET) throw_last("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    u_long nonblocking = 1;
    if (::bind(wake_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(wake_, reinterpret_cast<sockaddr*>(&wake_addr_), &len) != 0 ||
        ::ioctlsocket(wake_, FIONBIO, &nonblocking) != 0) {
      const int error = ::WSAGetLastError();
      ::closesocket(wake_);
      throw std::system_error(error, std::system_category(),
                              "the HTTP socket poller's wake-up socket");
    }
    thread_ = std::thread([this] { run(); });
    thread_.detach();
  }

  [[noreturn]] static void throw_last(const char* what) {
    throw std::system_error(::WSAGetLastError(), std::system_category(), what);
  }

  void wake_locked() {
    if (wake_pending_) return;
    const char byte = 0;
    if (::sendto(wake_, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&wake_addr_),
                 sizeof wake_addr_) == 1) {
      wake_pending_ = true;
    }
  }

  // Queues waits_[i]'s handler with `ec` and drops the wait.
  void complete_locked(std::size_t i, boost::system::error_code ec) {
    Wait w = std::move(waits_[i]);
    waits_[i] = std::move(waits_.back());
    waits_.pop_back();
    asio::post(w.ex, [h = std::move(w.handler), ec] { h(ec); });
  }

  void run() {
    SocketSet reads, writes, errors;
    for (;;) {
      {
        std::lock_guard lock(m_);
        for (SOCKET s : to_close_) ::closesocket(s);
        to_close_.clear();
        reads.clear();
        writes.clear();
        errors.clear();
        reads.add(wake_);
        for (const Wait& w : waits_) {
          if (w.type == PolledSocket::wait_read) {
            reads.add(w.socket);
          } else {
            writes.add(w.socket);
            errors.add(w.socket);  // a refused connect shows here only
          }
        }
      }
      const int n = ::select(0, reads.get(), writes.empty() ? nullptr : writes.get(),
                             errors.empty() ? nullptr : errors.get(), nullptr);
      const int error = n == SOCKET_ERROR ? ::WSAGetLastError() : 0;
      std::lock_guard lock(m_);
      if (n == SOCKET_ERROR) {
        // A socket of a wait is no socket any more: those waits end with the
        // error. Any other failure ends every wait rather than spin on it.
        const boost::system::error_code ec(error, boost::system::system_category());
        bool found = false;
        for (std::size_t i = 0; i < waits_.size();) {
          if (error != WSAENOTSOCK || !is_socket(waits_[i].socket)) {
            complete_locked(i, ec);
            found = true;
          } else {
            ++i;
          }
        }
        if (!found && error != WSAENOTSOCK) std::this_thread::yield();
        continue;
      }
      const std::vector<SOCKET> readable = reads.ready();
      const std::vector<SOCKET> writable = writes.ready();
      const std::vector<SOCKET> failed = errors.ready();
      if (contains(readable, wake_)) {
        char buffer[64];
        while (::recv(wake_, buffer, sizeof buffer, 0) > 0) {
        }
        wake_pending_ = false;
      }
      // A wait added or ended since the sets were made is judged by what
      // select() saw of its socket, if it saw it: a ready report that is stale
      // costs curl one look at a socket with nothing to do.
      for (std::size_t i = 0; i < waits_.size();) {
        const Wait& w = waits_[i];
        const bool ready = w.type == PolledSocket::wait_read
                               ? contains(readable, w.socket)
                               : contains(writable, w.socket) || contains(failed, w.socket);
        if (ready) {
          complete_locked(i, {});
        } else {
          ++i;
        }
      }
    }
  }

  std::atomic<std::uint64_t> ids_{0};
  std::mutex m_;
  std::vector<Wait> waits_;
  std::vector<SOCKET> to_close_;
  SOCKET wake_ = INVALID_SOCKET;
  sockaddr_in wake_addr_{};
  bool wake_pending_ = false;
  std::thread thread_;
};

}  // namespace

PolledSocket::PolledSocket(asio::any_io_executor ex)
    : ex_(std::move(ex)), socket_(INVALID_SOCKET) {}

PolledSocket::PolledSocket(PolledSocket&& other) noexcept
    : ex_(other.ex_),
      socket_(std::exchange(other.socket_, INVALID_SOCKET)),
      id_(std::exchange(other.id_, 0)) {}

PolledSocket& PolledSocket::operator=(PolledSocket&& other) noexcept {
  if (this != &other) {
    boost::system::error_code ignored;
    close(ignored);
    ex_ = other.ex_;
    socket_ = std::exchange(other.socket_, INVALID_SOCKET);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

PolledSocket::~PolledSocket() {
  boost::system::error_code ignored;
  close(ignored);
}

void PolledSocket::assign(std::uintptr_t s, boost::system::error_code& ec) {
  if (socket_ != INVALID_SOCKET) {
    ec = asio::error::already_open;
    return;
  }
  try {
    if (id_ == 0) id_ = Poller::instance().next_id();
  } catch (const std::system_error& e) {
    ec.assign(e.code().value(), boost::system::system_category());
    return;
  }
  socket_ = s;
  ec = {};
}

void PolledSocket::end_waits() {
  if (id_ != 0) Poller::instance().cancel(id_);
}

std::uintptr_t PolledSocket::release() {
  end_waits();
  return std::exchange(socket_, INVALID_SOCKET);
}

void PolledSocket::close(boost::system::error_code& ec) {
  ec = {};
  if (socket_ == INVALID_SOCKET) return;
  end_waits();
  Poller::instance().close_later(std::exchange(socket_, INVALID_SOCKET));
}

void PolledSocket::start_wait(wait_type type, Handler handler) {
  if (socket_ == INVALID_SOCKET) {
    asio::post(ex_, [h = std::move(handler)] { h(asio::error::bad_descriptor); });
    return;
  }
  Poller::instance().add(Wait{id_, socket_, type,
                              asio::prefer(ex_, asio::execution::outstanding_work.tracked),
                              std::move(handler)});
}

}  // namespace korvel::platform::http::detail
