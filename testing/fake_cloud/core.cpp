#include "testing/fake_cloud/core.h"

#include <date/date.h>

#include <random>

namespace korvel::testing::fake {
namespace {

std::mt19937_64& rng() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

std::string hex_digits(std::size_t count) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(count);
  std::uniform_int_distribution<int> dist(0, 15);
  for (std::size_t i = 0; i < count; ++i) out.push_back(kHex[dist(rng())]);
  return out;
}

}  // namespace

std::string new_uuid() {
  std::string h = hex_digits(32);
  h[12] = '4';
  h[16] = "89ab"[std::uniform_int_distribution<int>(0, 3)(rng())];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

std::string random_token(std::string_view prefix) { return std::string(prefix) + hex_digits(32); }

std::string rfc3339(TimePoint t) {
  return date::format("%FT%TZ", std::chrono::floor<std::chrono::milliseconds>(t));
}

bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---- MessageStream --------------------------------------------------------------------

std::string MessageStream::push(nlohmann::json body, std::optional<std::string> mid) {
  Entry e;
  e.stream_id = std::to_string(next_++) + "-0";
  std::string type = body.is_object() && body.contains("type") && body["type"].is_string()
                         ? body["type"].get<std::string>()
                         : "";
  e.frame = nlohmann::json{{"stream_id", e.stream_id},
                           {"type", type},
                           {"mid", mid ? *mid : new_uuid()},
                           {"body", std::move(body)}};
  entries_.push_back(std::move(e));
  return entries_.back().stream_id;
}

void MessageStream::push_raw(nlohmann::json frame) {
  Entry e;
  e.stream_id = "raw-" + std::to_string(next_++);
  e.frame = std::move(frame);
  e.tracked = false;
  entries_.push_back(std::move(e));
}

bool MessageStream::has_pending() const {
  for (const auto& e : entries_) {
    if (!e.delivered) return true;
  }
  return false;
}

nlohmann::json MessageStream::take_pending() {
  nlohmann::json frames = nlohmann::json::array();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->delivered) {
      ++it;
      continue;
    }
    frames.push_back(it->frame);
    if (!it->tracked) {
      it = entries_.erase(it);
      continue;
    }
    it->delivered = true;
    ++it;
  }
  return frames;
}

void MessageStream::ack(const std::string& stream_id) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->tracked && it->stream_id == stream_id) {
      entries_.erase(it);
      return;
    }
  }
}

void MessageStream::requeue() {
  for (auto& e : entries_) e.delivered = false;
}

void MessageStream::drop_unacked() {
  std::erase_if(entries_, [](const Entry& e) { return e.delivered; });
}

std::vector<std::string> MessageStream::unacked() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (e.delivered) out.push_back(e.stream_id);
  }
  return out;
}

std::size_t MessageStream::pending() const {
  std::size_t n = 0;
  for (const auto& e : entries_) n += e.delivered ? 0 : 1;
  return n;
}

// ---- SessionBook ----------------------------------------------------------------------

std::string SessionBook::open(const std::string& reason) {
  evict(reason);
  current = new_uuid();
  ++opened;
  return current;
}

void SessionBook::evict(const std::string& reason) {
  if (current.empty()) return;
  evicted[current] = reason;
  current.clear();
  ++evictions;
}

bool SessionBook::close(const std::string& session_id) {
  if (session_id.empty() || session_id != current) return false;
  closed.insert(current);
  current.clear();
  return true;
}

std::string SessionBook::not_current_reason(const std::string& session_id) const {
  if (auto it = evicted.find(session_id); it != evicted.end()) return it->second;
  if (closed.count(session_id)) return "session was closed";
  return "unknown session";
}

// ---- Core -----------------------------------------------------------------------------

Core::Core(FakeCloudOptions options)
    : opts(std::move(options)),
      clock([] { return std::chrono::system_clock::now(); }),
      poll_hold(opts.poll_hold.value_or(std::chrono::seconds(opts.long_poll_interval_secs))),
      machine_poll_hold(opts.machine_poll_hold) {}

TimePoint Core::now() const { return clock() + offset; }

void Core::sleep(Lock& lock, std::chrono::milliseconds d) {
  if (d <= std::chrono::milliseconds::zero()) return;
  cv.wait_for(lock, d, [&] { return stopping; });
}

RunnerState& Core::create_runner(const RunnerSpec& descr) {
  RunnerState r;
  r.descr = descr;
  r.id = descr.runner_id.value_or(new_uuid());
  r.refresh_token = descr.refresh_token.value_or(random_token("rt_"));
  r.generation = descr.refresh_token_generation;
  ++world.runners_created;
  auto [it, _] = world.runners.insert_or_assign(r.id, std::move(r));
  return it->second;
}

std::pair<std::string, TimePoint> Core::mint_access_token(const std::string& runner_id) {
  std::string token = random_token("at_");
  TimePoint expires = now() + opts.access_token_ttl;
  world.access_tokens[token] = AccessToken{runner_id, expires};
  return {token, expires};
}

nlohmann::json Core::enroll_response(RunnerState& r) {
  auto [token, expires] = mint_access_token(r.id);
  return nlohmann::json{{"runner_id", r.id},
                        {"runner_name", r.descr.name},
                        {"refresh_token", r.refresh_token},
                        {"access_token", token},
                        {"access_token_expires_at", rfc3339(expires)},
                        {"refresh_token_generation", r.generation},
                        {"workspace_slug", r.descr.workspace_slug},
                        {"pod_slug", r.descr.pod_slug},
                        {"project_identifier", r.descr.project_identifier},
                        {"long_poll_interval_secs", opts.long_poll_interval_secs},
                        {"protocol_version", 4}};
}

void Core::note_assignment(const std::string& runner_id, const nlohmann::json& body) {
  if (!body.is_object()) return;
  auto id_of = [&](const char* name) {
    auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string type = id_of("type");
  if (type == "assign") {
    if (auto id = id_of("run_id"); !id.empty()) world.runs[id] = runner_id;
  } else if (type == "chat_warm" || type == "chat_user_message") {
    if (auto id = id_of("chat_session_id"); !id.empty()) world.chat_sessions[id] = runner_id;
  }
}

bool Core::is_machine_token(const std::string& token) const {
  return !opts.machine_token_prefix.empty() &&
         token.compare(0, opts.machine_token_prefix.size(), opts.machine_token_prefix) == 0;
}

MachineState* Core::machine_by_token(const std::string& token) {
  for (auto& [id, m] : world.machines) {
    if (m.token == token) return &m;
  }
  return nullptr;
}

RunnerView runner_view(const RunnerState& r) {
  RunnerView v;
  v.runner_id = r.id;
  v.name = r.descr.name;
  v.refresh_token = r.refresh_token;
  v.refresh_token_generation = r.generation;
  v.refreshes = r.refreshes;
  if (!r.sessions.current.empty()) v.session_id = r.sessions.current;
  v.sessions_opened = r.sessions.opened;
  v.evictions = r.sessions.evictions;
  v.revoked = r.revoked;
  v.deleted = r.deleted;
  v.purge_local = r.purge_local;
  v.last_hello = r.last_hello;
  v.last_heartbeat = r.last_heartbeat;
  v.acked = r.acked;
  v.unacked = r.stream.unacked();
  v.pending = r.stream.pending();
  v.overlapping_polls = r.sessions.overlapping_polls;
  v.polls = r.sessions.poll_generation;
  v.poll_held = r.sessions.poll_held;
  return v;
}

MachineView machine_view(const MachineState& m) {
  MachineView v;
  v.dev_machine_id = m.id;
  if (!m.sessions.current.empty()) v.session_id = m.sessions.current;
  v.sessions_opened = m.sessions.opened;
  v.revoked = m.revoked.has_value();
  v.acked = m.acked;
  v.unacked = m.stream.unacked();
  v.pending = m.stream.pending();
  v.command_results = m.results;
  return v;
}

}  // namespace korvel::testing::fake
