#include "run/history_read.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <system_error>

#include "run/history_fields.h"
#include "util/json/decoder.h"
#include "util/json/raw_value.h"
#include "util/json/util_types.h"
#include "util/json/writer.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"
#include "util/uuid.h"

namespace korvel::run {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kReadTarget = "korvel::history::jsonl";
constexpr std::size_t kChunkBytes = 64 * 1024;
// A held line's buffer is given back after a line longer than this.
constexpr std::size_t kKeepLineCapacity = 1024 * 1024;
// The runs index needs header, footer and lifecycle lines: small, unless a
// footer's done_payload is large.
constexpr std::size_t kMaxOutcomeLine = 16 * 1024 * 1024;

// One entry as read for passing on: typed members as the writer knows them,
// generic values as their text.
struct RawEntry {
  std::size_t kind = 0;
  std::optional<util::Uuid> run_id, work_item_id;
  std::optional<std::string> prompt_preview, repo_url, state, detail, method, approval_id, status,
      final_status, error;
  std::optional<util::Timestamp> started_at, ts;
  std::optional<json::RawValue> params, payload, done_payload;
};

Status decode_raw_entry(json::Decoder& d, RawEntry& e) {
  return history::decode_tagged_entry(d,
                                      [&e](std::size_t kind, auto, json::Decoder& body,
                                           std::string_view expecting, auto declare) -> Status {
                                        e.kind = kind;
                                        return body.record(expecting,
                                                           [&](json::Fields& f) { declare(f, e); });
                                      });
}

Result<RawEntry> parse_raw_entry(std::string_view line) {
  json::Decoder d(line);
  RawEntry e;
  TRY(decode_raw_entry(d, e));
  TRY(d.finish());
  return e;
}

// The entry's object with its members in byte order of their names, as the
// pipe sends history events.
void write_sorted(json::Writer& w, const RawEntry& e) {
  const std::string_view kind = history::kKinds[e.kind];
  w.begin_object();
  switch (e.kind) {
    case 0:
      w.member("kind", kind);
      w.member("prompt_preview", *e.prompt_preview);
      w.member("repo_url", e.repo_url);
      w.member("run_id", *e.run_id);
      w.member("started_at", *e.started_at);
      w.member("work_item_id", e.work_item_id);
      break;
    case 1:
      w.member("detail", e.detail);
      w.member("kind", kind);
      w.member("state", *e.state);
      w.member("ts", *e.ts);
      break;
    case 2:
      w.member("kind", kind);
      w.member("method", *e.method);
      w.member("params", *e.params);
      w.member("ts", *e.ts);
      break;
    case 3:
      w.member("approval_id", *e.approval_id);
      w.member("kind", kind);
      w.member("payload", *e.payload);
      w.member("status", *e.status);
      w.member("ts", *e.ts);
      break;
    default:
      if (e.done_payload) {
        w.member("done_payload", *e.done_payload);
      } else {
        w.key("done_payload");
        w.null();
      }
      w.member("error", e.error);
      w.member("final_status", *e.final_status);
      w.member("kind", kind);
      w.member("ts", *e.ts);
      break;
  }
  w.end_object();
}

// The kind a line written by our own writer names in its first bytes, or
// empty when the line does not start that way (then only parsing tells).
std::string_view leading_kind(std::string_view head) {
  constexpr std::string_view kPrefix = R"({"kind":")";
  if (!head.starts_with(kPrefix)) return {};
  head.remove_prefix(kPrefix.size());
  const std::size_t quote = head.find('"');
  if (quote == std::string_view::npos) return {};
  return head.substr(0, quote);
}

// The decoder read the line alone, trimmed, so the place its message names
// is in that text's line 1: it is made the line and column of the file. A
// message without a place gets the file's line.
std::string at_file_position(std::string message, std::size_t line_no, std::size_t lead) {
  constexpr std::string_view kAt = " at line 1 column ";
  const std::size_t at = message.rfind(kAt);
  if (at != std::string::npos) {
    const std::string_view digits = std::string_view(message).substr(at + kAt.size());
    std::size_t column = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), column);
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      message.replace(at, std::string::npos,
                      fmt::format(" at line {} column {}", line_no, column + lead));
      return message;
    }
  }
  return fmt::format("{} at line {}", message, line_no);
}

}  // namespace

// ---------------------------------------------------------------------------
// HistoryLineReader

HistoryLineReader::HistoryLineReader(fs::path path, std::ifstream in)
    : path_(std::move(path)),
      in_(std::make_unique<std::ifstream>(std::move(in))),
      chunk_(std::make_unique_for_overwrite<char[]>(kChunkBytes)) {}

Result<std::optional<HistoryLineReader>> HistoryLineReader::open(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return std::optional<HistoryLineReader>();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(Error(fmt::format("opening {}", util::path_to_utf8(path))));
  return std::optional<HistoryLineReader>(HistoryLineReader(path, std::move(in)));
}

Result<std::optional<HistoryLineReader::Line>> HistoryLineReader::next(std::size_t max_line) {
  return next(max_line, [](std::string_view) { return true; });
}

Result<std::optional<HistoryLineReader::Line>> HistoryLineReader::next(
    std::size_t max_line, json::FnRef<bool(std::string_view head)> wanted) {
  if (line_.capacity() > kKeepLineCapacity) std::string().swap(line_);
  line_.clear();
  Line out;
  out.held = true;
  bool asked = false;
  bool any = false;
  for (;;) {
    if (pos_ == len_) {
      if (eof_) break;
      base_ += len_;
      in_->read(chunk_.get(), static_cast<std::streamsize>(kChunkBytes));
      len_ = static_cast<std::size_t>(in_->gcount());
      pos_ = 0;
      if (in_->bad()) return Err(Error(fmt::format("reading {}", util::path_to_utf8(path_))));
      if (len_ == 0) {
        eof_ = true;
        break;
      }
    }
    any = true;
    const char* start = chunk_.get() + pos_;
    const void* found = std::memchr(start, '\n', len_ - pos_);
    const std::size_t seg =
        found ? static_cast<std::size_t>(static_cast<const char*>(found) - start) : len_ - pos_;
    out.length += seg;
    if (out.held) {
      if (out.length > max_line) {
        out.held = false;
        std::string().swap(line_);
      } else {
        line_.append(start, seg);
      }
    }
    if (out.held && !asked && (line_.size() >= kHeadBytes || found)) {
      asked = true;
      if (!wanted(std::string_view(line_).substr(0, kHeadBytes))) {
        out.held = false;
        line_.clear();
      }
    }
    pos_ += seg;
    if (found) {
      ++pos_;
      if (out.held) out.text = line_;
      return std::optional<Line>(out);
    }
  }
  if (!any) return std::optional<Line>();
  if (out.held && !asked && !wanted(std::string_view(line_).substr(0, kHeadBytes))) {
    out.held = false;
  }
  if (out.held) out.text = line_;
  return std::optional<Line>(out);
}

Status HistoryLineReader::seek(std::uint64_t offset) {
  in_->clear();
  in_->seekg(static_cast<std::streamoff>(offset));
  if (!*in_) return Err(Error(fmt::format("reading {}", util::path_to_utf8(path_))));
  base_ = offset;
  pos_ = len_ = 0;
  eof_ = false;
  return {};
}

// ---------------------------------------------------------------------------
// BadHistoryLines

BadHistoryLines::BadHistoryLines(const fs::path& path)
    : where_(util::quoted(util::path_to_utf8(path))) {}

void BadHistoryLines::skip(std::string why, std::size_t line_no, std::size_t lead) {
  if (skipped_++ >= kNamed) return;
  util::log::warn(kReadTarget, fmt::format("skipping bad history line in {}: {}", where_,
                                           at_file_position(std::move(why), line_no, lead)));
}

void BadHistoryLines::finish() {
  if (skipped_ <= kNamed) return;
  util::log::warn(kReadTarget, fmt::format("skipped {} more bad history lines in {}",
                                           skipped_ - kNamed, where_));
  skipped_ = kNamed;
}

std::optional<std::string_view> history_line_text(const HistoryLineReader::Line& line,
                                                  std::size_t line_no, BadHistoryLines* bad) {
  if (!line.held) return std::nullopt;
  const std::string_view text = util::trim(line.text);
  if (text.empty()) return std::nullopt;
  if (!util::is_valid_utf8(text)) {
    if (bad) {
      bad->skip("stream did not contain valid UTF-8", line_no,
                static_cast<std::size_t>(text.data() - line.text.data()));
    }
    return std::nullopt;
  }
  return text;
}

// ---------------------------------------------------------------------------
// HistoryEventReader

Result<HistoryEventReader> HistoryEventReader::open(const fs::path& path, std::size_t budget) {
  TRY_ASSIGN(auto lines, HistoryLineReader::open(path));
  HistoryEventReader reader(std::move(lines), budget);
  if (reader.lines_) {
    TRY(reader.measure(budget));
  }
  return reader;
}

Status HistoryEventReader::measure(std::size_t budget) {
  // The entries that fit so far, newest last, each with its event's size and
  // a comma: the oldest leave as newer ones come.
  struct Kept {
    std::uint64_t offset;
    std::size_t bytes;
  };
  std::deque<Kept> kept;
  std::size_t kept_bytes = 0;
  std::size_t line_no = 0;
  BadHistoryLines bad(lines_->path());
  std::string event;
  for (;;) {
    const std::uint64_t offset = lines_->offset();
    // A line longer than the budget cannot be sent, nor can anything before it.
    TRY_ASSIGN(auto line, lines_->next(budget));
    if (!line) break;
    ++line_no;
    if (!line->held) {
      dropped_ += kept.size() + 1;
      kept.clear();
      kept_bytes = 0;
      continue;
    }
    const std::optional<std::string_view> text = history_line_text(*line, line_no, &bad);
    if (!text) continue;
    auto entry = parse_raw_entry(*text);
    if (!entry.ok()) {
      bad.skip(entry.error().full(), line_no,
               static_cast<std::size_t>(text->data() - line->text.data()));
      continue;
    }
    event.clear();
    json::Writer w(event);
    write_sorted(w, *entry);
    kept.push_back({offset, event.size() + 1});
    kept_bytes += event.size() + 1;
    while (kept_bytes > budget) {
      kept_bytes -= kept.front().bytes;
      kept.pop_front();
      ++dropped_;
    }
  }
  bad.finish();
  end_ = lines_->offset();
  expected_ = kept.size();
  if (kept.empty()) {
    done_ = true;
    return {};
  }
  return lines_->seek(kept.front().offset);
}

Result<bool> HistoryEventReader::next(std::string& out, std::size_t chunk) {
  if (!lines_ || done_) return false;
  const std::size_t start = out.size();
  while (out.size() - start < chunk) {
    // Lines written after the file was measured were not counted: they wait
    // for the next reply. A line longer than the room left cannot fit.
    if (lines_->offset() >= end_) {
      done_ = true;
      break;
    }
    TRY_ASSIGN(auto line, lines_->next(left_));
    if (!line || !line->held) {
      done_ = true;
      break;
    }
    // Bad lines were named when the file was measured.
    const std::optional<std::string_view> text = history_line_text(*line, 0, nullptr);
    if (!text) continue;
    auto entry = parse_raw_entry(*text);
    if (!entry.ok()) continue;
    const std::size_t before = out.size();
    if (sent_ > 0) out.push_back(',');
    // A fresh writer per entry: its commas are ours to place.
    std::string one;
    json::Writer single(one);
    write_sorted(single, *entry);
    // Only a file changed since it was measured gets here.
    if (one.size() + (out.size() - before) > left_) {
      out.resize(before);
      done_ = true;
      break;
    }
    out.append(one);
    left_ -= out.size() - before;
    ++sent_;
  }
  return !done_;
}

// ---------------------------------------------------------------------------
// The runs index's view

Result<HistoryOutcome> read_history_outcome(const fs::path& path) {
  HistoryOutcome out;
  TRY_ASSIGN(auto lines, HistoryLineReader::open(path));
  if (!lines) return out;
  auto needed = [](std::string_view head) {
    const std::string_view kind = leading_kind(head);
    return kind != "codex_event" && kind != "approval";
  };
  for (;;) {
    TRY_ASSIGN(auto line, lines->next(kMaxOutcomeLine, needed));
    if (!line) break;
    const std::optional<std::string_view> text = history_line_text(*line, 0, nullptr);
    if (!text) continue;
    auto entry = parse_raw_entry(*text);
    if (!entry.ok()) continue;
    switch (entry->kind) {
      case 0:
        out.started = entry->started_at;
        out.final_status.clear();
        break;
      case 1:
        if (entry->state == "cancelled") {
          out.final_status = "cancelled";
          out.ended = *entry->ts;
        }
        break;
      case 4:
        out.final_status = *entry->final_status;
        out.ended = *entry->ts;
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace korvel::run
