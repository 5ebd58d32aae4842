#include "cloud/long_poll.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <random>
#include <utility>

#include "cloud/access_token.h"
#include "cloud/http_client.h"
#include "cloud/replies.h"
#include "util/json/dom.h"
#include "util/json/writer.h"
#include "util/log.h"
#include "util/time.h"

namespace korvel::cloud {

namespace log = util::log;

namespace {

constexpr std::string_view kChannelClosed = "channel closed";

std::uint64_t random_key() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

std::size_t SeenFrames::Hash::operator()(const std::string& s) const {
  // FNV-1a seeded with the set's key, so ids chosen by a peer cannot be aimed
  // at one bucket.
  std::uint64_t h = 1469598103934665603ULL ^ key;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  h ^= h >> 29;
  return static_cast<std::size_t>(h);
}

// The table grows with use: an idle runner sees a handful of frames, and a
// table sized for the cap cost every runner 64 KiB up front.
SeenFrames::SeenFrames(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), set_(0, Hash{random_key()}) {}

bool SeenFrames::lookup(const std::string& mid) {
  if (mid.empty()) return false;
  if (set_.contains(mid)) return true;
  if (!order_) order_.emplace();
  if (order_->size() >= capacity_) {
    set_.erase(order_->front());
    order_->pop_front();
  }
  order_->push_back(mid);
  set_.insert(mid);
  return false;
}

void SeenFrames::forget(const std::string& mid) {
  if (set_.erase(mid) == 0) return;
  for (auto it = order_->begin(); it != order_->end(); ++it) {
    if (*it == mid) {
      order_->erase(it);
      break;
    }
  }
}

bool seen_frame_lookup(SeenFrames& seen, const std::string& mid) { return seen.lookup(mid); }

void RefusedFrames::add(std::string mid) {
  if (mid.empty()) return;
  std::lock_guard lock(m_);
  mids_.push_back(std::move(mid));
}

std::vector<std::string> RefusedFrames::take() {
  std::lock_guard lock(m_);
  return std::exchange(mids_, {});
}

TransportError mailbox_closed_error(const std::shared_ptr<std::atomic<bool>>& teardown,
                                    MailboxEntry unsent) {
  { MailboxEntry released = std::move(unsent); }
  if (teardown && teardown->load()) {
    return TransportError::local_teardown(
        fmt::format("runner mailbox closed after teardown: {}", kChannelClosed));
  }
  return TransportError::local(fmt::format("runner mailbox closed: {}", kChannelClosed));
}

std::string poll_body(const std::vector<std::string>& acks, PollFacts facts) {
  std::string out;
  // Room for an idle runner's poll at once.
  out.reserve(160);
  json::Writer w(out);
  w.begin_object();
  w.key("ack");
  w.begin_array();
  for (const std::string& a : acks) w.string(a);
  w.end_array();
  w.key("status");
  const std::string ts = util::format_rfc3339(facts.ts);
  if (facts.extra.is_null() || (facts.extra.is_object() && facts.extra.empty())) {
    // Written as they come, in name order: no tree to build on every poll.
    w.begin_object();
    w.key("in_flight_run");
    if (facts.in_flight_run) {
      w.string(facts.in_flight_run->to_string());
    } else {
      w.null();
    }
    w.key("status");
    w.string(wire_name(facts.status));
    w.key("ts");
    w.string(ts);
    w.end_object();
  } else {
    nlohmann::json& status = facts.extra;
    if (!status.contains("status")) status["status"] = std::string(wire_name(facts.status));
    if (!status.contains("in_flight_run")) {
      status["in_flight_run"] = facts.in_flight_run
                                    ? nlohmann::json(facts.in_flight_run->to_string())
                                    : nlohmann::json(nullptr);
    }
    if (!status.contains("ts")) status["ts"] = ts;
    json::write_json(w, status);
  }
  w.end_object();
  return out;
}

boost::asio::awaitable<TransportResult<void>> poll_runner_session(HttpLoopContext& ctx) {
  auto& t = ctx.transport;
  const std::string runner = t->runner_id.to_string();

  // 1. Acknowledgements: the queue first, then whatever the runner loop has
  // returned so far (never waiting for more).
  std::vector<std::string> taken(std::make_move_iterator(ctx.pending_acks.begin()),
                                 std::make_move_iterator(ctx.pending_acks.end()));
  ctx.pending_acks.clear();
  if (ctx.acks.valid()) {
    for (;;) {
      auto r = ctx.acks.try_recv();
      if (!r.value) break;
      taken.push_back(std::move(*r.value));
    }
  }
  // A poll the cloud did not accept took none of them: they go with the next
  // one, ahead of any made since, or the frames they answer stay unacknowledged.
  auto keep_unsent = [&ctx, &taken] {
    ctx.pending_acks.insert(ctx.pending_acks.begin(), taken.begin(), taken.end());
  };

  // 2-4. Heartbeat facts; the hooks add to a null value only when they have
  // something to say.
  PollFacts facts;
  facts.status = ctx.hooks->status();
  facts.in_flight_run = ctx.hooks->in_flight_run();
  facts.ts = t->wall->now();
  co_await ctx.hooks->add_heartbeat_facts(facts.extra);

  // 5. Token.
  auto token = co_await bearer_token(t);
  if (!token) {
    keep_unsent();
    co_return std::move(token).error();
  }

  // 6. Session.
  util::Uuid session_id;
  {
    auto g = co_await t->state.lock();
    if (!g->current_session) {
      keep_unsent();
      co_return TransportError::protocol("no active session");
    }
    session_id = g->current_session->session_id;
  }

  // 7. Request; its time-out follows the long-poll interval.
  constexpr std::uint64_t max_secs =
      std::numeric_limits<std::chrono::milliseconds::rep>::max() / 1000 - 5;
  const std::uint64_t limit_secs = std::min(ctx.long_poll_interval_secs, max_secs) + 5;
  HttpLoopContext::PollUrl& target = ctx.poll_url;
  if (target.url.empty() || target.session_id != session_id ||
      target.base_url != t->cloud.base_url) {
    target.url = runner_base_url(*t) + "/sessions/" + uuid_segment(session_id) + "/poll";
    target.session_id = session_id;
    target.base_url = t->cloud.base_url;
    target.refusal.reset();
    if (auto allowed = require_credential_url(target.url); !allowed) {
      target.refusal = std::move(allowed).error();
    }
  }
  if (target.refusal) {
    keep_unsent();
    co_return *target.refusal;
  }
  http::Request req("POST", target.url);
  req.header("Authorization", bearer_header(token->token));
  req.header("X-Runner-Id", runner);
  req.header("Content-Type", "application/json");
  req.with_body(poll_body(taken, std::move(facts)));
  req.with_timeout(std::chrono::milliseconds(static_cast<std::int64_t>(limit_secs) * 1000));
  // Every runner holds a poll open nearly all the time and most replies are
  // small, so it reads with curl's smallest buffer (1 KiB, against 16 KiB by
  // default): a large reply only takes more reads.
  req.with_receive_buffer(1024);

  // 8. Reply status.
  const util::Timestamp sent_at = t->wall->now();
  auto sent = co_await send_to_checked_url(t->cloud, std::move(req));
  if (!sent) {
    keep_unsent();
    co_return std::move(sent).error();
  }
  const http::Response& reply = *sent;
  if (!reply.head.is_success()) keep_unsent();
  if (reply.status() == 409) co_return TransportError::session_evicted(read_response_text(reply));
  if (!reply.head.is_success()) co_return co_await refused_reply_error(t, reply, token->token);
  auto decoded = decode_json_reply<PollResponse>(reply.body);
  if (!decoded) {
    co_return TransportError::protocol(fmt::format("poll body: {}", decoded.error().full()));
  }
  ctx.hooks->heartbeat_sent(sent_at);

  // 9. Frames, in order.
  ctx.polled_frames += decoded->messages.size();
  for (PollMessage& frame : decoded->messages) {
    std::string stream_id = frame.stream_id;
    // Refusals made so far, before this frame is looked up: it may be the
    // cloud's new offer of one of them.
    if (ctx.refused) {
      for (const std::string& mid : ctx.refused->take()) ctx.seen.forget(mid);
    }
    if (seen_frame_lookup(ctx.seen, frame.mid)) {
      log::debug(kHttpLogTarget, "dropping duplicate inbound frame",
                 {{"runner", runner}, {"mid", frame.mid}, {"kind", frame.type}});
      ctx.pending_acks.push_back(std::move(stream_id));
      continue;
    }
    auto msg = deserialize_server_msg(frame.body);
    if (!msg) {
      // Acknowledged: the cloud would hand it out again for ever, and no
      // later offer of it reads any better.
      log::warn(
          kHttpLogTarget,
          fmt::format("failed to parse server message {}: {}", frame.type, msg.error().message()),
          {{"runner", runner}, {"mid", frame.mid}, {"type", frame.type}, {"dropped", "acked"}});
      ctx.pending_acks.push_back(std::move(stream_id));
      continue;
    }
    // A liveness probe is answered by its acknowledgement alone: the runner
    // loop has nothing to do with it.
    if (msg->is<ServerMsg::Ping>()) {
      log::debug(kHttpLogTarget, "ping acknowledged", {{"runner", runner}, {"mid", frame.mid}});
      ctx.pending_acks.push_back(std::move(stream_id));
      continue;
    }
    if (msg->is<ServerMsg::ForceRefresh>()) {
      auto refreshed = co_await refresh_access_token_single_flight(t);
      if (!refreshed) {
        log::error(kHttpLogTarget,
                   fmt::format("force_refresh failed: {}", refreshed.error().to_string()),
                   {{"runner", runner}});
      }
      ctx.pending_acks.push_back(std::move(stream_id));
      continue;
    }
    auto frame_id = util::Uuid::parse(frame.mid);
    MailboxEntry entry{std::move(msg).value(), frame_id ? *frame_id : util::Uuid::new_v4(),
                       kProtocolVersion,       t->runner_id,
                       std::move(stream_id),   frame.mid};
    const bool delivered = co_await ctx.mailbox.send(std::move(entry));
    if (!delivered) {
      log::warn(kHttpLogTarget, fmt::format("mailbox send failed: {}", kChannelClosed),
                {{"runner", runner}});
      MailboxEntry unsent;
      co_return mailbox_closed_error(ctx.teardown, std::move(unsent));
    }
  }
  co_return TransportResult<void>();
}

}  // namespace korvel::cloud
