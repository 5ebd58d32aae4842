// A pending approval request is a post somebody waits on: the cloud's user
// can answer only a request the cloud has, and the run (or chat turn) waits
// for that answer. So, as a run's ending, a request ends only on the cloud's
// own last word on it (cloud::is_final_refusal), or once nobody waits for its
// answer any more: its approval is no longer pending in the runner's router
// (decided, expired, or its run or turn gone). Until then it is tried with
// the back-off of a 5xx, again after each session open and every
// kApprovalPostRetry, always under its one idempotency key.
//
// runner_out_send hands every approval request of a direct sender to the
// runner's ApprovalPosts and returns at once: the request's sender (a run
// that must still see a cancel, a chat lane with other messages behind it)
// never waits on a cloud that is away.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/outbound.h"
#include "state/approval_router_handle.h"
#include "util/async/watch.h"
#include "util/uuid.h"

namespace korvel::state {

struct OutboundSender;

inline constexpr std::chrono::seconds kApprovalPostRetry{30};

// Whether the message is a run's or a chat's approval request.
bool is_approval_request(const cloud::ClientMsg& message);

class ApprovalPosts {
 public:
  explicit ApprovalPosts(std::shared_ptr<ApprovalRouterHandle> router);

  // The UUID the cloud knows an approval id by (a run's request names its
  // approval so); set by the daemon, which owns that rule. Without it a
  // run's request matches an approval whose id is the UUID's text.
  std::function<util::Uuid(std::string_view)> wire_id;

  // One request, with the scope and approval id the router keeps it under.
  struct Post {
    util::Uuid scope;
    cloud::RunnerOutbound envelope;
    bool failed_once = false;  // a try gave out: said once, and its delivery too
  };

  // Takes the request in charge. True for the caller that is to start the
  // reporter (report_approval_posts).
  bool add(cloud::RunnerOutbound envelope);
  std::vector<Post> list() const;
  bool contains(const util::Uuid& key) const;
  void remove(const util::Uuid& key);
  void mark_failed(const util::Uuid& key);
  bool empty() const;
  // The reporter ends only with nothing left: one added meanwhile keeps it.
  bool stop_reporting_if_done();
  void stop_reporting();
  // Cuts the reporter's wait short: a session opened.
  void kick();
  async::WatchReceiver<std::uint64_t> kicks() const { return kicks_rx_; }
  const std::shared_ptr<ApprovalRouterHandle>& router() const { return router_; }

  // Whether somebody still waits for the request's answer: its approval is
  // pending in the router under the request's scope. No router: nobody can
  // answer, so nobody waits.
  boost::asio::awaitable<bool> still_pending(const Post& post) const;

 private:
  std::shared_ptr<ApprovalRouterHandle> router_;
  mutable std::mutex m_;
  std::map<util::Uuid, Post> posts_;  // by idempotency key
  std::uint64_t next_order_ = 0;
  std::map<std::uint64_t, util::Uuid> order_;  // oldest first
  bool reporting_ = false;
  async::WatchSender<std::uint64_t> kicks_tx_;
  async::WatchReceiver<std::uint64_t> kicks_rx_;
};

// Posts every request of `posts` until each has its end (above), oldest
// first; waits for a kick or kApprovalPostRetry between passes; ends once none
// is left. `sender` is the runner's direct sender.
boost::asio::awaitable<void> report_approval_posts(std::shared_ptr<ApprovalPosts> posts,
                                                   OutboundSender sender);

}  // namespace korvel::state
