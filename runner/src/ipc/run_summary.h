// One finished run as the runs index keeps it and the "runs" reply lists it,
// and the run detail of the "run" reply (the summary with the run's history
// entries).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/decoder.h"
#include "util/json/writer.h"
#include "util/result.h"
#include "util/time.h"
#include "util/uuid.h"

namespace korvel::ipc {

// Every member is written; absent optional ones as null. Read from an object
// (optional members missing or null are absent) or from the array of exactly
// six values.
struct RunSummary {
  util::Uuid run_id{};
  std::optional<util::Uuid> work_item_id{};
  std::string status{};  // "completed", "failed", "cancelled"; readers take any text
  util::Timestamp started_at{};
  std::optional<util::Timestamp> ended_at{};
  std::optional<std::string> title{};
  bool operator==(const RunSummary&) const = default;
};

// Read from an object only, both members required.
struct RunDetail {
  RunSummary summary{};
  // The run's history entries in file order, each the entry's JSON object
  // (written with the members of every object in ascending key order).
  std::vector<nlohmann::json> events{};
  bool operator==(const RunDetail&) const = default;
};

Status decode_json(json::Decoder& d, RunSummary& out);
Status decode_json(json::Decoder& d, RunDetail& out);
void write_json(json::Writer& w, const RunSummary& v);
void write_json(json::Writer& w, const RunDetail& v);

// The compact text of one summary.
std::string serialize_run_summary(const RunSummary& summary);
// One summary from a whole text.
Result<RunSummary> deserialize_run_summary(std::string_view text);

}  // namespace korvel::ipc
