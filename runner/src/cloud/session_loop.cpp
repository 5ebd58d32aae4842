#include "cloud/session_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <variant>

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

// A back-off wait that a disconnect or a pause cuts short; which of them, if
// one did. A refresh the cloud accepts meanwhile (the cloud is back) ends it
// too, so the loop tries again at once.
boost::asio::awaitable<std::optional<SessionEnd>> back_off(const HttpLoopContext& ctx,
                                                           const EndRequests& ends,
                                                           std::chrono::seconds wait) {
  const async::NotifyListener refreshed = ctx.transport->refreshed.listen();
  auto woke =
      co_await async::select_biased(async::notified(ends.disconnect), async::notified(ends.pause),
                                    async::after(wait), async::notified(refreshed));
  if (woke.index() == 0) co_return SessionEnd::Disconnected;
  if (woke.index() == 1) co_return SessionEnd::Paused;
  co_return std::nullopt;
}

// Tells how long a run of failures has lasted, and caps the back-off low once
// it has lasted a while: a cloud that was away for minutes is reached again
// within kLongOutageBackoffCap of its return, not the usual cap.
class Outage {
 public:
  void failed() {
    if (!since_) since_ = async::now();
  }
  void over() { since_.reset(); }
  async::Duration lasted() const {
    return since_ ? async::now() - *since_ : async::Duration::zero();
  }
  std::chrono::seconds wait(std::chrono::seconds backoff) const {
    return lasted() >= kLongOutage ? std::min(backoff, kLongOutageBackoffCap) : backoff;
  }

 private:
  std::optional<async::TimePoint> since_;
};

// The runner's status while the link is in trouble (reconnecting) and back
// to idle once it is not; told only of changes.
class LinkTrouble {
 public:
  // A status left at reconnecting by the session before this one (its polls
  // failed, then the link was closed on request) is this one's to clear.
  explicit LinkTrouble(HttpLoopContext& ctx)
      : ctx_(ctx), reconnecting_(ctx.hooks->status() == RunnerStatus::Reconnecting) {}
  void operator()(bool trouble) {
    if (trouble == reconnecting_) return;
    reconnecting_ = trouble;
    ctx_.hooks->set_runner_status(trouble ? RunnerStatus::Reconnecting : RunnerStatus::Idle);
  }
  // Polls have failed for `lasted`: longer than one poll hold, and the runner
  // no longer says it is connected.
  void polls_failing(async::Duration lasted) {
    if (lost_ ||
        lasted <= std::chrono::seconds(std::max<std::uint64_t>(ctx_.long_poll_interval_secs, 1))) {
      return;
    }
    lost_ = true;
    ctx_.hooks->set_connected(false);
  }
  // A poll went through again.
  void polls_answered() {
    operator()(false);
    if (!lost_) return;
    lost_ = false;
    ctx_.hooks->set_connected(true);
  }

 private:
  HttpLoopContext& ctx_;
  bool reconnecting_;
  bool lost_ = false;  // connected was turned false by failing polls
};

// How a session's bootstrap ended: the session opened (with the cloud's
// reply), or a disconnect or a pause cut it short.
using Bootstrapped = std::variant<OpenSessionResponse, SessionEnd>;

// The bootstrap: opens the session, backing off between failed attempts; the
// error that ends the runner's loop otherwise. Its own coroutine, so that what
// it holds is let go once the session is open rather than kept in the frame
// of the poll loop for the session's whole life.
boost::asio::awaitable<TransportResult<Bootstrapped>> bootstrap(HttpLoopContext& ctx,
                                                                const EndRequests& ends,
                                                                LinkTrouble& link_trouble) {
  std::chrono::seconds backoff{1};
  Outage outage;
  // Opens refused for their token in a row: the first is tried again at once
  // with the token its refusal refreshed; only a second waits.
  std::uint32_t refusals = 0;
  for (;;) {
    auto r =
        co_await async::select_fair(async::task(open_attempt(ctx)),
                                    async::notified(ends.disconnect), async::notified(ends.pause));
    if (r.index() == 1) co_return TransportError::network("shutdown during bootstrap");
    if (r.index() == 2) {
      co_await close_runner_session(ctx.transport);
      co_return Bootstrapped(SessionEnd::Paused);
    }
    auto& attempt = *std::get<0>(r);
    if (attempt) co_return Bootstrapped(std::move(attempt).value());
    TransportError e = std::move(attempt).error();
    const std::string runner = ctx.transport->runner_id.to_string();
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
    outage.failed();
    const std::chrono::seconds wait = outage.wait(backoff);
    const std::uint32_t failures = ctx.hooks->bootstrap_failed();
    log::warn(
        kTarget, fmt::format("bootstrap failed; retrying: {}", e.to_string()),
        {{"runner", runner}, {"backoff_secs", wait.count()}, {"consecutive_failures", failures}});
    const std::optional<SessionEnd> cut = co_await back_off(ctx, ends, wait);
    if (cut == SessionEnd::Disconnected)
      co_return TransportError::network("shutdown during bootstrap");
    if (cut == SessionEnd::Paused) {
      co_await close_runner_session(ctx.transport);
      co_return Bootstrapped(SessionEnd::Paused);
    }
    backoff = doubled(backoff);
  }
}

// What the poll loop keeps between polls to pace its retries.
struct PollRetries {
  std::chrono::seconds backoff{1};
  std::uint32_t evictions = 0;
  // Polls refused for their token in a row.
  std::uint32_t refusals = 0;
  Outage outage;
};

// After a failed poll: waits as the error asks and reopens the session where it
// must. Nothing when the loop polls on; otherwise how the session ends (a
// disconnect or a pause during the wait), or the error that ends the runner's
// loop. Its own coroutine for the same reason as the bootstrap: a poll fails
// rarely, and what handling a failure takes need not stay in the loop's frame.
boost::asio::awaitable<std::optional<TransportResult<SessionEnd>>> after_failed_poll(
    HttpLoopContext& ctx, const EndRequests& ends, PollRetries& retries, LinkTrouble& link_trouble,
    TransportError e) {
  using Outcome = std::optional<TransportResult<SessionEnd>>;
  const std::string runner = ctx.transport->runner_id.to_string();
  retries.outage.failed();
  link_trouble.polls_failing(retries.outage.lasted());
  // The cloud refused the token itself: the poll refreshed it, and the
  // session opens again at once with the fresh one (a cloud that forgot its
  // tokens forgot its sessions too). Only a second refusal in a row waits.
  retries.refusals = is_token_refusal(e) ? retries.refusals + 1 : 0;
  if (retries.refusals == 1) {
    log::info(kTarget,
              fmt::format("poll refused the access token ({}); reopening with a fresh one",
                          token_refusal_code(e)),
              {{"runner", runner}});
    RunnerHello facts = build_session_open_facts(ctx);
    auto reopened = co_await open_runner_session(ctx.transport, std::move(facts));
    if (reopened) {
      link_trouble(false);  // the new session is open: nothing waits for a poll
      ctx.hooks->session_reopened();
      co_return Outcome();
    }
    e = std::move(reopened).error();
    retries.refusals = is_token_refusal(e) ? retries.refusals + 1 : 0;
  }
  // A wait that a disconnect or a pause cuts short ends the session.
  auto wait = [&ctx, &ends](std::chrono::seconds how_long) -> boost::asio::awaitable<Outcome> {
    const std::optional<SessionEnd> cut = co_await back_off(ctx, ends, how_long);
    if (!cut) co_return Outcome();
    co_await end_session(ctx);
    co_return Outcome(*cut);
  };
  if (retries.refusals > 1) {
    log::warn(kTarget,
              fmt::format("the cloud refused the access token again ({}); backing off",
                          token_refusal_code(e)),
              {{"runner", runner}, {"backoff_secs", retries.outage.wait(retries.backoff).count()}});
    Outcome cut = co_await wait(retries.outage.wait(retries.backoff));
    retries.backoff = doubled(retries.backoff);
    co_return cut;
  }
  switch (classify_session_error(e)) {
    case SessionErrorClass::Fatal:
      log::warn(kTarget, fmt::format("fatal transport error: {}", e.to_string()),
                {{"runner", runner}});
      co_return Outcome(std::move(e));
    case SessionErrorClass::Eviction: {
      if (retries.evictions < std::numeric_limits<std::uint32_t>::max()) ++retries.evictions;
      const auto backoff = eviction_backoff(retries.evictions);
      log::warn(kTarget, fmt::format("session evicted ({}); reopening", e.text()),
                {{"runner", runner},
                 {"consecutive", retries.evictions},
                 {"backoff_secs", backoff.count()}});
      if (Outcome cut = co_await wait(backoff)) co_return cut;
      RunnerHello facts = build_session_open_facts(ctx);
      auto reopened = co_await open_runner_session(ctx.transport, std::move(facts));
      if (!reopened) {
        log::warn(kTarget,
                  fmt::format("reopen after eviction failed: {}", reopened.error().to_string()),
                  {{"runner", runner}});
      } else {
        link_trouble(false);  // the new session is open: nothing waits for a poll
        ctx.hooks->session_reopened();
      }
      co_return Outcome();
    }
    case SessionErrorClass::Recoverable:
      log::debug(kTarget, fmt::format("recoverable transport error: {}", e.to_string()),
                 {{"runner", runner}});
      break;
    case SessionErrorClass::Other:
      log::error(kTarget, fmt::format("transport error: {}", e.to_string()), {{"runner", runner}});
      break;
  }
  Outcome cut = co_await wait(retries.outage.wait(retries.backoff));
  if (!cut) retries.backoff = doubled(retries.backoff);
  co_return cut;
}

// One session from its open to its end; the error that ended it otherwise.
// `ending` listens for the daemon's disconnect from the loop's start. This
// frame lives as long as the session: what only the bootstrap or a failed
// poll needs is in coroutines of their own.
boost::asio::awaitable<TransportResult<SessionEnd>> one_session(
    HttpLoopContext& ctx, const async::NotifyListener& ending) {
  const EndRequests ends{ending, ctx.pause.listen()};
  // A disconnect that came while the last session was still closing, or
  // while this one was being set up, is kept by the wanted state alone.
  if (link_paused(ctx)) co_return SessionEnd::Paused;

  LinkTrouble link_trouble(ctx);
  {
    auto opened = co_await bootstrap(ctx, ends, link_trouble);
    if (!opened) co_return std::move(opened).error();
    if (const SessionEnd* cut = std::get_if<SessionEnd>(&*opened)) co_return *cut;
    link_trouble(false);
    auto delivered = co_await deliver_open(ctx, std::get<OpenSessionResponse>(std::move(*opened)));
    if (!delivered) co_return std::move(delivered).error();
  }

  // Poll loop.
  PollRetries retries;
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
      retries = PollRetries();
      link_trouble.polls_answered();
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
    auto ended =
        co_await after_failed_poll(ctx, ends, retries, link_trouble, std::move(polled).error());
    if (ended) co_return std::move(*ended);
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
