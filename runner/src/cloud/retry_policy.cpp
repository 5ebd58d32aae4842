#include "cloud/retry_policy.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace korvel::cloud {

bool is_retryable(const TransportError& e) {
  using K = TransportError::Kind;
  switch (e.kind()) {
    case K::Network:
    case K::Timeout:
    case K::Connect:
    case K::RateLimited:
      return true;
    case K::Server:
      return e.status() >= 500;
    default:
      return false;
  }
}

bool is_final_refusal(const TransportError& e) {
  if (e.kind() != TransportError::Kind::Server) return false;
  const std::uint16_t status = e.status();
  if (status < 400 || status >= 500 || status == 408 || status == 413 || status == 429) {
    return false;
  }
  // The codes whose refusal a later try meets again. The body is the cut one
  // the error keeps: a JSON reply too long to read whole is taken as unknown.
  static constexpr std::string_view kFinalCodes[] = {
      "idempotency_key_reused", "run_not_found", "run_already_ended", "chat_session_not_found"};
  const nlohmann::json body = nlohmann::json::parse(e.text(), nullptr, false);
  if (!body.is_object()) return false;
  auto code = body.find("error");
  if (code == body.end() || !code->is_string()) return false;
  const std::string& text = code->get_ref<const std::string&>();
  return std::find(std::begin(kFinalCodes), std::end(kFinalCodes), text) != std::end(kFinalCodes);
}

bool should_retry(const TransportError& e, PostRetry mode) {
  if (is_retryable(e)) return true;
  return mode == PostRetry::UntilFinal && !is_final_refusal(e);
}

std::chrono::milliseconds next_post_delay(std::chrono::milliseconds delay) {
  return std::min(delay * 2, kPostDelayCap);
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::optional<std::uint64_t> parse_seconds(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

std::optional<std::chrono::milliseconds> response_retry_delay(const http::ResponseHead& head,
                                                              const util::Clock& wall) {
  const std::string* raw = head.find("retry-after");
  if (!raw) return std::nullopt;
  for (char c : *raw) {
    if (c != '\t' && (c < ' ' || c > '~')) return std::nullopt;
  }
  std::string_view v = *raw;
  while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);

  if (auto secs = parse_seconds(v)) {
    constexpr std::uint64_t cap_secs = kRetryAfterCap.count() / 1000;
    return std::chrono::milliseconds(std::min(*secs, cap_secs) * 1000);
  }
  auto when = util::parse_rfc2822(v);
  if (!when) return std::nullopt;
  auto ahead = *when - wall.now();
  if (ahead <= std::chrono::nanoseconds::zero()) return std::chrono::milliseconds(0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ahead);
  return std::min(ms, kRetryAfterCap);
}

}  // namespace korvel::cloud
