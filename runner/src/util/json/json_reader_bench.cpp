// The strict reader against nlohmann::json::parse on the same documents: a
// status snapshot of about 1 MiB as the pipe carries it, and a stream of small
// agent output lines.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/json/decoder.h"
#include "util/json/dom.h"

namespace korvel::json {
namespace {

// ------------------------------------------------------------- documents

std::string make_snapshot() {
  // Runners are added until their text alone reaches 1 MiB (1u << 20 = 1048576 bytes). The runner
  // that crosses the mark is kept, so the finished document is a little larger than that.
  nlohmann::json runners = nlohmann::json::array();
  std::size_t size = 0;
  for (int i = 0; size < (1u << 20); ++i) {
    // The summary holds a non-ASCII dash and double quotes. dump() has to escape the quotes, so a
    // reader must unescape this string and cannot take its bytes over as they stand.
    nlohmann::json obs = {
        {"last_event_at", "2024-05-01T10:00:00.123Z"},
        {"last_event_kind", "item.completed"},
        {"last_event_summary", "ran `cargo test` \u2014 42 passed, 0 failed \"ok\""},
        {"agent_pid", 4000 + i},
        {"agent_subprocess_alive", true},
        {"tokens", {{"input", 123456 + i}, {"output", 7890}, {"total", 131346 + i}}},
        {"model", "model-large"},
        {"turn_count", i % 17}};
    // The values vary with i so that the runners are not identical: the status alternates between
    // two names, the counters move, and pod_id is null throughout to exercise a null for an
    // optional field.
    runners.push_back({{"runner_id", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
                       {"name", "runner-" + std::to_string(i)},
                       {"project_slug", "proj"},
                       {"pod_id", nullptr},
                       {"status", i % 2 ? "busy" : "idle"},
                       {"connected", true},
                       {"current_run",
                        {{"run_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                         {"thread_id", "thr_" + std::to_string(i)},
                         {"status", "running"},
                         {"started_at", "2024-05-01T09:59:00Z"},
                         {"events", 1000 + i}}},
                       {"approvals_pending", i % 3},
                       {"last_heartbeat", "2024-05-01T10:00:01Z"},
                       {"consecutive_bootstrap_failures", 0},
                       {"observability", obs}});
    // Each runner is dumped once here just to measure it; the extra 1 stands for the comma between
    // array elements.
    size += runners.back().dump().size() + 1;
  }
  // A braced list of pairs that start with a string becomes an object. The empty pools list is
  // spelled array() because bare braces would give null.
  nlohmann::json snapshot = {
      {"daemon",
       {{"cloud_url", "https://cloud.example"}, {"connected", true}, {"uptime_secs", 86400}}},
      {"runners", runners},
      {"pools", nlohmann::json::array()}};
  // nlohmann::json keeps object keys sorted, so the text has them in alphabetical order, not in
  // the order written above. For example, "pools" comes before "runners", and the decoders below
  // meet the fields in that order.
  return snapshot.dump();
}

std::vector<std::string> make_agent_lines() {
  std::vector<std::string> lines;
  // Three line shapes take turns, so 2000 lines split into 667, 667 and 666.
  for (int i = 0; i < 2000; ++i) {
    nlohmann::json line;
    switch (i % 3) {
      case 0:
        // dump() writes the newline inside the text as an escape, which keeps the document on one
        // line and gives the reader an escape to resolve.
        line = {{"type", "assistant"},
                {"message",
                 {{"id", "msg_" + std::to_string(i)},
                  {"content", {{{"type", "text"}, {"text", "Looking at the file\nnow."}}}}}},
                {"session_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}};
        break;
      case 1:
        line = {{"jsonrpc", "2.0"},
                {"method", "item/completed"},
                {"params", {{"item", {{"type", "commandExecution"}, {"exitCode", 0}}}}}};
        break;
      default:
        line = {{"id", i}, {"result", {{"ok", true}, {"elapsed", 0.25}}}};
    }
    lines.push_back(line.dump());
  }
  return lines;
}

// Built on the first call and kept until the program ends, so each snapshot benchmark reads the
// same bytes. Callers fetch it before their timed loop, which keeps the building out of the
// measurement.
const std::string& snapshot() {
  static const std::string s = make_snapshot();
  return s;
}
const std::vector<std::string>& agent_lines() {
  static const std::vector<std::string> l = make_agent_lines();
  return l;
}

// Sums the line lengths without separators, matching what the parsers are handed.
std::size_t total_bytes(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.size();
  return n;
}

// ------------------------------------------------ the records, decoded

struct Tokens {
  std::uint64_t input = 0, output = 0, total = 0;
};
// The lambda pairs each key with the member that receives it, and the outcome comes back in the
// Status that record returns. The other decode_json overloads follow the same pattern, and a
// record that holds another names it as a plain field target.
Status decode_json(Decoder& d, Tokens& v) {
  return d.record("struct TokenUsage", [&](Fields& f) {
    f.required("input", v.input);
    f.required("output", v.output);
    f.required("total", v.total);
  });
}
struct Obs {
  std::optional<std::string> last_event_at, last_event_kind, last_event_summary, model;
  std::optional<std::uint32_t> agent_pid, turn_count;
  std::optional<bool> alive;
  std::optional<Tokens> tokens;
};
Status decode_json(Decoder& d, Obs& v) {
  return d.record("struct ObservabilitySnapshot", [&](Fields& f) {
    f.defaulted("last_event_at", v.last_event_at);
    f.defaulted("last_event_kind", v.last_event_kind);
    f.defaulted("last_event_summary", v.last_event_summary);
    f.defaulted("agent_pid", v.agent_pid);
    // The key and the member differ in name here; the string is what has to match the document.
    f.defaulted("agent_subprocess_alive", v.alive);
    f.defaulted("tokens", v.tokens);
    f.defaulted("model", v.model);
    f.defaulted("turn_count", v.turn_count);
  });
}
struct Run {
  std::string run_id, status, started_at;
  std::optional<std::string> thread_id;
  std::uint64_t events = 0;
};
Status decode_json(Decoder& d, Run& v) {
  return d.record("struct CurrentRunSummary", [&](Fields& f) {
    f.required("run_id", v.run_id);
    f.optional("thread_id", v.thread_id);
    f.required("status", v.status);
    f.required("started_at", v.started_at);
    f.required("events", v.events);
  });
}
constexpr std::string_view kStatus[] = {"idle", "busy", "reconnecting", "awaiting_reauth"};
// status is an index into kStatus, not text. The generated snapshot uses just "idle" and "busy"
// from that table.
struct RunnerRec {
  std::string runner_id, name;
  std::optional<std::string> project_slug, pod_id, last_heartbeat, last_session_open;
  std::size_t status = 0;
  bool connected = false;
  std::optional<Run> current_run;
  std::uint64_t approvals_pending = 0;
  std::uint32_t failures = 0;
  std::optional<Obs> observability;
};
Status decode_json(Decoder& d, RunnerRec& v) {
  return d.record("struct RunnerStatusSnapshot", [&](Fields& f) {
    f.required("runner_id", v.runner_id);
    f.required("name", v.name);
    f.defaulted("project_slug", v.project_slug);
    f.defaulted("pod_id", v.pod_id);
    // The target is a plain size_t, whose type says nothing about the allowed names, so this field
    // needs its own callback to bring kStatus in.
    f.field("status", Presence::kRequired,
            [&](Decoder& s) { return s.unit_enum(kStatus, v.status); });
    f.defaulted("connected", v.connected);
    f.optional("current_run", v.current_run);
    f.required("approvals_pending", v.approvals_pending);
    f.optional("last_heartbeat", v.last_heartbeat);
    // make_snapshot writes no such key, so this field covers the absent case for every runner.
    f.defaulted("last_session_open", v.last_session_open);
    f.defaulted("consecutive_bootstrap_failures", v.failures);
    f.defaulted("observability", v.observability);
  });
}
struct Daemon {
  std::string cloud_url;
  bool connected = false;
  std::uint64_t uptime_secs = 0;
};
Status decode_json(Decoder& d, Daemon& v) {
  return d.record("struct DaemonInfo", [&](Fields& f) {
    f.required("cloud_url", v.cloud_url);
    f.required("connected", v.connected);
    f.required("uptime_secs", v.uptime_secs);
  });
}
struct Snapshot {
  Daemon daemon;
  std::vector<RunnerRec> runners;
  // Held as a generic JSON value, not as typed records; in the generated snapshot it is an empty
  // array.
  nlohmann::json pools;
};
Status decode_json(Decoder& d, Snapshot& v) {
  return d.record("struct StatusSnapshot", [&](Fields& f) {
    f.required("daemon", v.daemon);
    f.required("runners", v.runners);
    f.defaulted("pools", v.pools);
  });
}

// An agent line, decoded the way an adapter would: the kind, then the rest
// held as a tree.
struct AgentLine {
  std::optional<std::string> type, method;
  std::optional<std::uint64_t> id;
  nlohmann::json rest;
};
Status decode_json(Decoder& d, AgentLine& v) {
  return d.record("struct Line", [&](Fields& f) {
    f.optional("type", v.type);
    f.optional("method", v.method);
    f.optional("id", v.id);
    // message, params and result share one target. Each generated line carries exactly one of the
    // three, so they do not compete for it; a line with two of them would name the same member
    // twice.
    f.defaulted("message", v.rest);
    f.defaulted("params", v.rest);
    f.defaulted("result", v.rest);
  });
}

// -------------------------------------------------------------- benchmarks

void BM_SnapshotNlohmannParse(benchmark::State& state) {
  const std::string& text = snapshot();
  for (auto _ : state) {
    // The baseline: a full nlohmann tree per iteration. The tree is also destroyed inside the loop
    // body, so freeing it is part of the measured time.
    auto j = nlohmann::json::parse(text);
    // Makes the result count as used, so the compiler cannot drop the parse as dead work.
    benchmark::DoNotOptimize(j);
  }
  // iterations() is signed and size() unsigned, so the product is unsigned and is cast back to the
  // signed type the call takes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SnapshotNlohmannParse)->Unit(benchmark::kMillisecond);

void BM_SnapshotStrictDecode(benchmark::State& state) {
  const std::string& text = snapshot();
  for (auto _ : state) {
    auto r = decode<Snapshot>(text);
    // A failed decode may stop early and look fast, so the run is marked as an error with the
    // decoder's message instead of being reported as a timing.
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SnapshotStrictDecode)->Unit(benchmark::kMillisecond);

void BM_SnapshotStrictTree(benchmark::State& state) {
  const std::string& text = snapshot();
  for (auto _ : state) {
    // Same text as the typed decode, but with no record types involved, which sets the cost of a
    // generic tree beside that of filling structs.
    auto r = parse_tree(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SnapshotStrictTree)->Unit(benchmark::kMillisecond);

void BM_SnapshotStrictSkip(benchmark::State& state) {
  const std::string& text = snapshot();
  for (auto _ : state) {
    // A reader moves through its text as it goes, so each iteration needs a new one to start again
    // at the first byte.
    Reader reader(text);
    // Yields a Status and no decoded value, which leaves mostly the cost of scanning the text.
    Status s = reader.skip_value();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SnapshotStrictSkip)->Unit(benchmark::kMillisecond);

void BM_AgentLinesNlohmannParse(benchmark::State& state) {
  const auto& lines = agent_lines();
  for (auto _ : state) {
    // One iteration is a pass over all the lines, so the reported time is for 2000 documents, not
    // for one.
    for (const auto& l : lines) {
      auto j = nlohmann::json::parse(l);
      benchmark::DoNotOptimize(j);
    }
  }
  // total_bytes runs after the timed loop has ended, so its walk over the lines is not measured.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(lines)));
  // Items are lines, which adds a lines-per-second rate beside the byte rate.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_AgentLinesNlohmannParse)->Unit(benchmark::kMicrosecond);

void BM_AgentLinesStrictDecode(benchmark::State& state) {
  const auto& lines = agent_lines();
  for (auto _ : state) {
    for (const auto& l : lines) {
      // Each line decodes into a new AgentLine, so no value carries over from the line before.
      auto r = decode<AgentLine>(l);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(lines)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_AgentLinesStrictDecode)->Unit(benchmark::kMicrosecond);

void BM_AgentLinesStrictTree(benchmark::State& state) {
  const auto& lines = agent_lines();
  for (auto _ : state) {
    for (const auto& l : lines) {
      // Parses each line whole into a tree, for comparison with the typed decode of the same
      // lines.
      auto r = parse_tree(l);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(lines)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_AgentLinesStrictTree)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvel::json

// Defines main, so it has to stand outside the namespaces; the BENCHMARK lines above have
// registered their functions by the time it runs.
BENCHMARK_MAIN();
