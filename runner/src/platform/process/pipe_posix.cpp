#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "platform/asio_error.h"
#include "platform/process/coro_support.h"
#include "platform/process/pipe.h"
#include "util/async/runtime_home.h"

namespace korvel::platform {

namespace asio = boost::asio;

using detail::kNoThrow;
using detail::rethrow_cancellation;

struct PipeReader::Impl {
  Impl(asio::any_io_executor ex, int fd) : sd(std::move(ex), fd) {}

  asio::posix::stream_descriptor sd;
  // Bytes read from the pipe but not handed out yet: pending[pos..].
  std::string pending;
  std::size_t pos = 0;
  // The line being assembled, kept here so that a cancelled read loses nothing.
  std::string line;
  bool overflow = false;
  bool eof = false;
  std::array<char, 8192> chunk{};

  // A wait completes on the reactor of the descriptor's context. The runtime
  // runs one io_context per worker, and the task reading a child's output is
  // seldom the one that spawned the child: the descriptor moves to the
  // reader's context before it waits, so a read wakes its task on the thread
  // that saw the data instead of crossing to another worker each time. Safe
  // here because a reader has no operation pending between its reads.
  void follow(const asio::any_io_executor& reader) {
    auto& own = asio::query(sd.get_executor(), asio::execution::context);
    if (!sd.is_open() ||
        !async::detail::sibling_contexts(own, asio::query(reader, asio::execution::context))) {
      return;
    }
    asio::posix::stream_descriptor moved(reader);
    boost::system::error_code ec;
    const int fd = sd.release();
    moved.assign(fd, ec);
    if (ec) {
      sd.assign(fd, ec);  // it stays where it was, only slower
      return;
    }
    sd = std::move(moved);
  }

  // Reads one more chunk into `pending`. False at end of stream.
  asio::awaitable<Result<bool>> fill() {
    follow(co_await asio::this_coro::executor);
    auto [ec, n] = co_await sd.async_read_some(asio::buffer(chunk), kNoThrow);
    if (ec == asio::error::eof) {
      eof = true;
      co_return false;
    }
    rethrow_cancellation(ec);
    if (ec) co_return Err(asio_error(ec));
    if (pos == pending.size()) {
      pending.clear();
      pos = 0;
    }
    pending.append(chunk.data(), n);
    co_return true;
  }

  LineRead take_line(std::string& out) {
    LineRead kind = overflow ? LineRead::kTruncated : LineRead::kLine;
    out.swap(line);
    line.clear();
    overflow = false;
    return kind;
  }
};

PipeReader::PipeReader(asio::any_io_executor executor, NativePipe fd)
    : impl_(std::make_unique<Impl>(std::move(executor), fd)) {}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

asio::awaitable<Result<LineRead>> PipeReader::read_line(std::string& out, std::size_t max_bytes) {
  Impl& s = *impl_;
  while (true) {
    while (s.pos < s.pending.size()) {
      std::string_view rest = std::string_view(s.pending).substr(s.pos);
      std::size_t nl = rest.find('\n');
      std::string_view piece = rest.substr(0, nl);
      std::size_t room = max_bytes > s.line.size() ? max_bytes - s.line.size() : 0;
      if (piece.size() > room) s.overflow = true;
      s.line.append(piece.substr(0, std::min(room, piece.size())));
      s.pos += piece.size();
      if (nl != std::string_view::npos) {
        ++s.pos;
        co_return s.take_line(out);
      }
    }
    if (s.eof) {
      if (s.line.empty() && !s.overflow) co_return LineRead::kEnd;
      co_return s.take_line(out);
    }
    auto more = co_await s.fill();
    if (!more.ok()) co_return Err(std::move(more).error());
  }
}

asio::awaitable<Result<std::size_t>> PipeReader::read_some(std::span<char> out) {
  Impl& s = *impl_;
  if (out.empty()) co_return std::size_t{0};
  // A line started by read_line comes first, then buffered bytes.
  if (!s.line.empty()) {
    std::size_t n = std::min(out.size(), s.line.size());
    std::memcpy(out.data(), s.line.data(), n);
    s.line.erase(0, n);
    co_return n;
  }
  if (s.pos < s.pending.size()) {
    std::size_t n = std::min(out.size(), s.pending.size() - s.pos);
    std::memcpy(out.data(), s.pending.data() + s.pos, n);
    s.pos += n;
    co_return n;
  }
  if (s.eof) co_return std::size_t{0};
  s.follow(co_await asio::this_coro::executor);
  auto [ec, n] = co_await s.sd.async_read_some(asio::buffer(out.data(), out.size()), kNoThrow);
  if (ec == asio::error::eof) {
    s.eof = true;
    co_return std::size_t{0};
  }
  rethrow_cancellation(ec);
  if (ec) co_return Err(asio_error(ec));
  co_return n;
}

void PipeReader::close() {
  boost::system::error_code ignored;
  impl_->sd.close(ignored);
  impl_->eof = true;
}

struct PipeWriter::Impl {
  Impl(asio::any_io_executor ex, int fd) : sd(std::move(ex), fd) {}
  asio::posix::stream_descriptor sd;
};

PipeWriter::PipeWriter(asio::any_io_executor executor, NativePipe fd)
    : impl_(std::make_unique<Impl>(std::move(executor), fd)) {}
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;

asio::awaitable<Status> PipeWriter::write_all(std::string_view data) {
  if (!impl_->sd.is_open()) co_return Err(os_error(EPIPE));
  auto [ec, n] =
      co_await asio::async_write(impl_->sd, asio::buffer(data.data(), data.size()), kNoThrow);
  (void)n;
  rethrow_cancellation(ec);
  if (ec) co_return Err(asio_error(ec));
  co_return Status{};
}

void PipeWriter::close() {
  boost::system::error_code ignored;
  impl_->sd.close(ignored);
}

}  // namespace korvel::platform
