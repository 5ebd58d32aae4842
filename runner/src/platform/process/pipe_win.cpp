#include <windows.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "platform/asio_error.h"
#include "platform/process/coro_support.h"
#include "platform/process/pipe.h"

// The parent's ends of a child's streams are overlapped named pipes whose
// completions arrive through the I/O completion port of the context they were
// opened on. A handle joins one port for its life, so unlike the Linux half a
// reader never moves to the context of the task that reads it: a completion
// wakes the reading task through its own executor instead.
namespace korvel::platform {

namespace asio = boost::asio;

using detail::kNoThrow;
using detail::rethrow_cancellation;

namespace {

// A writer that closed its end shows as a broken pipe, not as end of file.
bool ends_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof ||
         (ec.category() == asio::error::get_system_category() &&
          (ec.value() == ERROR_BROKEN_PIPE || ec.value() == ERROR_HANDLE_EOF ||
           ec.value() == ERROR_PIPE_NOT_CONNECTED));
}

}  // namespace

struct PipeReader::Impl {
  Impl(asio::any_io_executor ex, NativePipe handle) : sh(std::move(ex), handle) {}

  asio::windows::stream_handle sh;
  // Bytes read from the pipe but not handed out yet: pending[pos..].
  std::string pending;
  std::size_t pos = 0;
  // The line being assembled, kept here so that a cancelled read loses nothing.
  std::string line;
  bool overflow = false;
  bool eof = false;
  std::array<char, 8192> chunk{};

  // Reads one more chunk into `pending`. False at end of stream.
  asio::awaitable<Result<bool>> fill() {
    if (!sh.is_open()) {
      eof = true;
      co_return false;
    }
    auto [ec, n] = co_await sh.async_read_some(asio::buffer(chunk), kNoThrow);
    if (ends_stream(ec)) {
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

PipeReader::PipeReader(asio::any_io_executor executor, NativePipe handle)
    : impl_(std::make_unique<Impl>(std::move(executor), handle)) {}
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
  if (s.eof || !s.sh.is_open()) co_return std::size_t{0};
  auto [ec, n] = co_await s.sh.async_read_some(asio::buffer(out.data(), out.size()), kNoThrow);
  if (ends_stream(ec)) {
    s.eof = true;
    co_return std::size_t{0};
  }
  rethrow_cancellation(ec);
  if (ec) co_return Err(asio_error(ec));
  co_return n;
}

void PipeReader::close() {
  boost::system::error_code ignored;
  impl_->sh.close(ignored);
  impl_->eof = true;
}

struct PipeWriter::Impl {
  Impl(asio::any_io_executor ex, NativePipe handle) : sh(std::move(ex), handle) {}
  asio::windows::stream_handle sh;
};

PipeWriter::PipeWriter(asio::any_io_executor executor, NativePipe handle)
    : impl_(std::make_unique<Impl>(std::move(executor), handle)) {}
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;

asio::awaitable<Status> PipeWriter::write_all(std::string_view data) {
  if (!impl_->sh.is_open()) co_return Err(asio_error(asio::error::broken_pipe));
  auto [ec, n] =
      co_await asio::async_write(impl_->sh, asio::buffer(data.data(), data.size()), kNoThrow);
  (void)n;
  rethrow_cancellation(ec);
  if (ec) co_return Err(asio_error(ec));
  co_return Status{};
}

void PipeWriter::close() {
  boost::system::error_code ignored;
  impl_->sh.close(ignored);
}

}  // namespace korvel::platform
