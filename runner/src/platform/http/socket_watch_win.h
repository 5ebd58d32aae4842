// Readiness waits on a socket for the engine's socket watches on Windows.
//
// curl's multi interface asks to be told when a socket can be read or written;
// Asio's Windows sockets complete operations instead (a zero-byte receive for
// reading, and a write wait that misses a refused connect, which Windows
// reports as an exception, not as writability). So one thread of the process
// waits in select() on every socket the engines watch and posts each ready
// wait's handler to the executor it was started on; a pending wait keeps that
// executor's context busy, as an Asio operation does.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <utility>

namespace korvel::platform::http::detail {

class PolledSocket {
 public:
  enum wait_type { wait_read, wait_write };
  using Handler = std::function<void(const boost::system::error_code&)>;

  explicit PolledSocket(boost::asio::any_io_executor ex);
  PolledSocket(PolledSocket&& other) noexcept;
  PolledSocket& operator=(PolledSocket&& other) noexcept;
  ~PolledSocket();

  // Takes `s` to watch (and to close). Fails when one is held already.
  void assign(std::uintptr_t s, boost::system::error_code& ec);
  // Ends the waits (operation_aborted) and hands the socket back, open.
  std::uintptr_t release();
  // Ends the waits (operation_aborted) and closes the socket.
  void close(boost::system::error_code& ec);

  // Completes once the socket is readable (data, end of stream or an error),
  // or writable (a connect that ended either way included); with
  // operation_aborted when ended by release() or close().
  template <typename H>
  void async_wait(wait_type type, H&& handler) {
    start_wait(type, Handler(std::forward<H>(handler)));
  }

 private:
  void start_wait(wait_type type, Handler handler);
  void end_waits();

  boost::asio::any_io_executor ex_;
  std::uintptr_t socket_;
  std::uint64_t id_ = 0;  // names this socket's waits to the polling thread
};

}  // namespace korvel::platform::http::detail
