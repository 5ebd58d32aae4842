#include "cloud/session_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "cloud/access_token.h"
#include "cloud/http_client.h"
#include "util/async/clock.h"
#include "util/async/select.h"
#include "util/async/timeout.h"
#include "util/log.h"

namespace korvel::cloud {

namespace log = util::log;

namespace {

constexpr std::string_view kTarget = kHttpLogTarget;

std::chrono::seconds doubled(std::chrono::seconds backoff) {
  return std::min(backoff * 2, std::chrono::seconds(kSessionBackoffCap));
}

// One bootstrap attempt: a token first (its failure ends the attempt), then the open.
boost::asio::awaitable<std::optional<TransportResult<OpenSessionResponse>>> open_attempt(
    HttpLoopContext& ctx) {
  auto token = co_await bearer_token(ctx.transport);
  if (!token) co_return TransportResult<OpenSessionResponse>(std::move(token).error());
  RunnerHello facts = build_session_open_facts(ctx);
  auto open = co_await open_runner_session(ctx.transport, std::move(facts));
  co_return std::move(open);
}

boost::asio::awaitable<std::optional<TransportResult<void>>> poll_attempt(HttpLoopContext& ctx) {
  auto r = co_await poll_runner_session(ctx);
  co_return std::move(r);
}

bool torn_down(const HttpLoopContext& ctx) { return ctx.teardown && ctx.teardown->load(); }

// Whether the link was last asked to be closed; without a wanted state (a
// loop run on its own) only the notifications count.
bool link_paused(const HttpLoopContext& ctx) { return ctx.paused && ctx.paused->load(); }
bool stays_paused(const HttpLoopContext& ctx) { return !ctx.paused || ctx.paused->load(); }

// The session ends (the runner torn down, the daemon stopping, the link
// closed on request): what the runner handled last is acknowledged in one last
// poll, bounded, whose frames nobody takes (they stay unacknowledged for the
// cloud), and the session is closed. Without it the cloud offers the handled
// messages again to the next session, which runs them a second time.
boost::asio::awaitable<void> end_session(HttpLoopContext& ctx) {
  bool unsent = !ctx.pending_acks.empty();
  if (!unsent && ctx.acks.valid()) {
    auto next = ctx.acks.try_recv();
    if (next.value) {
      ctx.pending_acks.push_back(std::move(*next.value));
      unsent = true;
    }
  }
  if (unsent) {
    auto last = co_await async::with_timeout(poll_runner_session(ctx), kFinalCloseLimit);
    (void)last;  // its frames were never for this runner to handle
  }
  co_await async::with_timeout(close_runner_session(ctx.transport), kFinalCloseLimit);
}

MailboxEntry session_entry(const HttpLoopContext& ctx, ServerMsg msg) {
  return MailboxEntry{std::move(msg), util::Uuid::new_v4(), kProtocolVersion,
                      ctx.transport->runner_id, std::nullopt};
}

// Hands the welcome, resume_ack and redeliver of the bootstrap open to the mailbox.
boost::asio::awaitable<TransportResult<void>> deliver_open(HttpLoopContext& ctx,
                                                           OpenSessionResponse open) {
  const std::string runner = ctx.transport->runner_id.to_string();
  ctx.hooks->session_opened();
  ctx.long_poll_interval_secs =
      open.welcome.long_poll_interval_secs
          ? std::min(*open.welcome.long_poll_interval_secs, kMaxLongPollIntervalSecs)
          : kDefaultLongPollIntervalSecs;

  ServerMsg::Welcome welcome;
  welcome.server_time = open.welcome.server_time.value_or(ctx.transport->wall->now());
  welcome.protocol_version = open.welcome.protocol_version.value_or(kProtocolVersion);
  welcome.min_runner_version = open.welcome.min_runner_version;
  welcome.latest_runner_version = open.welcome.latest_runner_version;
  welcome.heartbeat_interval_secs = ctx.long_poll_interval_secs;

  std::vector<MailboxEntry> entries;
  entries.push_back(session_entry(ctx, ServerMsg(std::move(welcome))));
  if (open.resume_ack && !open.resume_ack->is_null()) {
    auto msg = deserialize_server_msg(*open.resume_ack);
    if (msg) entries.push_back(session_entry(ctx, std::move(msg).value()));
  }
  if (open.redeliver && !open.redeliver->is_null()) {
    auto msg = deserialize_server_msg(*open.redeliver);
    if (msg) {
      log::info(kTarget, "session open redelivered an outstanding run", {{"runner", runner}});
      entries.push_back(session_entry(ctx, std::move(msg).value()));
    } else {
      log::warn(kTarget, "ignoring unparseable redeliver payload from session open",
                {{"runner", runner}, {"error", msg.error().message()}});
    }
  }
  for (auto& entry : entries) {
    const bool sent = co_await ctx.mailbox.send(std::move(entry));
    if (!sent) {
      MailboxEntry unsent;
      co_return mailbox_closed_error(ctx.teardown, std::move(unsent));
    }
  }
  co_return TransportResult<void>();
}

}  // namespace

SessionErrorClass classify_session_error(const TransportError& e) {
  using K = TransportError::Kind;
  switch (e.kind()) {
    case K::RefreshTokenReplayed:
    case K::MembershipRevoked:
    case K::MachineTokenRevoked:
    case K::DevMachineRevoked:
    case K::RunnerRevoked:
    case K::RunnerIdMismatch:
    case K::InvalidRefreshToken:
    case K::Local:
    case K::LocalTeardown:
      return SessionErrorClass::Fatal;
    case K::SessionEvicted:
      return SessionErrorClass::Eviction;
    case K::Network:
    case K::Timeout:
    case K::Connect:
    case K::AccessTokenExpired:
    case K::RateLimited:
    case K::Server:
      return SessionErrorClass::Recoverable;
    default:
      return SessionErrorClass::Other;
  }
}

std::chrono::seconds eviction_backoff(std::uint32_t consecutive) {
  const std::uint32_t exp = std::min<std::uint32_t>(consecutive, 5);
  return std::min(std::chrono::seconds(1LL << exp), std::chrono::seconds(kSessionBackoffCap));
}

RunnerHello build_session_open_facts(const HttpLoopContext& ctx) {
  RunnerHello facts = ctx.hello;
  facts.status = ctx.hooks->status();
  facts.in_flight_run = ctx.hooks->in_flight_run();
  return facts;
}

namespace {

// What ended one session: the daemon's disconnect (the loop is over), or a
// pause of the link (runner_disconnect: the session closes, the runner stays).
enum class SessionEnd { Disconnected, Paused };

// What a disconnect or a pause of the link asked since the session began, if
// anything. The notifiers keep no permit: listening from the start is what
// keeps a request that comes while the loop handles a reply or backs off.
struct EndRequests {
  async::NotifyListener disconnect;
  async::NotifyListener pause;
};

// A back-off wait that a disconnect or a pause cuts short; which of them, if one did.
boost::asio::awaitable<std::optional<SessionEnd>> back_off(const EndRequests& ends,
                                                           std::chrono::seconds wait) {
  auto woke = co_await async::select_biased(async::notified(ends.disconnect),
                                            async::notified(ends.pause), async::after(wait));
  if (woke.index() == 0) co_return SessionEnd::Disconnected;
  if (woke.index() == 1) co_return SessionEnd::Paused;
  co_return std::nullopt;
}

// One session from its open to its end; the error that ended it otherwise.
// `ending` listens for the daemon's disconnect from the loop's start.
boost::asio::awaitable<TransportResult<SessionEnd>> one_session(
    HttpLoopContext& ctx, const async::NotifyListener& ending) {
  const std::string runner = ctx.transport->runner_id.to_string();
  const EndRequests ends{ending, ctx.pause.listen()};
  // A disconnect that came while the last session was still closing, or
  // while this one was being set up, is kept by the wanted state alone.
  if (link_paused(ctx)) co_return SessionEnd::Paused;

  // Bootstrap.
  bool reconnecting = false;
  auto link_trouble = [&ctx, &reconnecting](bool trouble) {
    if (trouble == reconnecting) return;
    reconnecting = trouble;
    ctx.hooks->set_runner_status(trouble ? RunnerStatus::Reconnecting : RunnerStatus::Idle);
  };
  std::chrono::seconds backoff{1};
  // Opens refused for their token in a row: the first is tried again at once
  // with the token its refusal refreshed; only a second waits.
  std::uint32_t refusals = 0;
  std::optional<OpenSessionResponse> opened;
  while (!opened) {
    auto r =
        co_await async::select_fair(async::task(open_attempt(ctx)),
                                    async::notified(ends.disconnect), async::notified(ends.pause));
    if (r.index() == 1) co_return TransportError::network("shutdown during bootstrap");
    if (r.index() == 2) {
      co_await close_runner_session(ctx.transport);
      co_return SessionEnd::Paused;
    }
    auto& attempt = *std::get<0>(r);
    if (attempt) {
      opened = std::move(attempt).value();
      break;
    }
    TransportError e = std::move(attempt).error();
    if (classify_session_error(e) == SessionErrorClass::Fatal) {
      log::warn(kTarget, fmt::format("fatal error during bootstrap: {}", e.to_string()),
                {{"runner", runner}});
      co_return e;
    }
    refusals = is_token_refusal(e) ? refusals + 1 : 0;
    if (refusals == 1) {
      log::info(kTarget,
                fmt::format("session open refused the access token ({}); opening again with a "
                            "fresh one",
                            token_refusal_code(e)),
                {{"runner", runner}});
      continue;
    }
    link_trouble(true);
    const std::uint32_t failures = ctx.hooks->bootstrap_failed();
    log::warn(kTarget, fmt::format("bootstrap failed; retrying: {}", e.to_string()),
              {{"runner", runner},
               {"backoff_secs", backoff.count()},
               {"consecutive_failures", failures}});
    const std::optional<SessionEnd> cut = co_await back_off(ends, backoff);
    if (cut == SessionEnd::Disconnected)
      co_return TransportError::network("shutdown during bootstrap");
    if (cut == SessionEnd::Paused) {
      co_await close_runner_session(ctx.transport);
      co_return SessionEnd::Paused;
    }
    backoff = doubled(backoff);
  }

  link_trouble(false);
  auto delivered = co_await deliver_open(ctx, std::move(*opened));
  if (!delivered) co_return std::move(delivered).error();

  // Poll loop.
  backoff = std::chrono::seconds(1);
  std::uint32_t evictions = 0;
  refusals = 0;
  for (;;) {
    if (torn_down(ctx)) {
      co_await end_session(ctx);
      co_return SessionEnd::Disconnected;
    }
    const async::TimePoint started = async::now();
    const std::uint64_t frames_before = ctx.polled_frames;
    auto r =
        co_await async::select_fair(async::task(poll_attempt(ctx)),
                                    async::notified(ends.disconnect), async::notified(ends.pause));
    if (r.index() != 0) {
      co_await end_session(ctx);
      co_return r.index() == 1 ? SessionEnd::Disconnected : SessionEnd::Paused;
    }
    auto& polled = *std::get<0>(r);
    if (polled) {
      backoff = std::chrono::seconds(1);
      evictions = 0;
      refusals = 0;
      link_trouble(false);
      // A cloud that answers a poll at once with nothing must not make the
      // loop spin: the next poll starts a second after this one did.
      if (ctx.polled_frames == frames_before) {
        const async::TimePoint next = started + kMinEmptyPollSpacing;
        if (async::now() < next) {
          auto woke = co_await async::select_biased(
              async::notified(ends.disconnect), async::notified(ends.pause), async::until(next));
          if (woke.index() != 2) {
            co_await end_session(ctx);
            co_return woke.index() == 0 ? SessionEnd::Disconnected : SessionEnd::Paused;
          }
        }
      }
      continue;
    }
    link_trouble(true);
    TransportError e = std::move(polled).error();
    // The cloud refused the token itself: the poll refreshed it, and the
    // session opens again at once with the fresh one (a cloud that forgot its
    // tokens forgot its sessions too). Only a second refusal in a row waits.
    refusals = is_token_refusal(e) ? refusals + 1 : 0;
    if (refusals == 1) {
      log::info(kTarget,
                fmt::format("poll refused the access token ({}); reopening with a fresh one",
                            token_refusal_code(e)),
                {{"runner", runner}});
      RunnerHello facts = build_session_open_facts(ctx);
      auto reopened = co_await open_runner_session(ctx.transport, std::move(facts));
      if (reopened) continue;
      e = std::move(reopened).error();
      refusals = is_token_refusal(e) ? refusals + 1 : 0;
    }
    if (refusals > 1) {
      log::warn(kTarget,
                fmt::format("the cloud refused the access token again ({}); backing off",
                            token_refusal_code(e)),
                {{"runner", runner}, {"backoff_secs", backoff.count()}});
      if (const std::optional<SessionEnd> cut = co_await back_off(ends, backoff)) {
        co_await end_session(ctx);
        co_return *cut;
      }
      backoff = doubled(backoff);
      continue;
    }
    switch (classify_session_error(e)) {
      case SessionErrorClass::Fatal:
        log::warn(kTarget, fmt::format("fatal transport error: {}", e.to_string()),
                  {{"runner", runner}});
        co_return e;
      case SessionErrorClass::Eviction: {
        if (evictions < std::numeric_limits<std::uint32_t>::max()) ++evictions;
        const auto wait = eviction_backoff(evictions);
        log::warn(kTarget, fmt::format("session evicted ({}); reopening", e.text()),
                  {{"runner", runner}, {"consecutive", evictions}, {"backoff_secs", wait.count()}});
        if (const std::optional<SessionEnd> cut = co_await back_off(ends, wait)) {
          co_await end_session(ctx);
          co_return *cut;
        }
        RunnerHello facts = build_session_open_facts(ctx);
        auto reopened = co_await open_runner_session(ctx.transport, std::move(facts));
        if (!reopened) {
          log::warn(kTarget,
                    fmt::format("reopen after eviction failed: {}", reopened.error().to_string()),
                    {{"runner", runner}});
        }
        break;
      }
      case SessionErrorClass::Recoverable:
        log::debug(kTarget, fmt::format("recoverable transport error: {}", e.to_string()),
                   {{"runner", runner}});
        if (const std::optional<SessionEnd> cut = co_await back_off(ends, backoff)) {
          co_await end_session(ctx);
          co_return *cut;
        }
        backoff = doubled(backoff);
        break;
      case SessionErrorClass::Other:
        log::error(kTarget, fmt::format("transport error: {}", e.to_string()),
                   {{"runner", runner}});
        if (const std::optional<SessionEnd> cut = co_await back_off(ends, backoff)) {
          co_await end_session(ctx);
          co_return *cut;
        }
        backoff = doubled(backoff);
        break;
    }
  }
}

}  // namespace

boost::asio::awaitable<TransportResult<void>> runner_session_loop(HttpLoopContext& ctx) {
  // The URL is checked once up front: a cloud URL that may not carry
  // credentials is a configuration fault no retry cures.
  auto allowed = require_credential_url(ctx.transport->cloud.base_url + "/api/v1/");
  if (!allowed) co_return std::move(allowed).error();
  const async::NotifyListener ending = ctx.disconnect.listen();
  for (;;) {
    auto ended = co_await one_session(ctx, ending);
    if (!ended) co_return std::move(ended).error();
    if (*ended == SessionEnd::Disconnected) co_return TransportResult<void>();
    // Paused: the runner stays configured and its run goes on; what it posts
    // meanwhile waits in its outbound queue. The session opens again on
    // runner_reconnect.
    ctx.hooks->set_connected(false);
    // Listening before the wanted state is read: a reconnect that came while
    // the session was closing has already changed it, one that comes after
    // wakes the listener.
    const async::NotifyListener resumed = ctx.resume.listen();
    if (stays_paused(ctx)) {
      log::info(kTarget, "session closed on request; waiting for a reconnect",
                {{"runner", ctx.transport->runner_id.to_string()}});
      auto woke = co_await async::select_biased(async::notified(ending), async::notified(resumed));
      if (woke.index() == 0) co_return TransportResult<void>();
    }
    log::info(kTarget, "reconnecting on request",
              {{"runner", ctx.transport->runner_id.to_string()}});
  }
}

boost::asio::awaitable<void> run_runner_session(HttpLoopContext ctx) {
  auto outcome = co_await runner_session_loop(ctx);
  if (outcome) co_return;
  const TransportError& e = outcome.error();
  if (e.kind() == TransportError::Kind::LocalTeardown) {
    log::info(kTarget, fmt::format("http loop exited after runner teardown: {}", e.to_string()));
  } else {
    log::error(kTarget, fmt::format("http loop exited: {}", e.to_string()));
  }
  ctx.hooks->session_ended(e);
  ctx.hooks->set_connected(false);
  co_await async::with_timeout(close_runner_session(ctx.transport), kFinalCloseLimit);
  if (e.kind() == TransportError::Kind::Local) {
    log::error(kTarget, "http loop hit a local invariant failure; requesting daemon restart");
    ctx.hooks->request_daemon_shutdown();
  }
}

}  // namespace korvel::cloud
