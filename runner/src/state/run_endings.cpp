#include "state/run_endings.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "util/async/async.h"
#include "util/async/timeout.h"
#include "util/log.h"
#include "util/time.h"

namespace korvel::state {
namespace {

namespace fs = std::filesystem;
using cloud::ClientMsg;
constexpr std::string_view kEndingTarget = "korvel::daemon::outbound";

nlohmann::json event_json(const cloud::MirroredRunEvent& e) {
  return {{"seq", e.seq}, {"kind", e.kind}, {"payload", e.payload}};
}

std::optional<cloud::MirroredRunEvent> event_from(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto seq = j.find("seq");
  auto kind = j.find("kind");
  if (seq == j.end() || !seq->is_number_unsigned() || kind == j.end() || !kind->is_string()) {
    return std::nullopt;
  }
  auto made = cloud::MirroredRunEvent::from_seq(seq->get<std::uint64_t>(), kind->get<std::string>(),
                                                j.value("payload", nlohmann::json()));
  if (!made.ok()) return std::nullopt;
  return std::move(made).value();
}

std::optional<util::Timestamp> time_at(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  auto t = util::parse_rfc3339(it->get<std::string>());
  if (!t.ok()) return std::nullopt;
  return *t;
}

std::optional<std::string> text_at(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<cloud::TokenUsage> tokens_at(const nlohmann::json& j) {
  auto it = j.find("tokens");
  if (it == j.end() || !it->is_object()) return std::nullopt;
  return cloud::TokenUsage{it->value("input", std::uint64_t{0}),
                           it->value("output", std::uint64_t{0}),
                           it->value("total", std::uint64_t{0})};
}

// The terminal message as serialize_client_msg wrote it.
std::optional<ClientMsg> ending_from(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  const std::optional<std::string> type = text_at(j, "type");
  const std::optional<std::string> run = text_at(j, "run_id");
  if (!type || !run) return std::nullopt;
  auto run_id = util::Uuid::parse(*run);
  if (!run_id.ok()) return std::nullopt;
  if (*type == "run_completed") {
    auto ended = time_at(j, "ended_at");
    if (!ended) return std::nullopt;
    return ClientMsg(ClientMsg::RunCompleted{*run_id, j.value("done_payload", nlohmann::json()),
                                             *ended, tokens_at(j), text_at(j, "model")});
  }
  if (*type == "run_failed") {
    auto ended = time_at(j, "ended_at");
    auto reason = cloud::parse_failure_reason(text_at(j, "reason").value_or(""));
    if (!ended || !reason) return std::nullopt;
    return ClientMsg(ClientMsg::RunFailed{*run_id, *reason, text_at(j, "detail"), *ended,
                                          tokens_at(j), text_at(j, "model")});
  }
  if (*type == "run_cancelled") {
    auto cancelled = time_at(j, "cancelled_at");
    if (!cancelled) return std::nullopt;
    return ClientMsg(
        ClientMsg::RunCancelled{*run_id, *cancelled, tokens_at(j), text_at(j, "model")});
  }
  return std::nullopt;
}

std::optional<RunEnding> ending_of(const PendingRecord& record) {
  if (record.state != kRunEnding) return std::nullopt;
  auto j = nlohmann::json::parse(record.data, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto key = util::Uuid::parse(j.value("key", ""));
  auto events_key = util::Uuid::parse(j.value("events_key", ""));
  std::optional<ClientMsg> message = ending_from(j.value("message", nlohmann::json()));
  if (!key.ok() || !events_key.ok() || !message) return std::nullopt;
  RunEnding out;
  out.run_id = record.id;
  out.ending = cloud::RunnerOutbound{*key, std::move(*message)};
  out.events_key = *events_key;
  if (auto events = j.find("events"); events != j.end() && events->is_array()) {
    for (const nlohmann::json& e : *events) {
      if (auto event = event_from(e)) out.events.push_back(std::move(*event));
    }
  }
  out.dropped_events = j.value("dropped_events", std::uint64_t{0});
  return out;
}

}  // namespace

PendingRecords run_pending_records(const fs::path& runner_dir) {
  return PendingRecords(runner_dir / "pending" / "runs");
}

bool is_run_ending(const ClientMsg& message) {
  return message.is<ClientMsg::RunCompleted>() || message.is<ClientMsg::RunFailed>() ||
         message.is<ClientMsg::RunCancelled>();
}

std::optional<util::Uuid> message_run_id(const ClientMsg& message) {
  const cloud::OutboundRoute route = cloud::outbound_route(message);
  using Op = cloud::OutboundRoute::Operation;
  if (route.operation == Op::RunAction || route.operation == Op::RunEvents ||
      route.operation == Op::RunQueued) {
    return route.run_id;
  }
  return std::nullopt;
}

Status keep_run_ending(const fs::path& runner_dir, const RunEnding& ending) {
  auto message = cloud::serialize_client_msg(ending.ending.message);
  if (!message) return Err(message.error().to_error());
  nlohmann::json events = nlohmann::json::array();
  for (const cloud::MirroredRunEvent& e : ending.events) events.push_back(event_json(e));
  nlohmann::ordered_json data = {{"key", ending.ending.id.to_string()},
                                 {"message", *message},
                                 {"events_key", ending.events_key.to_string()},
                                 {"events", std::move(events)},
                                 {"dropped_events", ending.dropped_events}};
  const std::string text = data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return run_pending_records(runner_dir).put({ending.run_id, std::string(kRunEnding), text});
}

std::optional<RunEnding> load_run_ending(const fs::path& runner_dir, const util::Uuid& run_id) {
  std::optional<PendingRecord> record = run_pending_records(runner_dir).get(run_id);
  if (!record) return std::nullopt;
  return ending_of(*record);
}

std::vector<util::Uuid> pending_run_endings(const fs::path& runner_dir) {
  std::vector<util::Uuid> out;
  for (const PendingRecord& record : run_pending_records(runner_dir).list()) {
    if (record.state == kRunEnding) out.push_back(record.id);
  }
  return out;
}

void forget_run_ending(const fs::path& runner_dir, const RunEnding& ending) {
  std::optional<RunEnding> now = load_run_ending(runner_dir, ending.run_id);
  if (now && now->ending.id != ending.ending.id) return;
  run_pending_records(runner_dir).remove(ending.run_id);
}

RunEndings::RunEndings(fs::path runner_dir) : runner_dir_(std::move(runner_dir)) {
  std::tie(kicks_tx_, kicks_rx_) = async::watch<std::uint64_t>(0);
}

void RunEndings::add(const util::Uuid& run_id) {
  std::lock_guard lock(m_);
  ids_.insert(run_id);
}

void RunEndings::remove(const util::Uuid& run_id) {
  std::lock_guard lock(m_);
  ids_.erase(run_id);
}

bool RunEndings::contains(const util::Uuid& run_id) const {
  std::lock_guard lock(m_);
  return ids_.count(run_id) != 0;
}

std::vector<util::Uuid> RunEndings::ids() const {
  std::lock_guard lock(m_);
  return {ids_.begin(), ids_.end()};
}

bool RunEndings::empty() const {
  std::lock_guard lock(m_);
  return ids_.empty();
}

bool RunEndings::start_reporting() {
  std::lock_guard lock(m_);
  return !std::exchange(reporting_, true);
}

bool RunEndings::stop_reporting_if_done() {
  std::lock_guard lock(m_);
  if (!ids_.empty()) return false;
  reporting_ = false;
  return true;
}

void RunEndings::stop_reporting() {
  std::lock_guard lock(m_);
  reporting_ = false;
}

void RunEndings::kick() {
  kicks_tx_.send_modify([](std::uint64_t& n) { ++n; });
}

boost::asio::awaitable<EndingDelivery> deliver_run_ending(OutboundSender sender, RunEnding ending) {
  const std::string run = ending.run_id.to_string();
  const std::shared_ptr<RunEndings> endings = sender.endings;
  if (!ending.events.empty()) {
    const std::size_t count = ending.events.size();
    cloud::RunnerOutbound events{ending.events_key,
                                 ClientMsg(ClientMsg::RunEvents{ending.run_id, ending.events})};
    SendOutcome sent = co_await runner_out_deliver_now(sender, std::move(events));
    if (!sent.status.ok() && !sent.refused) co_return EndingDelivery::Pending;
    if (!sent.status.ok()) {
      util::log::warn(kEndingTarget, "the cloud refused a run's unsent events; dropped",
                      {{"run_id", run},
                       {"type", "run_events"},
                       {"count", count},
                       {"error", sent.status.error().full()}});
    }
    ending.events.clear();
    if (endings) {
      auto keep = [dir = endings->runner_dir(), ending] { return keep_run_ending(dir, ending); };
      (void)co_await async::spawn_blocking(keep);
    }
  }
  const std::string type(ending.ending.message.tag());
  SendOutcome sent = co_await runner_out_deliver_now(sender, ending.ending);
  if (!sent.status.ok() && !sent.refused) co_return EndingDelivery::Pending;
  if (!sent.status.ok()) {
    util::log::warn(kEndingTarget, "the cloud refused a run's ending; dropped",
                    {{"run_id", run}, {"type", type}, {"error", sent.status.error().full()}});
  }
  if (endings) {
    auto forget = [dir = endings->runner_dir(), ending] { forget_run_ending(dir, ending); };
    co_await async::spawn_blocking(forget);
  }
  co_return EndingDelivery::Delivered;
}

boost::asio::awaitable<Status> runner_out_send_ending(OutboundSender sender,
                                                      std::vector<cloud::MirroredRunEvent> unsent,
                                                      ClientMsg ending) {
  const std::optional<util::Uuid> run_id = message_run_id(ending);
  if (!sender.endings || !run_id || !is_run_ending(ending)) {
    if (!unsent.empty() && run_id) {
      // Named first: g++ 12 destroys a braced temporary twice inside co_await.
      ClientMsg events(ClientMsg::RunEvents{*run_id, std::move(unsent)});
      Status sent = co_await runner_out_send(sender, std::move(events));
      (void)sent;  // the ending goes all the same
    }
    co_return co_await runner_out_send(std::move(sender), std::move(ending));
  }
  const std::string run = run_id->to_string();
  const std::string type(ending.tag());
  RunEnding record;
  record.run_id = *run_id;
  record.ending = cloud::RunnerOutbound{util::Uuid::new_v4(), std::move(ending)};
  record.events_key = util::Uuid::new_v4();
  if (unsent.size() > kEndingEventsKept) {
    // The newest say most about how the run ended.
    record.dropped_events = unsent.size() - kEndingEventsKept;
    unsent.erase(unsent.begin(), unsent.end() - static_cast<std::ptrdiff_t>(kEndingEventsKept));
    util::log::warn(kEndingTarget, "a run's oldest unsent events were dropped",
                    {{"run_id", run}, {"type", "run_events"}, {"dropped", record.dropped_events}});
  }
  record.events = std::move(unsent);
  const std::shared_ptr<RunEndings> endings = sender.endings;
  auto keep = [dir = endings->runner_dir(), record] { return keep_run_ending(dir, record); };
  Status kept = co_await async::spawn_blocking(keep);
  if (!kept.ok()) {
    // Posted all the same: only a restart before the cloud takes it loses it.
    util::log::warn(kEndingTarget, "could not keep a run's ending until the cloud takes it",
                    {{"run_id", run}, {"type", type}, {"error", kept.error().full()}});
  }
  auto delivery = deliver_run_ending(sender, record);
  auto delivered = co_await async::with_timeout(std::move(delivery), kEndingTryLimit);
  if (delivered && *delivered == EndingDelivery::Delivered) co_return ok_status();
  endings->add(*run_id);
  util::log::warn(kEndingTarget,
                  "the cloud has not taken a run's ending; it is sent again after the next session "
                  "open and every 30 s",
                  {{"run_id", run}, {"type", type}});
  co_return Err(Error("the cloud has not taken the run's ending yet"));
}

boost::asio::awaitable<void> deliver_pending_endings(std::shared_ptr<RunEndings> endings,
                                                     OutboundSender sender) {
  auto pass = co_await endings->pass_lock.lock();
  for (const util::Uuid& run_id : endings->ids()) {
    auto load = [dir = endings->runner_dir(), run_id] { return load_run_ending(dir, run_id); };
    std::optional<RunEnding> ending = co_await async::spawn_blocking(load);
    if (!ending) {
      endings->remove(run_id);  // taken meanwhile, or no longer readable
      continue;
    }
    auto delivery = deliver_run_ending(sender, std::move(*ending));
    auto delivered = co_await async::with_timeout(std::move(delivery), kEndingTryLimit);
    if (delivered && *delivered == EndingDelivery::Delivered) {
      endings->remove(run_id);
      util::log::info(kEndingTarget, "the cloud has taken a run's ending",
                      {{"run_id", run_id.to_string()}});
    }
  }
}

boost::asio::awaitable<void> report_run_endings(std::shared_ptr<RunEndings> endings,
                                                OutboundSender sender) {
  struct Reporting {
    RunEndings& endings;
    bool done = false;
    ~Reporting() {
      if (!done) endings.stop_reporting();
    }
  } reporting{*endings};
  async::WatchReceiver<std::uint64_t> kicks = endings->kicks();
  for (;;) {
    kicks.mark_seen();
    co_await deliver_pending_endings(endings, sender);
    if (endings->stop_reporting_if_done()) {
      reporting.done = true;
      co_return;
    }
    auto kicked = kicks.changed();
    (void)co_await async::with_timeout(std::move(kicked), kEndingRetry);
  }
}

}  // namespace korvel::state
