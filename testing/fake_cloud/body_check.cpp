#include "testing/fake_cloud/body_check.h"

#include <cstdint>
#include <limits>
#include <set>
#include <string_view>

#include "testing/fake_cloud/core.h"

namespace korvel::testing::fake {
namespace {

bool is_status(const nlohmann::json& v) {
  static const std::set<std::string> kStatuses = {"idle", "busy", "reconnecting",
                                                  "awaiting_reauth"};
  return v.is_string() && kStatuses.count(v.get<std::string>()) > 0;
}

bool is_run_id_or_null(const nlohmann::json& v) {
  return v.is_null() || (v.is_string() && is_canonical_uuid(v.get<std::string>()));
}

// A non-negative integer (parsed text gives unsigned numbers, built values signed ones).
bool is_uint(const nlohmann::json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

bool is_u32(const nlohmann::json& v) {
  return is_uint(v) && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
}

std::optional<std::string> check_acks(const nlohmann::json& body) {
  if (!body.contains("ack")) return "missing member `ack`";
  const auto& ack = body["ack"];
  if (!ack.is_array()) return "`ack` is not an array";
  for (const auto& id : ack) {
    if (!id.is_string()) return "`ack` holds a value that is not a string";
  }
  return std::nullopt;
}

std::optional<std::string> check_heartbeat(const nlohmann::json& s) {
  if (!s.is_object()) return "`status` is not an object";
  for (const char* name : {"status", "in_flight_run", "ts"}) {
    if (!s.contains(name)) return std::string("heartbeat lacks `") + name + "`";
  }
  for (const auto& [name, v] : s.items()) {
    bool ok = true;
    if (name == "status")
      ok = is_status(v);
    else if (name == "in_flight_run" || name == "observed_run_id")
      ok = is_run_id_or_null(v);
    else if (name == "ts" || name == "last_event_at")
      ok = v.is_string() && is_runner_time(v.get<std::string>());
    else if (name == "last_event_kind" || name == "last_event_summary" || name == "model")
      ok = v.is_string();
    else if (name == "agent_pid" || name == "approvals_pending" || name == "turn_count" ||
             name == "free_worktrees")
      ok = is_u32(v);
    else if (name == "agent_subprocess_alive")
      ok = v.is_boolean();
    else if (name == "tokens") {
      ok = v.is_object() && v.size() == 3;
      for (const char* t : {"input", "output", "total"}) {
        ok = ok && v.contains(t) && is_uint(v[t]);
      }
    } else {
      return "heartbeat has unknown member `" + name + "`";
    }
    if (!ok) return "heartbeat member `" + name + "` has the wrong form";
  }
  return std::nullopt;
}

}  // namespace

bool is_runner_time(const std::string& text) {
  // YYYY-MM-DDTHH:MM:SS, then an optional fraction of 3, 6 or 9 digits, then "Z".
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < kShape.size() + 1 || text.back() != 'Z') return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !digit(text[i]) : text[i] != kShape[i]) return false;
  }
  std::string_view fraction = std::string_view(text).substr(kShape.size());
  fraction.remove_suffix(1);
  if (fraction.empty()) return true;
  if (fraction[0] != '.') return false;
  fraction.remove_prefix(1);
  if (fraction.size() != 3 && fraction.size() != 6 && fraction.size() != 9) return false;
  for (char c : fraction) {
    if (!digit(c)) return false;
  }
  return true;
}

std::optional<std::string> check_hello(const nlohmann::json& body) {
  if (!body.is_object()) return "the hello is not an object";
  static const char* kMembers[] = {"version",       "os",           "arch",       "status",
                                   "in_flight_run", "project_slug", "host_label", "working_dir",
                                   "agent_versions"};
  for (const char* name : kMembers) {
    if (!body.contains(name)) return std::string("hello lacks `") + name + "`";
  }
  if (body.size() != std::size(kMembers)) return "hello has members beyond its nine";
  for (const char* name : {"version", "os", "arch", "host_label", "working_dir"}) {
    if (!body[name].is_string()) return std::string("hello member `") + name + "` is not a string";
  }
  if (!is_status(body["status"])) return "hello `status` is not a runner status";
  if (!is_run_id_or_null(body["in_flight_run"]))
    return "hello `in_flight_run` is not a run id or null";
  if (!body["project_slug"].is_null() && !body["project_slug"].is_string())
    return "hello `project_slug` is neither a string nor null";
  const auto& agents = body["agent_versions"];
  if (!agents.is_object() || agents.size() != 1 || !agents.begin()->is_string())
    return "hello `agent_versions` is not an object of one string";
  return std::nullopt;
}

std::optional<std::string> check_runner_poll(const nlohmann::json& body) {
  if (!body.is_object()) return "the poll body is not an object";
  if (auto p = check_acks(body)) return p;
  if (!body.contains("status")) return "missing member `status`";
  if (body.size() != 2) return "the poll body has members beyond `ack` and `status`";
  return check_heartbeat(body["status"]);
}

std::optional<std::string> check_machine_poll(const nlohmann::json& body) {
  if (!body.is_object()) return "the poll body is not an object";
  if (auto p = check_acks(body)) return p;
  if (body.size() != 1) return "the machine poll body has members beyond `ack`";
  return std::nullopt;
}

}  // namespace korvel::testing::fake
