#include "cloud/post_family.h"

#include <fmt/format.h>

#include "cloud/access_token.h"
#include "cloud/cloud_client.h"
#include "cloud/http_client.h"
#include "cloud/retry_policy.h"
#include "platform/http/url.h"
#include "util/async/clock.h"
#include "util/json/dom.h"
#include "util/log.h"

namespace korvel::cloud {

namespace log = util::log;

namespace {

struct PostState {
  std::chrono::milliseconds delay = kPostInitialDelay;
  std::uint8_t attempt = 0;
  bool refreshed = false;

  void back_off() {
    ++attempt;
    delay = next_post_delay(delay);
  }
};

void log_retry(std::string_view message, const PostState& s, const TransportError& e,
               std::optional<std::chrono::milliseconds> wait = std::nullopt) {
  const int next = s.attempt + 1;
  const int max = kPostMaxAttempts;
  if (wait) {
    log::warn(kHttpLogTarget, message,
              {{"attempt", next},
               {"max_attempts", max},
               {"delay_ms", wait->count()},
               {"error", e.to_string()}});
  } else {
    log::warn(kHttpLogTarget, message,
              {{"attempt", next}, {"max_attempts", max}, {"error", e.to_string()}});
  }
}

std::string api_runner(const RunnerTransport& t) { return t.cloud.base_url + "/api/v1/runner/"; }

}  // namespace

std::string run_url(const RunnerTransport& t, const util::Uuid& run_id, std::string_view action) {
  return api_runner(t) + "runs/" + uuid_segment(run_id) + "/" + http::encode_path_segment(action) +
         "/";
}

std::string chat_session_url(const RunnerTransport& t, const util::Uuid& chat_session_id,
                             std::string_view action) {
  return api_runner(t) + "chat/sessions/" + uuid_segment(chat_session_id) + "/" +
         http::encode_path_segment(action) + "/";
}

std::string chat_message_url(const RunnerTransport& t, const util::Uuid& chat_session_id,
                             const util::Uuid& message_id, std::string_view action) {
  return api_runner(t) + "chat/sessions/" + uuid_segment(chat_session_id) + "/messages/" +
         uuid_segment(message_id) + "/" + http::encode_path_segment(action) + "/";
}

boost::asio::awaitable<TransportResult<void>> post_with_retry(std::shared_ptr<RunnerTransport> t,
                                                              std::string url, nlohmann::json body,
                                                              std::string idempotency_key,
                                                              PostRetry mode) {
  const std::string body_text = json::dump(body);
  body = nlohmann::json();
  PostState s;
  for (;;) {
    auto token = co_await bearer_token(t);
    if (!token) {
      TransportError e = std::move(token).error();
      if (s.attempt >= kPostMaxAttempts || !is_retryable(e)) co_return e;
      log_retry("runner POST auth setup failed; retrying", s, e);
      co_await async::sleep_for(s.delay);
      s.back_off();
      continue;
    }

    http::Request req("POST", url);
    req.header("Authorization", bearer_header(token->token));
    req.header("X-Runner-Id", t->runner_id.to_string());
    req.header("Idempotency-Key", idempotency_key);
    req.header("Content-Type", "application/json");
    req.with_body(body_text);
    auto sent = co_await send_credentialed(t->cloud, std::move(req));
    if (!sent) {
      // A URL that may not carry credentials stays refused; everything else
      // that got no response is a network failure here.
      if (sent.error().kind() == TransportError::Kind::Local) co_return std::move(sent).error();
      TransportError e = TransportError::network(sent.error().text());
      if (s.attempt >= kPostMaxAttempts) co_return e;
      log_retry("runner POST failed; retrying", s, e);
      co_await async::sleep_for(s.delay);
      s.back_off();
      continue;
    }
    const http::Response& reply = *sent;

    // A 2xx always counts as delivered, whatever its body.
    if (reply.head.is_success()) co_return TransportResult<void>();

    if (reply.status() == 401 && !s.refreshed) {
      std::string text = read_response_text(reply);
      if (text.find("access_token_expired") == std::string::npos) {
        TransportError e = classify_http_status(401, text);
        // An auth proxy's page is no word of the cloud's on a post that must arrive.
        if (s.attempt >= kPostMaxAttempts || !should_retry(e, mode)) co_return e;
        log_retry("runner POST returned retryable status; retrying", s, e, s.delay);
        co_await async::sleep_for(s.delay);
        s.back_off();
        continue;
      }
      auto refreshed = co_await refresh_rejected_token(t, token->token);
      if (refreshed) {
        s.refreshed = true;
        continue;
      }
      TransportError e = std::move(refreshed).error();
      if (s.attempt >= kPostMaxAttempts || !is_retryable(e)) co_return e;
      log_retry("runner POST token refresh failed; retrying", s, e);
      co_await async::sleep_for(s.delay);
      s.back_off();
      continue;
    }

    auto header_wait = response_retry_delay(reply.head, *t->wall);
    TransportError e = error_from_response(reply);
    if (s.attempt >= kPostMaxAttempts || !should_retry(e, mode)) co_return e;
    auto wait = header_wait.value_or(s.delay);
    log_retry("runner POST returned retryable status; retrying", s, e, wait);
    co_await async::sleep_for(wait);
    s.back_off();
  }
}

boost::asio::awaitable<TransportResult<void>> post_run_action(std::shared_ptr<RunnerTransport> t,
                                                              util::Uuid run_id, std::string action,
                                                              nlohmann::json body,
                                                              std::string idempotency_key,
                                                              PostRetry mode) {
  std::string url = run_url(*t, run_id, action);
  co_return co_await post_with_retry(std::move(t), std::move(url), std::move(body),
                                     std::move(idempotency_key), mode);
}

boost::asio::awaitable<TransportResult<void>> post_run_events(std::shared_ptr<RunnerTransport> t,
                                                              util::Uuid run_id,
                                                              nlohmann::json body,
                                                              std::string idempotency_key,
                                                              PostRetry mode) {
  std::string url = run_url(*t, run_id, "events");
  co_return co_await post_with_retry(std::move(t), std::move(url), std::move(body),
                                     std::move(idempotency_key), mode);
}

boost::asio::awaitable<TransportResult<void>> post_chat_session_action(
    std::shared_ptr<RunnerTransport> t, util::Uuid chat_session_id, std::string action,
    nlohmann::json body, std::string idempotency_key, PostRetry mode) {
  std::string url = chat_session_url(*t, chat_session_id, action);
  co_return co_await post_with_retry(std::move(t), std::move(url), std::move(body),
                                     std::move(idempotency_key), mode);
}

boost::asio::awaitable<TransportResult<void>> post_chat_message_action(
    std::shared_ptr<RunnerTransport> t, util::Uuid chat_session_id, util::Uuid message_id,
    std::string action, nlohmann::json body, std::string idempotency_key, PostRetry mode) {
  std::string url = chat_message_url(*t, chat_session_id, message_id, action);
  co_return co_await post_with_retry(std::move(t), std::move(url), std::move(body),
                                     std::move(idempotency_key), mode);
}

}  // namespace korvel::cloud
