/*
 * Converts run summaries and run details between their structs and JSON text. A detail's reader
 * and writer hand the nested summary to the summary's own pair, so it has one form wherever it
 * stands. For a summary the order of the field calls matters, since it fixes the places of the
 * array form.
 */
#include "ipc/run_summary.h"

#include <fmt/format.h>

#include "ipc/pipe_options.h"
#include "util/json/dom.h"
#include "util/json/util_types.h"

namespace korvel::ipc {

void run_detail_fields(json::Fields& f, RunDetail& out) {
  f.required("summary", out.summary);
  f.required("events", out.events);
  f.defaulted("truncated", out.truncated);
  f.defaulted("events_left_out", out.events_left_out);
}

Status decode_json(json::Decoder& d, RunSummary& out) {
  return d.record("struct RunSummary", [&](json::Fields& f) {
    f.required("run_id", out.run_id);
    f.optional("work_item_id", out.work_item_id);
    f.required("status", out.status);
    f.required("started_at", out.started_at);
    f.optional("ended_at", out.ended_at);
    f.optional("title", out.title);
  });
}

Status decode_json(json::Decoder& d, RunDetail& out) {
  // With positional off an array is an error, so a detail's members are found by name only.
  return d.record(
      "struct RunDetail", [&](json::Fields& f) { run_detail_fields(f, out); },
      json::RecordOptions{.positional = false});
}

void write_json(json::Writer& w, const RunSummary& v) {
  w.begin_object();
  w.member("run_id", v.run_id);
  w.member("work_item_id", v.work_item_id);
  w.member("status", v.status);
  w.member("started_at", v.started_at);
  w.member("ended_at", v.ended_at);
  w.member("title", v.title);
  w.end_object();
}

void write_json(json::Writer& w, const RunDetail& v) {
  w.begin_object();
  w.member("summary", v.summary);
  w.member("events", v.events);
  // The count depends on the flag: with truncated false, a nonzero events_left_out is dropped.
  if (v.truncated) {
    w.member("truncated", true);
    w.member("events_left_out", v.events_left_out);
  }
  w.end_object();
}

// Must keep the names and order write_json gives. The leading comma continues an object that
// already holds events, and the caller still has to close that object.
std::string run_detail_tail(std::uint64_t events_left_out) {
  if (events_left_out == 0) return {};
  return fmt::format(R"(,"truncated":true,"events_left_out":{})", events_left_out);
}

std::string serialize_run_summary(const RunSummary& summary) { return json::to_json(summary); }

Result<RunSummary> deserialize_run_summary(std::string_view text) {
  return json::decode<RunSummary>(text, kPipeDecodeOptions);
}

}  // namespace korvel::ipc
