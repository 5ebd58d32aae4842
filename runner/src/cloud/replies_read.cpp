#include "cloud/replies_read.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "cloud/cloud_client.h"

namespace korvel::cloud {

namespace {

// Collects the body piece by piece and gives up as soon as it passes the cap,
// whatever cap the client itself was built with; dropping the exchange stops
// the transfer. A failed transfer is also kept in `transfer_failure`.
boost::asio::awaitable<Result<std::string>> collect_body(
    http::Exchange exchange, std::optional<http::Failure>* transfer_failure = nullptr) {
  std::string body;
  for (;;) {
    auto piece = co_await exchange.next();
    if (!piece.ok()) {
      if (transfer_failure) *transfer_failure = piece.failure();
      co_return Err(piece.error());
    }
    if (!*piece) break;
    if (piece->value().size() > kMaxReplyBodyBytes - body.size()) {
      co_return Err(Error::format("response body exceeds the limit of {} bytes", kMaxReplyBodyBytes)
                        .context(std::string(kReplyDecodeError)));
    }
    body += piece->value();
  }
  co_return body;
}

}  // namespace

template <typename T>
boost::asio::awaitable<Result<T>> read_json_reply(http::Exchange exchange) {
  auto body = co_await collect_body(std::move(exchange));
  if (!body.ok()) co_return Err(std::move(body).error());
  co_return decode_json_reply<T>(*body);
}

template boost::asio::awaitable<Result<OpenSessionResponse>> read_json_reply<OpenSessionResponse>(
    http::Exchange);
template boost::asio::awaitable<Result<PollResponse>> read_json_reply<PollResponse>(http::Exchange);
template boost::asio::awaitable<Result<MachineOpenResponse>> read_json_reply<MachineOpenResponse>(
    http::Exchange);
template boost::asio::awaitable<Result<EnrollResponse>> read_json_reply<EnrollResponse>(
    http::Exchange);
template boost::asio::awaitable<Result<RefreshResponse>> read_json_reply<RefreshResponse>(
    http::Exchange);

boost::asio::awaitable<Result<PollResponse>> read_poll_response_json(http::Exchange exchange) {
  co_return co_await read_json_reply<PollResponse>(std::move(exchange));
}

boost::asio::awaitable<TransportResult<EnrollResponse>> read_enroll_reply(http::Exchange exchange,
                                                                          std::string_view what) {
  std::optional<http::Failure> transfer_failure;
  auto body = co_await collect_body(std::move(exchange), &transfer_failure);
  if (transfer_failure) co_return classify_reply_failure(*transfer_failure, what);
  Result<EnrollResponse> reply =
      body.ok() ? decode_json_reply<EnrollResponse>(*body) : Err(std::move(body).error());
  if (!reply.ok()) {
    co_return TransportError::protocol(fmt::format("{} body: {}", what, reply.error().message()));
  }
  co_return std::move(*reply);
}

}  // namespace korvel::cloud
