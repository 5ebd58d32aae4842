// The runner POST family: one shared routine that posts a JSON message with the
// runner's bearer token and an idempotency key and retries transient failures,
// and the four URL shapes of run and chat endpoints.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cloud/retry_policy.h"
#include "cloud/session_transport.h"
#include "cloud/transport_error.h"
#include "util/uuid.h"

namespace korvel::cloud {

// Up to 8 retries, 0.5 s doubling to 30 s, Retry-After honoured (capped at 30 s),
// one free refresh on "access_token_expired"; the same Idempotency-Key on every
// try. Returns success or the error of the try that ended the post. With
// PostRetry::UntilFinal an answer that is not the cloud's last word
// (is_final_refusal) is tried again like a 5xx.
boost::asio::awaitable<TransportResult<void>> post_with_retry(
    std::shared_ptr<RunnerTransport> t, std::string url, nlohmann::json body,
    std::string idempotency_key, PostRetry mode = PostRetry::Transient);

// "{base}/api/v1/runner/runs/{run}/{action}/"
boost::asio::awaitable<TransportResult<void>> post_run_action(std::shared_ptr<RunnerTransport> t,
                                                              util::Uuid run_id, std::string action,
                                                              nlohmann::json body,
                                                              std::string idempotency_key,
                                                              PostRetry mode = PostRetry::Transient);
// "{base}/api/v1/runner/runs/{run}/events/"
boost::asio::awaitable<TransportResult<void>> post_run_events(std::shared_ptr<RunnerTransport> t,
                                                              util::Uuid run_id,
                                                              nlohmann::json body,
                                                              std::string idempotency_key,
                                                              PostRetry mode = PostRetry::Transient);
// "{base}/api/v1/runner/chat/sessions/{cs}/{action}/"
boost::asio::awaitable<TransportResult<void>> post_chat_session_action(
    std::shared_ptr<RunnerTransport> t, util::Uuid chat_session_id, std::string action,
    nlohmann::json body, std::string idempotency_key, PostRetry mode = PostRetry::Transient);
// "{base}/api/v1/runner/chat/sessions/{cs}/messages/{m}/{action}/"
boost::asio::awaitable<TransportResult<void>> post_chat_message_action(
    std::shared_ptr<RunnerTransport> t, util::Uuid chat_session_id, util::Uuid message_id,
    std::string action, nlohmann::json body, std::string idempotency_key,
    PostRetry mode = PostRetry::Transient);

// The URLs the operations post to (exposed for the queued post and tests).
std::string run_url(const RunnerTransport& t, const util::Uuid& run_id, std::string_view action);
std::string chat_session_url(const RunnerTransport& t, const util::Uuid& chat_session_id,
                             std::string_view action);
std::string chat_message_url(const RunnerTransport& t, const util::Uuid& chat_session_id,
                             const util::Uuid& message_id, std::string_view action);

}  // namespace korvel::cloud
