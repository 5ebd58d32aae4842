/*
 * Holds approval requests until the cloud takes or refuses them, or until nobody waits for the
 * answer. add files a request under its envelope id and tells one caller to start
 * report_approval_posts, which goes through a copy of the list in order of arrival, has try_post
 * make one delivery at a time, and removes or keeps the request by the outcome. The posts, their
 * order and the reporting flag share one mutex, which is not held across a co_await. A watched
 * counter cuts short both a running delivery and the wait between passes.
 */
#include "state/approval_posts.h"

#include <optional>
#include <utility>

#include "state/outbound_sender.h"
#include "util/async/runtime.h"
#include "util/async/select.h"
#include "util/async/timeout.h"
#include "util/log.h"

namespace korvel::state {

namespace {

constexpr std::string_view kApprovalPostTarget = "korvel::daemon::outbound";

using cloud::ClientMsg;

// The router's scope of the request: its run, or its chat session.
util::Uuid scope_of(const ClientMsg& message) {
  if (const auto* run = message.get_if<ClientMsg::ApprovalRequest>()) return run->run_id;
  if (const auto* chat = message.get_if<ClientMsg::ChatApprovalRequest>()) {
    return chat->chat_session_id;
  }
  return util::Uuid();
}

// What a log line names of a request.
struct Named {
  // A view that only ever points at string literals; the other fields own their text because ids
  // are turned into temporary strings.
  std::string_view scope_key = "run_id";
  std::string scope;
  std::string approval;
  std::string type;
};

Named named(const ApprovalPosts::Post& post) {
  const ClientMsg& m = post.envelope.message;
  Named n;
  n.type = std::string(m.tag());
  n.scope = post.scope.to_string();
  if (const auto* run = m.get_if<ClientMsg::ApprovalRequest>()) {
    n.approval = run->approval_id.to_string();
  } else if (const auto* chat = m.get_if<ClientMsg::ChatApprovalRequest>()) {
    n.scope_key = "chat_session_id";
    n.approval = chat->local_approval_id;
  }
  return n;
}

void log_post(util::log::Level level, std::string_view message, const ApprovalPosts::Post& post) {
  const Named n = named(post);
  util::log::write(level, kApprovalPostTarget, message,
                   {{n.scope_key, n.scope}, {"approval_id", n.approval}, {"type", n.type}});
}

// Delivered, Refused and Withdrawn each end the request; Pending leaves it for a later pass.
enum class Tried { Delivered, Refused, Pending, Withdrawn };

// One delivery of the request (the post's own tries, until the cloud's last
// word), cut short once nobody waits for the answer.
// A session that opens meanwhile starts the post again at once: its back-off
// was for the link that went.
async::awaitable<Tried> try_post(const ApprovalPosts& posts, const ApprovalPosts::Post& post,
                                 const OutboundSender& sender,
                                 async::WatchReceiver<std::uint64_t>& kicks) {
  const std::shared_ptr<ApprovalRouterHandle>& router = posts.router();
  // Listening begins before the pending check, so an approval settled between the two still wakes
  // the select below. In the other order that change could be missed.
  async::NotifyListener changed = router->change_signal().listen();
  if (!co_await posts.still_pending(post)) co_return Tried::Withdrawn;
  async::executor ex = co_await boost::asio::this_coro::executor;
  async::TaskHandle<SendOutcome> handle;
  // Stops the delivery on every way out, an exception included. It refers to the handle rather
  // than copying it, so it cancels whichever task was started last.
  struct CancelOnExit {
    async::TaskHandle<SendOutcome>& h;
    ~CancelOnExit() { h.cancel(); }
  } cancel_on_exit{handle};
  bool start = true;
  for (;;) {
    if (start) {
      handle.cancel();
      // Earlier kicks are used up by the delivery about to start; one that comes after this point
      // starts it again.
      kicks.mark_seen();
      handle = async::spawn(ex, runner_out_deliver_now(sender, post.envelope));
      start = false;
    }
    // After a wake by the router alone the task still runs, and the same handle is joined again
    // instead of sending a second time.
    auto joined = handle.join();
    // The delivery stands first, so when it has finished its outcome is used even if a kick or a
    // router change is ready too.
    auto woke = co_await async::select_biased(
        async::task(std::move(joined)), async::notified(std::move(changed)), async::changed(kicks));
    if (woke.index() == 0) {
      std::optional<SendOutcome>& outcome = std::get<0>(woke);
      // The task ended without an outcome, so nothing shows that the cloud has the request, and it
      // is kept.
      if (!outcome) co_return Tried::Pending;
      if (outcome->status.ok()) co_return Tried::Delivered;
      co_return outcome->refused ? Tried::Refused : Tried::Pending;
    }
    // A kick only asks for a restart; the pending check below comes first, so a request nobody
    // waits for is not sent again.
    if (woke.index() == 2) start = true;
    changed = router->change_signal().listen();
    if (!co_await posts.still_pending(post)) co_return Tried::Withdrawn;
  }
}

}  // namespace

bool is_approval_request(const ClientMsg& message) {
  return message.is<ClientMsg::ApprovalRequest>() || message.is<ClientMsg::ChatApprovalRequest>();
}

ApprovalPosts::ApprovalPosts(std::shared_ptr<ApprovalRouterHandle> router)
    : router_(std::move(router)) {
  std::tie(kicks_tx_, kicks_rx_) = async::watch<std::uint64_t>(0);
}

bool ApprovalPosts::add(cloud::RunnerOutbound envelope) {
  bool start = false;
  {
    std::lock_guard lock(m_);
    // The key and the scope are read out before the envelope is moved into its Post.
    const util::Uuid key = envelope.id;
    const util::Uuid scope = scope_of(envelope.message);
    // A key already in hand keeps its first post and its place in the order; the second envelope
    // is not used.
    if (posts_.emplace(key, Post{scope, std::move(envelope)}).second) {
      order_.emplace(next_order_++, key);
    }
    // Setting the flag in the same locked section as the insert gives true to just one of several
    // simultaneous callers, so two reporters are not started.
    start = !std::exchange(reporting_, true);
  }
  // A reporter that waits between passes goes at once.
  if (!start) kick();
  return start;
}

std::vector<ApprovalPosts::Post> ApprovalPosts::list() const {
  std::lock_guard lock(m_);
  std::vector<Post> out;
  out.reserve(order_.size());
  for (const auto& [order, key] : order_) out.push_back(posts_.at(key));
  return out;
}

bool ApprovalPosts::contains(const util::Uuid& key) const {
  std::lock_guard lock(m_);
  return posts_.contains(key);
}

void ApprovalPosts::remove(const util::Uuid& key) {
  std::lock_guard lock(m_);
  if (posts_.erase(key) == 0) return;
  // order_ is keyed by number, so the entry is found by its value. Left behind, it would make list
  // throw at posts_.at.
  std::erase_if(order_, [&](const auto& kv) { return kv.second == key; });
}

void ApprovalPosts::mark_failed(const util::Uuid& key) {
  std::lock_guard lock(m_);
  // The reporter works on copies from list, so the mark must go on the stored post to be seen in
  // the next pass. The post may be gone by now, and then nothing happens.
  if (auto it = posts_.find(key); it != posts_.end()) it->second.failed_once = true;
}

bool ApprovalPosts::empty() const {
  std::lock_guard lock(m_);
  return posts_.empty();
}

// The check and the clearing are one step under the lock. An add before it leaves a post that
// keeps the reporter going; an add after it finds the flag false and is told to start a new one.
bool ApprovalPosts::stop_reporting_if_done() {
  std::lock_guard lock(m_);
  if (!posts_.empty()) return false;
  reporting_ = false;
  return true;
}

void ApprovalPosts::stop_reporting() {
  std::lock_guard lock(m_);
  reporting_ = false;
}

void ApprovalPosts::kick() {
  // The number itself carries no meaning; only its change wakes the receivers.
  kicks_tx_.send_modify([](std::uint64_t& n) { ++n; });
}

boost::asio::awaitable<bool> ApprovalPosts::still_pending(const Post& post) const {
  if (!router_) co_return false;
  const ClientMsg& m = post.envelope.message;
  std::vector<std::pair<util::Uuid, ipc::ApprovalRecord>> pending =
      co_await router_->list_pending_scoped();
  for (const auto& [scope, record] : pending) {
    if (scope != post.scope) continue;
    // A chat request carries the router's own approval id, compared as text, whereas a run's
    // request carries a UUID the record's id must first be turned into.
    if (const auto* chat = m.get_if<ClientMsg::ChatApprovalRequest>()) {
      if (record.approval_id == chat->local_approval_id) co_return true;
      continue;
    }
    if (const auto* run = m.get_if<ClientMsg::ApprovalRequest>()) {
      // Without wire_id, an approval id that is not the text of a UUID matches nothing, and the
      // request then counts as withdrawn.
      if (wire_id) {
        if (wire_id(record.approval_id) == run->approval_id) co_return true;
      } else if (auto parsed = util::Uuid::parse(record.approval_id);
                 parsed.ok() && *parsed == run->approval_id) {
        co_return true;
      }
    }
  }
  co_return false;
}

boost::asio::awaitable<void> report_approval_posts(std::shared_ptr<ApprovalPosts> posts,
                                                   OutboundSender sender) {
  // When the coroutine ends by an exception or is destroyed while waiting, this clears the flag,
  // so the next add starts a new reporter for the posts still held. After a normal end it must
  // not: the flag is already cleared, and a new reporter may have set it again.
  struct Reporting {
    ApprovalPosts& posts;
    bool done = false;
    ~Reporting() {
      if (!done) posts.stop_reporting();
    }
  } reporting{*posts};
  async::WatchReceiver<std::uint64_t> kicks = posts->kicks();
  for (;;) {
    // add inserts before it kicks, so every kick seen by now belongs to a request the list below
    // already includes.
    kicks.mark_seen();
    for (const ApprovalPosts::Post& post : posts->list()) {
      const Tried tried = co_await try_post(*posts, post, sender, kicks);
      const util::Uuid key = post.envelope.id;
      switch (tried) {
        case Tried::Delivered:
          // Only a request whose failure was logged gets a line for its delivery; one taken at the
          // first pass stays silent.
          if (post.failed_once) {
            log_post(util::log::Level::kInfo, "the cloud has taken an approval request", post);
          }
          posts->remove(key);
          break;
        case Tried::Refused:
          log_post(util::log::Level::kWarn,
                   "the cloud refused an approval request; it is not sent again (the approval "
                   "can still be decided here)",
                   post);
          posts->remove(key);
          break;
        case Tried::Withdrawn:
          posts->remove(key);
          break;
        case Tried::Pending:
          // The post stays stored in its old place. Later passes get copies with the mark set, so
          // the warning is written once per request however long the cloud is away.
          if (!post.failed_once) {
            posts->mark_failed(key);
            log_post(util::log::Level::kWarn,
                     "the cloud has not taken an approval request; it is sent again after the "
                     "next session open and every 30 s while it waits",
                     post);
          }
          break;
      }
    }
    if (posts->stop_reporting_if_done()) {
      reporting.done = true;
      co_return;
    }
    // A request added meanwhile goes at once (add kicks); a settled one is
    // found at the next pass.
    auto kicked = kicks.changed();
    (void)co_await async::with_timeout(std::move(kicked), kApprovalPostRetry);
  }
}

}  // namespace korvel::state
