// The parts of the local socket that every operating system shares: the line
// limit's and the read budget's errors, the budget itself, and a stream's
// line reading and queued writing over the system's stream (see
// local_socket_impl.h). Each half (local_socket_posix.cpp,
// local_socket_win.cpp) connects, listens and accepts.
#include "platform/local_socket.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "platform/asio_error.h"
#include "platform/line_buffer.h"
#include "platform/local_socket_impl.h"
#include "util/async/co_try.h"

namespace korvel::platform {
namespace {

constexpr std::string_view kLineTooLongPrefix = "line longer than ";
constexpr std::string_view kReadBudgetSpent = "no room left for buffered request bytes";

}  // namespace

Error line_too_long_error(size_t max_line) {
  return Error::format("{}{} bytes", kLineTooLongPrefix, max_line);
}

bool is_line_too_long(const Error& error) {
  return error.message().starts_with(kLineTooLongPrefix);
}

Error read_budget_spent_error() { return Error(std::string(kReadBudgetSpent)); }

bool is_read_budget_spent(const Error& error) { return error.message() == kReadBudgetSpent; }

bool ReadBudget::acquire(size_t n) {
  size_t now = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || now > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

void ReadBudget::release(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

Error detail::broken_writer_error() {
  return Error("local socket unusable after an interrupted write");
}

// ---------------------------------------------------------------------------
// LocalStream

LocalStream::LocalStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalStream::LocalStream(LocalStream&&) noexcept = default;
LocalStream& LocalStream::operator=(LocalStream&& other) noexcept {
  if (this != &other) {
    LocalStream old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}
LocalStream::~LocalStream() {
  if (impl_) {
    boost::system::error_code ec;
    impl_->stream.close(ec);
  }
}

const PeerCredentials& LocalStream::peer() const { return impl_->peer; }
boost::asio::any_io_executor LocalStream::executor() const { return impl_->stream.get_executor(); }

size_t LocalStream::max_line() const { return impl_->max_line; }
void LocalStream::set_max_line(size_t max_line) { impl_->max_line = max_line; }

boost::asio::awaitable<Result<std::optional<std::string>>> LocalStream::read_line() {
  std::shared_ptr<Impl> keep = impl_;
  Impl& s = *keep;
  detail::LineBuffer& buf = s.rbuf;
  auto too_long = [&] {
    // Drop what was buffered: the rest of the stream cannot be framed anyway.
    s.too_long = true;
    buf.reset();
    return Err(line_too_long_error(s.max_line));
  };
  while (true) {
    if (s.too_long) co_return Err(line_too_long_error(s.max_line));

    std::string_view pending = buf.filled();
    size_t nl = pending.find('\n', buf.scanned());
    if (nl != std::string_view::npos) {
      if (nl > s.max_line) co_return too_long();
      co_return std::optional<std::string>(buf.take(nl, 1));
    }
    buf.set_scanned(pending.size());
    if (pending.size() > s.max_line) co_return too_long();

    if (s.eof) {
      if (pending.empty()) co_return std::optional<std::string>();
      co_return std::optional<std::string>(buf.take(pending.size(), 0));
    }

    CO_TRY(co_await fill(s));
  }
}

boost::asio::awaitable<Status> LocalStream::fill(Impl& s) {
  using detail::kMaxReadChunk;
  using detail::kMinReadChunk;
  detail::LineBuffer& buf = s.rbuf;
  const size_t pending = buf.size();
  // Reads grow with a long line so a big request costs few system calls, but
  // never go far past the limit: at most max_line + kMinReadChunk is held.
  size_t want = std::clamp(pending, kMinReadChunk, kMaxReadChunk);
  if (!buf.reserve_free(want, kMinReadChunk, s.max_line + 1 + kMinReadChunk)) {
    co_return Err(read_budget_spent_error());
  }
  size_t room = s.max_line + 1 - std::min(pending, s.max_line);
  size_t chunk = std::min(buf.free(), std::max(room, kMinReadChunk));
  auto [ec, got] = co_await s.stream.async_read_some(
      boost::asio::buffer(buf.tail(), chunk), boost::asio::as_tuple(boost::asio::use_awaitable));
  buf.commit(got);
  detail::rethrow_cancellation(ec);
  if (detail::is_stream_end(ec)) {
    s.eof = true;
  } else if (ec) {
    co_return Err(asio_error(ec));
  }
  co_return Status{};
}

boost::asio::awaitable<Status> LocalStream::wait_for_data() {
  std::shared_ptr<Impl> keep = impl_;
  Impl& s = *keep;
  if (s.too_long) co_return Err(line_too_long_error(s.max_line));
  while (s.rbuf.size() == 0 && !s.eof) {
    CO_TRY(co_await fill(s));
  }
  co_return Status{};
}

boost::asio::awaitable<void> LocalStream::discard_input() {
  std::shared_ptr<Impl> keep = impl_;
  Impl& s = *keep;
  s.rbuf.reset();
  std::array<char, 4096> scratch;
  while (!s.eof) {
    auto [ec, got] = co_await s.stream.async_read_some(
        boost::asio::buffer(scratch), boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)got;
    detail::rethrow_cancellation(ec);
    if (ec) s.eof = true;  // an error ends the input as the end of the stream does
  }
}

size_t LocalStream::buffered() const { return impl_->rbuf.size(); }

bool LocalStream::line_ready() const {
  const Impl& s = *impl_;
  if (s.eof || s.too_long) return true;
  std::string_view pending = s.rbuf.filled();
  return pending.find('\n', s.rbuf.scanned()) != std::string_view::npos;
}

void LocalStream::set_read_budget(std::shared_ptr<ReadBudget> budget) {
  impl_->rbuf.set_budget(std::move(budget));
}

boost::asio::awaitable<Status> LocalStream::write_line(std::string_view line) {
  co_return co_await write_bytes(line, true);
}

boost::asio::awaitable<Status> LocalStream::write_part(std::string_view bytes) {
  co_return co_await write_bytes(bytes, false);
}

boost::asio::awaitable<Status> LocalStream::write_bytes(std::string_view line, bool newline) {
  std::shared_ptr<Impl> keep = impl_;
  Impl& s = *keep;
  // Held until the line is out. Cancellation unwinds, here as in the waits
  // below, like every wait of the runtime.
  async::MutexGuard<void> gate = co_await s.write_gate.lock();
  if (s.write_broken) co_return Err(detail::broken_writer_error());

  s.written_any = true;
  static constexpr char kNewline = '\n';
  std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(line.data(), line.size()),
                                                   boost::asio::buffer(&kNewline, newline ? 1 : 0)};
  auto [ec, written] = co_await boost::asio::async_write(
      s.stream, buffers, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) {
    // Unless nothing at all went out, the peer has part of a line: never let a
    // later line be glued onto it.
    if (written > 0 || ec != boost::asio::error::operation_aborted) s.write_broken = true;
    detail::rethrow_cancellation(ec);
    co_return Err(asio_error(ec));
  }
  co_return Status{};
}

// ---------------------------------------------------------------------------
// LocalListener

LocalListener::LocalListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalListener::LocalListener(LocalListener&&) noexcept = default;
LocalListener& LocalListener::operator=(LocalListener&&) noexcept = default;
LocalListener::~LocalListener() = default;

const std::filesystem::path& LocalListener::path() const { return impl_->path; }

void LocalListener::set_refusal_handler(std::function<void(const PeerCredentials&)> handler) {
  impl_->on_refused = std::move(handler);
}

}  // namespace korvel::platform
