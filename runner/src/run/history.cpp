#include "run/history.h"

#include <limits>
#include <system_error>

#include "config/paths.h"
#include "run/history_fields.h"
#include "run/history_read.h"
#include "util/async/async.h"
#include "util/json/decoder.h"
#include "util/json/dom.h"
#include "util/json/util_types.h"
#include "util/json/writer.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::run {
namespace {

constexpr std::string_view kHistoryTarget = "korvel::history";

void write_entry(json::Writer& w, const history::Header& e) {
  w.member("run_id", e.run_id);
  w.member("work_item_id", e.work_item_id);
  w.member("prompt_preview", e.prompt_preview);
  w.member("started_at", e.started_at);
  w.member("repo_url", e.repo_url);
}
void write_entry(json::Writer& w, const history::Lifecycle& e) {
  w.member("ts", e.ts);
  w.member("state", e.state);
  w.member("detail", e.detail);
}
void write_entry(json::Writer& w, const history::CodexEvent& e) {
  w.member("ts", e.ts);
  w.member("method", e.method);
  w.member("params", e.params);
}
void write_entry(json::Writer& w, const history::Approval& e) {
  w.member("ts", e.ts);
  w.member("approval_id", e.approval_id);
  w.member("status", e.status);
  w.member("payload", e.payload);
}
void write_entry(json::Writer& w, const history::Footer& e) {
  w.member("ts", e.ts);
  w.member("final_status", e.final_status);
  w.member("done_payload", e.done_payload);
  w.member("error", e.error);
}

Status decode_history_entry(json::Decoder& d, HistoryEntry& out) {
  return history::decode_tagged_entry(
      d,
      [&out](std::size_t, auto type, json::Decoder& body, std::string_view expecting,
             auto declare) -> Status {
        typename decltype(type)::type e{};
        TRY(body.record(expecting, [&](json::Fields& f) { declare(f, e); }));
        out = std::move(e);
        return {};
      });
}

}  // namespace

history::Header history_header(util::Uuid run_id, std::string_view prompt,
                               std::optional<std::string> repo_url, util::Timestamp now) {
  return history::Header{run_id, std::nullopt,
                         std::string(util::first_chars(prompt, kPromptPreviewChars)), now,
                         std::move(repo_url)};
}

std::string serialize_history_entry(const HistoryEntry& entry) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  w.member("kind", history::kKinds[entry.index()]);
  std::visit([&w](const auto& e) { write_entry(w, e); }, entry);
  w.end_object();
  return out;
}

Result<HistoryEntry> parse_history_entry(std::string_view line) {
  json::Decoder d(line);
  HistoryEntry out;
  TRY(decode_history_entry(d, out));
  TRY(d.finish());
  return out;
}

bool is_work_outcome(const HistoryEntry& entry) {
  const auto* line = std::get_if<history::Lifecycle>(&entry);
  return line && (line->state == "salvaged" || line->state == "salvaged_locally" ||
                  line->state == "salvage_failed");
}

std::filesystem::path run_history_path(const std::filesystem::path& runner_dir,
                                       const util::Uuid& run_id) {
  return config::runner_history_runs_dir(runner_dir) / (run_id.to_string() + ".jsonl");
}

boost::asio::awaitable<Result<HistoryWriter>> open_run_history(
    const std::filesystem::path& runner_dir, const util::Uuid& run_id) {
  auto open = [runner_dir, run_id]() -> Result<HistoryWriter> {
    TRY(config::ensure_runner_dirs(runner_dir));
    std::filesystem::path path = run_history_path(runner_dir, run_id);
    auto file = platform::AppendFile::open(path);
    if (!file.ok()) {
      return Err(
          std::move(file).error().context(fmt::format("opening {}", util::path_to_utf8(path))));
    }
    return HistoryWriter(std::move(path), std::move(file).value());
  };
  co_return co_await async::spawn_blocking(open);
}

void HistoryWriter::wrote(const Status& st) {
  cut_ = !st.ok();
  if (st.ok() || std::exchange(warned_, true)) return;
  util::log::warn(kHistoryTarget, "could not write a run's history; lines are missing from it",
                  {{"path", util::path_to_utf8(path_)}, {"error", st.error().full()}});
}

boost::asio::awaitable<Status> append_history_entry(HistoryWriter& writer, HistoryEntry entry) {
  std::string line = writer.cut_short() ? "\n" : "";
  line += serialize_history_entry(entry);
  line.push_back('\n');
  platform::AppendFile* file = &writer.file();
  // The writer outlives the blocking call: the run task awaits it to the end.
  auto write = [file, line = std::move(line)]() -> Status { return file->append(line); };
  Status st = co_await async::spawn_blocking(write);
  writer.wrote(st);
  co_return st;
}

Result<std::vector<HistoryEntry>> read_run_history_now(const std::filesystem::path& path) {
  TRY_ASSIGN(auto lines, HistoryLineReader::open(path));
  std::vector<HistoryEntry> out;
  if (!lines) return out;
  std::size_t line_no = 0;
  BadHistoryLines bad(path);
  for (;;) {
    // Every line is wanted whole: the caller asked for the entries.
    TRY_ASSIGN(auto line, lines->next(std::numeric_limits<std::size_t>::max()));
    if (!line) break;
    ++line_no;
    const std::optional<std::string_view> text = history_line_text(*line, line_no, &bad);
    if (!text) continue;
    auto entry = parse_history_entry(*text);
    if (!entry.ok()) {
      bad.skip(entry.error().full(), line_no,
               static_cast<std::size_t>(text->data() - line->text.data()));
      continue;
    }
    out.push_back(std::move(entry).value());
  }
  bad.finish();
  return out;
}

boost::asio::awaitable<Result<std::vector<HistoryEntry>>> read_run_history(
    const std::filesystem::path& path) {
  auto read = [path] { return read_run_history_now(path); };
  co_return co_await async::spawn_blocking(read);
}

}  // namespace korvel::run
