#include "platform/process/pipe.h"
#include "platform/unsupported.h"

// A child's standard streams are overlapped named pipes on Windows, for the
// Windows half to build; no child starts before then (child_win.cpp).
namespace korvel::platform {

namespace asio = boost::asio;

struct PipeReader::Impl {};
struct PipeWriter::Impl {};

PipeReader::PipeReader(asio::any_io_executor, int) : impl_(std::make_unique<Impl>()) {}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

asio::awaitable<Result<LineRead>> PipeReader::read_line(std::string&, std::size_t) {
  co_return Err(not_supported_yet("reading a child's output"));
}

asio::awaitable<Result<std::size_t>> PipeReader::read_some(std::span<char>) {
  co_return Err(not_supported_yet("reading a child's output"));
}

void PipeReader::close() {}

PipeWriter::PipeWriter(asio::any_io_executor, int) : impl_(std::make_unique<Impl>()) {}
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;

asio::awaitable<Status> PipeWriter::write_all(std::string_view) {
  co_return Err(not_supported_yet("writing to a child's input"));
}

void PipeWriter::close() {}

}  // namespace korvel::platform
