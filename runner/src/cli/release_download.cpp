#include "cli/release_download.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "cli/terminal_text.h"
#include "cloud/cloud_client.h"
#include "platform/http/redirect.h"
#include "platform/append_file.h"
#include "util/async/clock.h"

namespace korvel::cli {

namespace {

using boost::asio::awaitable;

constexpr auto kProgressEvery = std::chrono::milliseconds(500);

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

std::optional<std::size_t> announced_length(const http::ResponseHead& head) {
  const std::string* text = head.find("content-length");
  if (!text) return std::nullopt;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

// One line, redrawn in place.
class Progress {
 public:
  // The label comes from the feed: escaped, as every cloud text on a terminal.
  Progress(bool shown, std::string_view label, std::optional<std::size_t> total)
      : shown_(shown), label_(terminal_safe(label)), total_(total) {}
  ~Progress() {
    if (drawn_) std::fputs("\n", stderr);
  }

  void update(std::size_t received, bool last = false) {
    if (!shown_) return;
    const async::TimePoint now = async::now();
    if (!last && drawn_ && now < next_) return;
    next_ = now + kProgressEvery;
    std::string line = total_ ? fmt::format("\rdownloading {}: {:.1f} of {:.1f} MiB", label_,
                                            mib(received), mib(*total_))
                              : fmt::format("\rdownloading {}: {:.1f} MiB", label_, mib(received));
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
  }

 private:
  bool shown_;
  std::string label_;
  std::optional<std::size_t> total_;
  bool drawn_ = false;
  async::TimePoint next_{};
};

}  // namespace

Error unexpected_reply(const http::ResponseHead& head, std::string_view body) {
  if (http::is_redirect_status(head.status)) {
    const std::string* location = head.find("location");
    if (!location || location->empty())
      return Error::format("HTTP {}: a redirect that names no address", head.status);
    return Error::format("HTTP {}: a redirect to {}, which an update does not follow", head.status,
                         cloud::body_excerpt(*location));
  }
  const std::string said = cloud::body_excerpt(body);
  if (said.empty()) return Error::format("HTTP {}", head.status);
  return Error::format("HTTP {}: {}", head.status, said);
}

awaitable<Status> download_to_file(const http::Client& client, http::Request request,
                                   const std::filesystem::path& file, std::size_t cap,
                                   std::string_view label, bool progress) {
  request.max_body_bytes = cap;
  auto opened = co_await client.open(std::move(request));
  if (!opened) co_return Err(Error(opened.failure().message));
  http::Exchange exchange = std::move(opened).value();
  if (!exchange.head().is_success()) co_return Err(unexpected_reply(exchange.head(), ""));
  const std::optional<std::size_t> total = announced_length(exchange.head());
  if (total && *total > cap)
    co_return Err(
        Error::format("the release is {} bytes, more than the limit of {} bytes", *total, cap));
  auto out = platform::AppendFile::open(file);
  if (!out.ok()) co_return Err(std::move(out).error().context("creating the download file"));
  Progress shown(progress, label, total);
  std::size_t received = 0;
  for (;;) {
    auto piece = co_await exchange.next();
    if (!piece) co_return Err(Error(piece.failure().message));
    if (!*piece) break;
    received += (*piece)->size();
    Status written = out->append(**piece);
    if (!written.ok()) co_return Err(std::move(written).error().context("writing the download"));
    shown.update(received);
  }
  shown.update(received, true);
  co_return Status();
}

}  // namespace korvel::cli
