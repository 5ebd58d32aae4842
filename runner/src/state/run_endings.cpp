#include "state/run_endings.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

#include "util/async/async.h"
#include "util/async/timeout.h"
#include "util/log.h"
#include "util/path_text.h"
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

// The "type" and "run_id" every recorded message starts with.
struct TypedRun {
  std::string type;
  util::Uuid run_id;
};
std::optional<TypedRun> typed_run(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  const std::optional<std::string> type = text_at(j, "type");
  const std::optional<std::string> run = text_at(j, "run_id");
  if (!type || !run) return std::nullopt;
  auto run_id = util::Uuid::parse(*run);
  if (!run_id.ok()) return std::nullopt;
  return TypedRun{*type, *run_id};
}

// The terminal message as serialize_client_msg wrote it.
std::optional<ClientMsg> ending_from(const nlohmann::json& j) {
  const std::optional<TypedRun> typed = typed_run(j);
  if (!typed) return std::nullopt;
  const std::string& type = typed->type;
  const util::Uuid& run_id = typed->run_id;
  if (type == "run_completed") {
    auto ended = time_at(j, "ended_at");
    if (!ended) return std::nullopt;
    return ClientMsg(ClientMsg::RunCompleted{run_id, j.value("done_payload", nlohmann::json()),
                                             *ended, tokens_at(j), text_at(j, "model")});
  }
  if (type == "run_failed") {
    auto ended = time_at(j, "ended_at");
    auto reason = cloud::parse_failure_reason(text_at(j, "reason").value_or(""));
    if (!ended || !reason) return std::nullopt;
    return ClientMsg(ClientMsg::RunFailed{run_id, *reason, text_at(j, "detail"), *ended,
                                          tokens_at(j), text_at(j, "model")});
  }
  if (type == "run_cancelled") {
    auto cancelled = time_at(j, "cancelled_at");
    if (!cancelled) return std::nullopt;
    return ClientMsg(
        ClientMsg::RunCancelled{run_id, *cancelled, tokens_at(j), text_at(j, "model")});
  }
  return std::nullopt;
}

std::optional<cloud::WorkspaceState> workspace_from(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  cloud::WorkspaceState out;
  out.branch = text_at(j, "branch");
  out.head = text_at(j, "head");
  auto dirty = j.find("dirty");
  out.dirty = dirty != j.end() && dirty->is_boolean() && dirty->get<bool>();
  return out;
}

// A post that leads an ending (accept, run_started) as serialize_client_msg
// wrote it.
std::optional<ClientMsg> lead_from(const nlohmann::json& j) {
  const std::optional<TypedRun> typed = typed_run(j);
  if (!typed) return std::nullopt;
  const std::string& type = typed->type;
  const util::Uuid& run_id = typed->run_id;
  if (type == "run_started") {
    auto started = time_at(j, "started_at");
    auto thread = text_at(j, "thread_id");
    if (!started || !thread) return std::nullopt;
    return ClientMsg(ClientMsg::RunStarted{run_id, *thread, *started, text_at(j, "model")});
  }
  if (type == "accept") {
    auto workspace = workspace_from(j.value("workspace_state", nlohmann::json()));
    if (!workspace) return std::nullopt;
    return ClientMsg(ClientMsg::Accept{run_id, std::move(*workspace)});
  }
  return std::nullopt;
}

// Whether a held post can lead an ending in its record.
bool can_lead(const ClientMsg& m) {
  return m.is<ClientMsg::RunStarted>() || m.is<ClientMsg::Accept>();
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
  if (auto lead = j.find("lead"); lead != j.end() && lead->is_array()) {
    for (const nlohmann::json& l : *lead) {
      auto lead_key = util::Uuid::parse(l.is_object() ? l.value("key", "") : "");
      std::optional<ClientMsg> m =
          lead_from(l.is_object() ? l.value("message", nlohmann::json()) : nlohmann::json());
      if (!lead_key.ok() || !m) return std::nullopt;
      out.lead.push_back(cloud::RunnerOutbound{*lead_key, std::move(*m)});
    }
  }
  auto dropped = j.find("dropped_events");
  if (dropped != j.end() && dropped->is_number_unsigned()) {
    out.dropped_events = dropped->get<std::uint64_t>();
  }
  auto after = j.find("mirror_after");
  if (after != j.end() && after->is_number_integer()) out.mirror_after = after->get<std::int64_t>();
  auto batch = j.find("posted_batch");
  if (batch != j.end() && batch->is_array() && batch->size() == 2 &&
      (*batch)[0].is_number_unsigned() && (*batch)[1].is_number_unsigned()) {
    out.posted_batch =
        std::pair{(*batch)[0].get<std::uint32_t>(), (*batch)[1].get<std::uint32_t>()};
  }
  return out;
}

std::string file_text(const fs::path& file) { return util::path_to_utf8(file); }

}  // namespace

PendingRecords run_pending_records(const fs::path& runner_dir) {
  return PendingRecords(runner_dir / "pending" / "runs");
}

util::Uuid run_ending_key(const util::Uuid& run_id) {
  return util::Uuid::new_v5(run_id, "run ending");
}

RunEnding make_run_ending(const util::Uuid& run_id, ClientMsg ending) {
  RunEnding out;
  out.run_id = run_id;
  out.ending = cloud::RunnerOutbound{run_ending_key(run_id), std::move(ending)};
  out.events_key = util::Uuid::new_v4();
  return out;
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
  nlohmann::json lead = nlohmann::json::array();
  for (const cloud::RunnerOutbound& l : ending.lead) {
    auto m = cloud::serialize_client_msg(l.message);
    if (!m) return Err(m.error().to_error());
    lead.push_back({{"key", l.id.to_string()}, {"message", std::move(*m)}});
  }
  nlohmann::ordered_json data = {{"key", ending.ending.id.to_string()},
                                 {"message", *message},
                                 {"lead", std::move(lead)},
                                 {"events_key", ending.events_key.to_string()},
                                 {"events", std::move(events)},
                                 {"dropped_events", ending.dropped_events}};
  if (ending.mirror_after) data["mirror_after"] = *ending.mirror_after;
  if (ending.posted_batch) {
    data["posted_batch"] = {ending.posted_batch->first, ending.posted_batch->second};
  }
  const std::string text = data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return run_pending_records(runner_dir).put({ending.run_id, std::string(kRunEnding), text});
}

std::optional<RunEnding> load_run_ending(const fs::path& runner_dir, const util::Uuid& run_id) {
  std::optional<PendingRecord> record = run_pending_records(runner_dir).get(run_id);
  if (!record) return std::nullopt;
  return ending_of(*record);
}

RunEndingRead read_run_ending(const fs::path& runner_dir, const util::Uuid& run_id) {
  const PendingRecords records = run_pending_records(runner_dir);
  std::optional<PendingRecord> record = records.get(run_id);
  if (!record) {
    std::error_code ec;
    const bool there = fs::exists(records.file_of(run_id), ec);
    return {there ? RunEndingRead::Kind::Damaged : RunEndingRead::Kind::None, std::nullopt};
  }
  if (record->state != kRunEnding) return {};
  std::optional<RunEnding> ending = ending_of(*record);
  if (!ending) return {RunEndingRead::Kind::Damaged, std::nullopt};
  return {RunEndingRead::Kind::Ending, std::move(ending)};
}

void set_aside_run_ending(const fs::path& runner_dir, const util::Uuid& run_id) {
  const fs::path file = run_pending_records(runner_dir).file_of(run_id);
  fs::path aside = file;
  aside += ".damaged";
  std::error_code ec;
  fs::rename(file, aside, ec);
  util::log::warn(kEndingTarget,
                  "a run's ending record cannot be read; set aside, and the ending rebuilt from "
                  "the run's history",
                  {{"run_id", run_id.to_string()},
                   {"file", file_text(file)},
                   {"moved_to", ec ? std::string() : file_text(aside)},
                   {"error", ec ? ec.message() : std::string()}});
  if (ec) fs::remove(file, ec);  // a damaged record must not be read again at each start
}

std::vector<util::Uuid> pending_run_endings(const fs::path& runner_dir) {
  const PendingRecords records = run_pending_records(runner_dir);
  std::set<util::Uuid> out;
  for (const PendingRecord& record : records.list()) {
    if (record.state == kRunEnding) out.insert(record.id);
  }
  // The files list() could not read, and the ending records it read that say
  // no ending: each is set aside once, and its ending rebuilt.
  std::error_code ec;
  fs::directory_iterator it(records.folder(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    auto id = util::Uuid::parse(file_text(it->path().stem()));
    if (!id.ok()) continue;
    if (read_run_ending(runner_dir, *id).kind != RunEndingRead::Kind::Damaged) continue;
    set_aside_run_ending(runner_dir, *id);
    out.insert(*id);
  }
  return {out.begin(), out.end()};
}

std::vector<util::Uuid> runs_not_confirmed(const fs::path& runner_dir) {
  std::set<util::Uuid> out;
  std::error_code ec;
  fs::directory_iterator it(run_pending_records(runner_dir).folder(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    if (auto id = util::Uuid::parse(file_text(it->path().stem())); id.ok()) out.insert(*id);
  }
  return {out.begin(), out.end()};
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

void RunEndings::keep(const RunEnding& ending) {
  std::lock_guard lock(m_);
  kept_.insert_or_assign(ending.run_id, ending);
}

std::optional<RunEnding> RunEndings::find(const util::Uuid& run_id) const {
  std::lock_guard lock(m_);
  auto it = kept_.find(run_id);
  if (it == kept_.end()) return std::nullopt;
  return it->second;
}

void RunEndings::lead_delivered(const util::Uuid& run_id, const util::Uuid& key) {
  std::lock_guard lock(m_);
  auto it = kept_.find(run_id);
  if (it == kept_.end()) return;
  std::erase_if(it->second.lead, [&](const cloud::RunnerOutbound& l) { return l.id == key; });
}

void RunEndings::remove(const util::Uuid& run_id) {
  std::lock_guard lock(m_);
  ids_.erase(run_id);
  kept_.erase(run_id);
  refused_.erase(run_id);
}

void RunEndings::took(const RunEnding& ending) {
  RunEnding posted = ending;
  // What led it went out before it.
  posted.lead.clear();
  posted.events.clear();
  std::lock_guard lock(m_);
  ids_.erase(ending.run_id);
  kept_.erase(ending.run_id);
  refused_.erase(ending.run_id);
  std::erase_if(taken_, [&](const RunEnding& e) { return e.run_id == ending.run_id; });
  if (taken_.size() >= kEndingsTakenKept) taken_.pop_front();
  taken_.push_back(std::move(posted));
}

std::optional<RunEnding> RunEndings::taken(const util::Uuid& run_id) const {
  std::lock_guard lock(m_);
  auto it = std::find_if(taken_.begin(), taken_.end(),
                         [&](const RunEnding& e) { return e.run_id == run_id; });
  if (it == taken_.end()) return std::nullopt;
  return *it;
}

void RunEndings::refused(const util::Uuid& run_id, std::string why) {
  std::lock_guard lock(m_);
  std::erase_if(refusals_, [&](const ipc::RefusedEnding& r) { return r.run_id == run_id; });
  if (refusals_.size() >= kEndingsTakenKept) refusals_.pop_front();
  refusals_.push_back({run_id, std::move(why)});
  if (status) status->refused_endings.set({refusals_.begin(), refusals_.end()});
}

bool RunEndings::first_disk_refusal(const util::Uuid& run_id) {
  std::lock_guard lock(m_);
  return refused_.insert(run_id).second;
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
  // Each step's progress is kept, so a later try does not post it again.
  auto progress = [&endings](const RunEnding& now) -> boost::asio::awaitable<void> {
    if (!endings) co_return;
    endings->keep(now);
    auto keep = [dir = endings->runner_dir(), now] { return keep_run_ending(dir, now); };
    (void)co_await async::spawn_blocking(keep);
  };
  while (!ending.lead.empty()) {
    const std::string lead_type(ending.lead.front().message.tag());
    SendOutcome sent = co_await runner_out_deliver_now(sender, ending.lead.front());
    if (!sent.status.ok() && !sent.refused) co_return EndingDelivery::Pending;
    if (!sent.status.ok()) {
      util::log::warn(
          kEndingTarget, "the cloud refused a post that leads a run's ending; dropped",
          {{"run_id", run}, {"type", lead_type}, {"error", sent.status.error().full()}});
    }
    ending.lead.erase(ending.lead.begin());
    co_await progress(ending);
  }
  // A batch the mirror posted goes again as it was, apart from the events
  // before and after it: the cloud may hold it already under its key.
  while (!ending.events.empty()) {
    std::size_t part = ending.events.size();
    if (const auto& batch = ending.posted_batch) {
      auto in_batch = [&](const cloud::MirroredRunEvent& e) {
        return e.seq >= batch->first && e.seq <= batch->second;
      };
      const bool first_in = in_batch(ending.events.front());
      auto end = std::find_if(ending.events.begin(), ending.events.end(),
                              [&](const auto& e) { return in_batch(e) != first_in; });
      part = static_cast<std::size_t>(end - ending.events.begin());
    }
    std::vector<cloud::MirroredRunEvent> taken(
        ending.events.begin(), ending.events.begin() + static_cast<std::ptrdiff_t>(part));
    ClientMsg::RunEvents batch{ending.run_id, std::move(taken)};
    const util::Uuid key = run_events_key(batch);
    cloud::RunnerOutbound events{key, ClientMsg(std::move(batch))};
    SendOutcome sent = co_await runner_out_deliver_now(sender, std::move(events));
    if (!sent.status.ok() && !sent.refused) co_return EndingDelivery::Pending;
    if (!sent.status.ok()) {
      util::log::warn(kEndingTarget, "the cloud refused a run's unsent events; dropped",
                      {{"run_id", run},
                       {"type", "run_events"},
                       {"count", part},
                       {"error", sent.status.error().full()}});
    }
    ending.events.erase(ending.events.begin(),
                        ending.events.begin() + static_cast<std::ptrdiff_t>(part));
    co_await progress(ending);
  }
  const std::string type(ending.ending.message.tag());
  SendOutcome sent = co_await runner_out_deliver_now(sender, ending.ending);
  if (!sent.status.ok() && !sent.refused) co_return EndingDelivery::Pending;
  if (!sent.status.ok()) {
    util::log::warn(kEndingTarget, "the cloud refused a run's ending; it is not sent again",
                    {{"run_id", run}, {"type", type}, {"error", sent.status.error().full()}});
    if (endings) endings->refused(ending.run_id, sent.status.error().full());
  }
  if (endings) {
    auto forget = [dir = endings->runner_dir(), ending] { forget_run_ending(dir, ending); };
    co_await async::spawn_blocking(forget);
  }
  co_return sent.status.ok() ? EndingDelivery::Delivered : EndingDelivery::Refused;
}

namespace {

// The run's posts still waiting in the hold of a paused link: an ending kept
// until the cloud takes it must carry them, or a stop would lose them. Its
// events join the ending's (before those the run could not deliver); an
// accept or a run_started leads it; what else was held is stale once the run
// has ended, and said so.
// Returns the highest seq among the events taken, if any.
std::optional<std::uint64_t> take_held_posts(const OutboundSender& sender, RunEnding& record,
                                             std::vector<cloud::MirroredRunEvent>& unsent) {
  if (!sender.hold) return std::nullopt;
  std::vector<cloud::MirroredRunEvent> held_events;
  for (cloud::RunnerOutbound& held : sender.hold->take_run(record.run_id)) {
    if (auto* events = held.message.get_if<ClientMsg::RunEvents>()) {
      held_events.insert(held_events.end(), events->events.begin(), events->events.end());
      continue;
    }
    if (can_lead(held.message)) {
      const util::Uuid key = held.id;
      const bool known = std::any_of(record.lead.begin(), record.lead.end(),
                                     [&](const cloud::RunnerOutbound& l) { return l.id == key; });
      if (!known) record.lead.push_back(std::move(held));
      continue;
    }
    util::log::info(
        kEndingTarget, "a post held while disconnected is dropped: its run has ended",
        {{"run_id", record.run_id.to_string()}, {"type", std::string(held.message.tag())}});
  }
  if (held_events.empty()) return std::nullopt;
  std::uint64_t highest = 0;
  for (const cloud::MirroredRunEvent& e : held_events) highest = std::max<std::uint64_t>(highest, e.seq);
  held_events.insert(held_events.end(), std::make_move_iterator(unsent.begin()),
                     std::make_move_iterator(unsent.end()));
  unsent = std::move(held_events);
  return highest;
}

// Kept on disk and in memory; the disk's refusal is said, naming the file.
Status keep_everywhere(const std::shared_ptr<RunEndings>& endings, const RunEnding& record) {
  endings->keep(record);
  Status kept = keep_run_ending(endings->runner_dir(), record);
  if (!kept.ok() && endings->first_disk_refusal(record.run_id)) {
    util::log::warn(
        kEndingTarget,
        "could not write a run's ending record; it is kept in memory until the cloud "
        "takes it",
        {{"run_id", record.run_id.to_string()},
         {"type", std::string(record.ending.message.tag())},
         {"file", file_text(run_pending_records(endings->runner_dir()).file_of(record.run_id))},
         {"error", kept.error().full()}});
  }
  return kept;
}

// The run's ending as kept so far: the copy in memory, else the record.
std::optional<RunEnding> kept_ending(const std::shared_ptr<RunEndings>& endings,
                                     const util::Uuid& run_id) {
  if (auto kept = endings->find(run_id)) return kept;
  return load_run_ending(endings->runner_dir(), run_id);
}

}  // namespace

void record_run_ending_now(const OutboundSender& sender, RunEnding ending) {
  if (!sender.endings) return;
  std::vector<cloud::MirroredRunEvent> held;
  take_held_posts(sender, ending, held);
  held.insert(held.end(), std::make_move_iterator(ending.events.begin()),
              std::make_move_iterator(ending.events.end()));
  ending.events = std::move(held);
  (void)keep_everywhere(sender.endings, ending);
}

std::vector<cloud::MirroredRunEvent> with_unsent(const RunEnding& recorded,
                                                 std::vector<cloud::MirroredRunEvent> unsent) {
  std::vector<cloud::MirroredRunEvent> out;
  std::set<std::uint32_t> seen;
  for (const cloud::MirroredRunEvent& e : recorded.events) {
    if (recorded.mirror_after && static_cast<std::int64_t>(e.seq) > *recorded.mirror_after) {
      continue;  // the mirror's copy: `unsent` says what of it is still unsent
    }
    if (seen.insert(e.seq).second) out.push_back(e);
  }
  for (cloud::MirroredRunEvent& e : unsent) {
    if (seen.insert(e.seq).second) out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.seq < b.seq; });
  return out;
}

void refresh_run_ending_events(const OutboundSender& sender, const util::Uuid& run_id,
                               std::vector<cloud::MirroredRunEvent> unsent) {
  if (!sender.endings) return;
  std::optional<RunEnding> recorded = kept_ending(sender.endings, run_id);
  if (!recorded) return;
  RunEnding record = std::move(*recorded);
  // The mirror counts a batch a paused link holds as delivered, so `unsent`
  // leaves it out; the record's copy may go only once the held posts join it,
  // or a stop before the run's own ending post would lose them.
  const std::size_t leads = record.lead.size();
  const std::optional<std::uint64_t> held = take_held_posts(sender, record, unsent);
  // What the hold gave up is the record's own from now on, not a copy of the
  // mirror's: the mirror hands its events out in order, so every event it
  // still has comes after these.
  const std::optional<std::int64_t> mirror_after = record.mirror_after;
  if (held && record.mirror_after) {
    record.mirror_after = std::max(*record.mirror_after, static_cast<std::int64_t>(*held));
  }
  std::vector<cloud::MirroredRunEvent> events = with_unsent(record, std::move(unsent));
  if (events == record.events && record.lead.size() == leads &&
      record.mirror_after == mirror_after) {
    return;
  }
  record.events = std::move(events);
  // Not posted yet (the run's own post comes after this): a fresh key, so
  // the cloud never meets one key with two bodies.
  record.events_key = util::Uuid::new_v4();
  (void)keep_everywhere(sender.endings, record);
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
  const std::shared_ptr<RunEndings> endings = sender.endings;
  // The ending recorded when the run's outcome became known: its lead (a
  // run_started still unsent) goes with it.
  auto earlier = [endings, id = *run_id] { return kept_ending(endings, id); };
  std::optional<RunEnding> recorded = co_await async::spawn_blocking(earlier);
  RunEnding record = make_run_ending(*run_id, std::move(ending));
  if (recorded) {
    record.lead = std::move(recorded->lead);
    std::vector<cloud::MirroredRunEvent> events = with_unsent(*recorded, std::move(unsent));
    // Events the record holds as they are may have gone out under its key
    // already: the key stays with them.
    if (!recorded->events.empty() && events == recorded->events) {
      record.events_key = recorded->events_key;
    }
    unsent = std::move(events);
    record.dropped_events = recorded->dropped_events;
    record.posted_batch = recorded->posted_batch;
  }
  take_held_posts(sender, record, unsent);
  if (unsent.size() > kEndingEventsKept) {
    // The newest say most about how the run ended.
    const std::uint64_t dropped = unsent.size() - kEndingEventsKept;
    record.dropped_events += dropped;
    unsent.erase(unsent.begin(), unsent.end() - static_cast<std::ptrdiff_t>(kEndingEventsKept));
    util::log::warn(kEndingTarget, "a run's oldest unsent events were dropped",
                    {{"run_id", run}, {"type", "run_events"}, {"dropped", dropped}});
  }
  record.events = std::move(unsent);
  auto keep = [endings, record] { return keep_everywhere(endings, record); };
  (void)co_await async::spawn_blocking(keep);
  auto delivery = deliver_run_ending(sender, record);
  auto delivered = co_await async::with_timeout(std::move(delivery), kEndingTryLimit);
  if (delivered && *delivered != EndingDelivery::Pending) {
    endings->took(record);
    if (*delivered == EndingDelivery::Refused) {
      co_return Err(Error("the cloud refused the run's ending"));
    }
    co_return ok_status();
  }
  endings->add(*run_id);
  if (endings->removing()) {
    // The removal tries it once more and names it in the removal's output.
    util::log::debug(kEndingTarget,
                     "a run's ending waits while its runner is removed; the removal delivers it "
                     "or names it",
                     {{"run_id", run}, {"type", type}});
  } else if (sender.hold && sender.hold->paused()) {
    // Disconnected on purpose: nothing is wrong, the ending waits for the user.
    util::log::info(kEndingTarget,
                    "a run ended while the runner is disconnected; its ending is sent once the "
                    "runner reconnects",
                    {{"run_id", run}, {"type", type}});
  } else {
    util::log::warn(kEndingTarget,
                    "the cloud has not taken a run's ending; it is sent again after the next "
                    "session open and every 30 s",
                    {{"run_id", run}, {"type", type}});
  }
  co_return Err(Error("the cloud has not taken the run's ending yet"));
}

boost::asio::awaitable<void> deliver_pending_endings(std::shared_ptr<RunEndings> endings,
                                                     OutboundSender sender) {
  auto pass = co_await endings->pass_lock.lock();
  for (const util::Uuid& run_id : endings->ids()) {
    // The copy in memory, else the record; a damaged record is set aside and
    // the ending rebuilt, as is one whose record is gone without the cloud
    // having taken it (never dropped without a word).
    auto load = [endings, run_id]() -> std::optional<RunEnding> {
      if (auto kept = endings->find(run_id)) return kept;
      RunEndingRead read = read_run_ending(endings->runner_dir(), run_id);
      if (read.kind == RunEndingRead::Kind::Ending) return read.ending;
      if (read.kind == RunEndingRead::Kind::Damaged) {
        set_aside_run_ending(endings->runner_dir(), run_id);
      }
      // Taken once already and asked for again: the same post, under its key.
      if (auto posted = endings->taken(run_id)) return posted;
      std::optional<RunEnding> rebuilt = endings->rebuild ? endings->rebuild(run_id) : std::nullopt;
      if (rebuilt) (void)keep_everywhere(endings, *rebuilt);
      return rebuilt;
    };
    std::optional<RunEnding> ending = co_await async::spawn_blocking(load);
    if (!ending) {
      endings->remove(run_id);
      util::log::warn(kEndingTarget,
                      "a run's ending is neither recorded nor in its history; nothing to send",
                      {{"run_id", run_id.to_string()}});
      continue;
    }
    auto delivery = deliver_run_ending(sender, *ending);
    auto delivered = co_await async::with_timeout(std::move(delivery), kEndingTryLimit);
    if (delivered && *delivered != EndingDelivery::Pending) {
      endings->took(*ending);
      // A refusal was said as one where it was met.
      if (*delivered == EndingDelivery::Delivered) {
        util::log::info(kEndingTarget, "the cloud has taken a run's ending",
                        {{"run_id", run_id.to_string()}});
      }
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
