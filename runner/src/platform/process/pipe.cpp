// The reading and writing of a child's pipes, the same on both systems; the
// stream type and what its completions mean are the system half's
// (pipe_stream.h).
#include "platform/process/pipe.h"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "platform/asio_error.h"
#include "platform/process/coro_support.h"
#include "platform/process/pipe_stream.h"

namespace korvel::platform {

namespace asio = boost::asio;

namespace {

// One read from the pipe into `out`: the bytes read, 0 at the end of the stream.
asio::awaitable<Result<std::size_t>> read_pipe(detail::PipeStream& stream, std::span<char> out) {
  // A stream closed by this side reads as ended, not as failed.
  if (!stream.is_open()) co_return std::size_t{0};
  detail::follow_reader(stream, co_await asio::this_coro::executor);
  auto [ec, n] =
      co_await stream.async_read_some(asio::buffer(out.data(), out.size()), detail::kNoThrow);
  // The end is tested first because it arrives as an error code; a cancellation is rethrown next,
  // so that neither becomes an ordinary Err.
  if (detail::pipe_ended(ec)) co_return std::size_t{0};
  detail::rethrow_cancellation(ec);
  if (ec) co_return Err(asio_error(ec));
  co_return n;
}

}  // namespace

struct PipeReader::Impl {
  Impl(asio::any_io_executor ex, NativePipe pipe) : stream(std::move(ex), pipe) {}

  detail::PipeStream stream;
  // Bytes read from the pipe but not handed out yet: pending[pos..].
  std::string pending;
  // Never exceeds pending.size(); equal to it means that everything buffered has been handed out.
  std::size_t pos = 0;
  // The line being assembled, kept here so that a cancelled read loses nothing.
  std::string line;
  // Set once bytes of the current line were dropped. Like `line`, it outlives a cancelled read, so
  // the resumed line still reports kTruncated.
  bool overflow = false;
  bool eof = false;
  // Reads land here and reach `pending` only after they complete, so a cancelled one leaves
  // `pending` as it was.
  std::array<char, 8192> chunk{};

  // Reads one more chunk into `pending`. False at end of stream.
  asio::awaitable<Result<bool>> fill() {
    auto n = co_await read_pipe(stream, chunk);
    if (!n.ok()) co_return Err(std::move(n).error());
    if (*n == 0) {
      eof = true;
      co_return false;
    }
    // Space is reclaimed only when all of it is consumed. read_line calls fill() in just that
    // state, so `pending` holds one chunk at most.
    if (pos == pending.size()) {
      pending.clear();
      pos = 0;
    }
    pending.append(chunk.data(), *n);
    co_return true;
  }

  // Swapping gives `line` the caller's old buffer, whose capacity the next line can reuse.
  LineRead take_line(std::string& out) {
    LineRead kind = overflow ? LineRead::kTruncated : LineRead::kLine;
    out.swap(line);
    line.clear();
    overflow = false;
    return kind;
  }
};

PipeReader::PipeReader(asio::any_io_executor executor, NativePipe pipe)
    : impl_(std::make_unique<Impl>(std::move(executor), pipe)) {}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

// With max_bytes 4 and the input "abcdef\ngh", the first call keeps "abcd", skips "ef" and returns
// kTruncated; the second returns "gh" as kLine at the end of the stream, the third kEnd.
asio::awaitable<Result<LineRead>> PipeReader::read_line(std::string& out, std::size_t max_bytes) {
  Impl& s = *impl_;
  while (true) {
    while (s.pos < s.pending.size()) {
      std::string_view rest = std::string_view(s.pending).substr(s.pos);
      std::size_t nl = rest.find('\n');
      std::string_view piece = rest.substr(0, nl);
      // `line` may already be longer than the cap if a cancelled call had a larger one; the test
      // keeps the unsigned subtraction from wrapping.
      std::size_t room = max_bytes > s.line.size() ? max_bytes - s.line.size() : 0;
      if (piece.size() > room) s.overflow = true;
      s.line.append(piece.substr(0, std::min(room, piece.size())));
      // Advances past the whole piece, not just the part kept: this is what skips the excess of a
      // long line.
      s.pos += piece.size();
      if (nl != std::string_view::npos) {
        ++s.pos;
        co_return s.take_line(out);
      }
    }
    if (s.eof) {
      // `overflow` counts too: with a cap of 0 the line is empty although bytes were dropped, and
      // that is kTruncated, not kEnd.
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
  // With both buffers empty, the read can go straight into the caller's span without breaking the
  // byte order.
  auto n = co_await read_pipe(s.stream, out);
  if (n.ok() && *n == 0) s.eof = true;
  co_return n;
}

void PipeReader::close() {
  boost::system::error_code ignored;
  impl_->stream.close(ignored);
  // Bytes already buffered are still handed out; after them the readers report the end instead of
  // touching the closed stream.
  impl_->eof = true;
}

struct PipeWriter::Impl {
  Impl(asio::any_io_executor ex, NativePipe pipe) : stream(std::move(ex), pipe) {}
  detail::PipeStream stream;
};

PipeWriter::PipeWriter(asio::any_io_executor executor, NativePipe pipe)
    : impl_(std::make_unique<Impl>(std::move(executor), pipe)) {}
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;

asio::awaitable<Status> PipeWriter::write_all(std::string_view data) {
  if (!impl_->stream.is_open()) co_return Err(detail::closed_pipe_error());
  // async_write repeats partial writes until all is sent or an error occurs. It does not copy the
  // bytes, so `data` must stay valid until the write completes.
  auto [ec, n] = co_await asio::async_write(impl_->stream, asio::buffer(data.data(), data.size()),
                                            detail::kNoThrow);
  (void)n;
  detail::rethrow_cancellation(ec);
  if (ec) co_return Err(asio_error(ec));
  co_return Status{};
}

void PipeWriter::close() {
  boost::system::error_code ignored;
  impl_->stream.close(ignored);
}

}  // namespace korvel::platform
