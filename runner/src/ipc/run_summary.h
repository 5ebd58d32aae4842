// One finished run as the runs index keeps it and the "runs" reply lists it,
// and the run detail of the "run" reply (the summary with the run's history
// entries).
#pragma once

#include <cstdint>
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

// Read from an object only, `summary` and `events` required. A history too
// long for one reply gives its newest entries, and the reply says so:
// `truncated` and `events_left_out` follow `events` only then (a reader
// takes their absence as nothing left out).
struct RunDetail {
  RunSummary summary{};
  // The run's history entries in file order, each the entry's JSON object
  // (written with the members of every object in ascending key order).
  std::vector<nlohmann::json> events{};
  // Whether the reply left out the oldest entries, and how many.
  bool truncated = false;
  std::uint64_t events_left_out = 0;
  bool operator==(const RunDetail&) const = default;
};

// The members a cut run detail ends with: `,"truncated":true,"events_left_out":N`
// (empty when nothing was left out), for writers that stream the events.
std::string run_detail_tail(std::uint64_t events_left_out);

Status decode_json(json::Decoder& d, RunSummary& out);
Status decode_json(json::Decoder& d, RunDetail& out);
// The members of a run detail, for the readers of records that hold them.
void run_detail_fields(json::Fields& f, RunDetail& out);
void write_json(json::Writer& w, const RunSummary& v);
void write_json(json::Writer& w, const RunDetail& v);

// The compact text of one summary.
std::string serialize_run_summary(const RunSummary& summary);
// One summary from a whole text.
Result<RunSummary> deserialize_run_summary(std::string_view text);

}  // namespace korvel::ipc
