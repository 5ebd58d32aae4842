// The Runs and Approvals tabs: lists drawn from the App's data each frame,
// selections that follow their row by key, and the approval decision keys.
#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "tui/app.h"
#include "tui/approval_reading.h"
#include "tui/approved_text.h"
#include "tui/kit/block.h"
#include "tui/kit/layout.h"
#include "tui/kit/list.h"
#include "tui/kit/paragraph.h"
#include "tui/view_parts.h"
#include "util/time.h"

namespace korvel::tui {
namespace {

const kit::Style kHighlight = kit::with_effects(kit::effects::kReversed);

std::string_view kind_variant_name(ipc::ApprovalKind k) {
  switch (k) {
    case ipc::ApprovalKind::CommandExecution:
      return "CommandExecution";
    case ipc::ApprovalKind::FileChange:
      return "FileChange";
    case ipc::ApprovalKind::NetworkAccess:
      return "NetworkAccess";
    case ipc::ApprovalKind::Other:
      break;
  }
  return "Other";
}

bool is_down(const kit::KeyEvent& k) {
  return k.code == kit::KeyCode::kDown || (k.code == kit::KeyCode::kChar && k.ch == U'j');
}
bool is_up(const kit::KeyEvent& k) {
  return k.code == kit::KeyCode::kUp || (k.code == kit::KeyCode::kChar && k.ch == U'k');
}

std::vector<std::string> approval_ids(const std::vector<ipc::ApprovalRecord>& approvals) {
  std::vector<std::string> keys;
  keys.reserve(approvals.size());
  for (const auto& a : approvals) keys.push_back(a.approval_id);
  return keys;
}

class RunsTabView : public TabView {
 public:
  TuiTab tab() const override { return TuiTab::kRuns; }
  void render(const kit::Rect& area, kit::Buffer& buf, const AppData& data,
              const FocusPath& focus) override {
    kit::Block block = titled_box(" Recent runs ", focus_is(focus, "recent_runs"));
    block.render(area, buf);
    kit::List list;
    list.highlight_style = kHighlight;
    for (const auto& run : data.runs) {
      list.items.emplace_back(fmt::format("{}  {:>9}  {}", utc_month_day_minute(run.started_at),
                                          run.status, run.title.value_or("(no title)")));
    }
    // Drawn from the first row each frame; the list scrolls only as far as
    // the highlighted row needs.
    kit::ListState shown{state_.selected, 0};
    list.render(kit::Block::inner(area), buf, shown);
  }
  std::vector<FocusNode> focus_tree(const ViewCtx&) const override {
    return {FocusNode::group("recent_runs", 0, true)};
  }
  bool handle_key(const kit::KeyEvent& k, ViewCtx& ctx) override {
    if (k.kind == kit::KeyKind::kRelease) return true;
    const bool down = is_down(k);
    if (!down && !is_up(k)) return true;
    const auto& runs = ctx.data.runs;
    if (runs.empty()) {
      state_.selected.reset();
      state_.run_id.reset();
      return false;
    }
    if (down) {
      state_.selected = (state_.selected.value_or(0) + 1) % runs.size();
    } else {
      state_.selected =
          state_.selected && *state_.selected != 0 ? *state_.selected - 1 : runs.size() - 1;
    }
    state_.selected = std::min(*state_.selected, runs.size() - 1);
    state_.run_id = runs[*state_.selected].run_id;
    ctx.frames.schedule_frame();
    return false;
  }
  void on_data_changed(const AppData& data) override { state_.on_data_changed(data.runs); }
  // The runner picker's keys (</>, Alt+N) are drawn above this tab.
  std::vector<KeyContext> key_contexts(const FocusPath&) const override {
    return {KeyContext::kList};
  }

 private:
  RunsViewState state_;
};

// Which rows of a text `total` rows long a box of `room` rows shows from
// row `scroll` on: when it does not fit, a row above says there is more
// above and a row below that there is more below; what those two rows take
// is never a row of the text, so that paging never skips one.
struct DetailWindow {
  std::size_t first = 0, count = 0;
  bool more_above = false, more_below = false;
  bool marked = false;  // the two rows say so (a box of fewer than 3 rows has no room)
};

DetailWindow window_at(std::size_t scroll, std::size_t total, std::size_t room) {
  if (total <= room) return {0, total, false, false, false};
  if (room < 3) {
    // No room for the marks: the rows alone, still every one of them in reach.
    scroll = std::min(scroll, total - room);
    return {scroll, room, scroll > 0, scroll + room < total, false};
  }
  // The last page: the mark above and the text to its end.
  scroll = std::min(scroll, total - (room - 1));
  DetailWindow w{scroll, room, scroll > 0, false, true};
  if (w.more_above) --w.count;
  if (w.first + w.count < total) {
    w.more_below = true;
    --w.count;
  }
  return w;
}

class ApprovalsTabView : public TabView {
 public:
  TuiTab tab() const override { return TuiTab::kApprovals; }
  void render(const kit::Rect& area, kit::Buffer& buf, const AppData& data,
              const FocusPath& focus) override {
    const auto cols =
        kit::split(area, kit::Direction::kHorizontal, {kit::percentage(40), kit::percentage(60)});
    render_pending(cols[0], buf, data, focus_is(focus, "pending"));
    render_detail(cols[1], buf, data, focus_is(focus, "detail"));
  }
  std::vector<FocusNode> focus_tree(const ViewCtx&) const override {
    return {FocusNode::group("pending", 0, true), FocusNode::group("detail", 0, false)};
  }
  bool handle_key(const kit::KeyEvent& k, ViewCtx& ctx) override {
    if (k.kind == kit::KeyKind::kRelease) return true;
    notice_.reset();
    if (ctx.focus && focus_is(*ctx.focus, "pending") && (is_down(k) || is_up(k))) {
      const auto keys = approval_ids(ctx.data.approvals);
      if (is_down(k)) {
        state_.select_next(keys);
      } else {
        state_.select_prev(keys);
      }
      reading_.moved_by_key();
      ctx.frames.schedule_frame();
      return false;
    }
    if (k.code == kit::KeyCode::kPageDown || k.code == kit::KeyCode::kPageUp) {
      page(k.code == kit::KeyCode::kPageDown);
      ctx.frames.schedule_frame();
      return false;
    }
    if (k.code == kit::KeyCode::kHome || k.code == kit::KeyCode::kEnd) {
      // The end of a 10,000-line request is one key away, not 300 pages.
      scroll_ = k.code == kit::KeyCode::kHome ? 0 : std::numeric_limits<std::size_t>::max();
      ctx.frames.schedule_frame();
      return false;
    }
    if (k.code != kit::KeyCode::kChar) return true;
    // Ctrl+D is a terminal user's reflex for "leave", Alt+letters are other
    // programs' keys: a decision is only ever the bare letter.
    if (k.modifiers & (kit::mods::kControl | kit::mods::kAlt | kit::mods::kMeta)) return true;
    std::optional<model::ApprovalDecision> decision;
    if (k.ch == U'a') decision = model::ApprovalDecision::Accept;
    if (k.ch == U'A') decision = model::ApprovalDecision::AcceptForSession;
    if (k.ch == U'd') decision = model::ApprovalDecision::Decline;
    if (!decision) return true;
    ctx.frames.schedule_frame();
    // Nothing while the list is what an unreachable daemon last held.
    if (ctx.data.approvals_stale) return false;
    const ipc::ApprovalRecord* chosen = selected(ctx.data);
    // Drawn in the last frame, or the moment it was on screen is over.
    if (drawn_frame_ != ctx.data.frames_drawn) reading_.not_drawn();
    const bool accepts = *decision != model::ApprovalDecision::Decline;
    const ReadingVerdict verdict = reading_.judge(k, accepts, k.at);
    if (!chosen) {
      if (verdict == ReadingVerdict::kMovedWithoutKey) notice_ = reading_notice(verdict, k.ch);
      return false;
    }
    if (verdict == ReadingVerdict::kShowEnd) show_ends_ = reading_.unseen_ends();
    if (verdict != ReadingVerdict::kDecides) {
      notice_ = reading_notice(verdict, k.ch);
      return false;
    }
    reading_.decided(chosen->approval_id);
    ctx.events.post(ev::DecideApproval{chosen->approval_id, chosen->runner_id, *decision});
    return false;
  }
  void on_data_changed(const AppData& data) override {
    const std::optional<std::string> was = state_.key;
    state_.sync_by_key(approval_ids(data.approvals));
    // The list kept the index (or emptied) when the request being read left
    // it: what is selected now was never chosen, and the key the user meant
    // for the one that left must not decide it.
    if (was && state_.key != was && !reading_.decided_here(*was)) {
      reading_.moved_without_key();
      notice_ = reading_notice(ReadingVerdict::kMovedWithoutKey, 0);
    }
  }
  // The runner picker's keys (</>, Alt+N) are drawn above this tab.
  std::vector<KeyContext> key_contexts(const FocusPath&) const override {
    return {KeyContext::kList};
  }

 private:
  const ipc::ApprovalRecord* selected(const AppData& data) const {
    if (!state_.key) return nullptr;
    for (const auto& a : data.approvals) {
      if (a.approval_id == *state_.key) return &a;
    }
    return nullptr;
  }

  void render_pending(const kit::Rect& area, kit::Buffer& buf, const AppData& data, bool focused) {
    titled_box(data.approvals_stale && !data.approvals.empty() ? " Pending (stale) " : " Pending ",
               focused)
        .render(area, buf);
    kit::List list;
    list.highlight_style = kHighlight;
    const std::size_t width = kit::Block::inner(area).width;
    for (const auto& a : data.approvals)
      list.items.emplace_back(
          pending_row(a, runner_name_for_id(data, a.runner_id).value_or("—"), width));
    kit::ListState shown{state_.selected, 0};
    list.render(kit::Block::inner(area), buf, shown);
  }

  // "time  [runner]  Kind" in `width` columns. What tells requests apart
  // goes last: the seconds, then the time, then the runner's name is cut,
  // and the kind stays whole.
  static std::string pending_row(const ipc::ApprovalRecord& a, const std::string& runner,
                                 std::size_t width) {
    const std::string time = utc_time_of_day(a.requested_at);
    const std::string_view kind = kind_variant_name(a.kind);
    for (const std::string& t : {time, time.substr(0, 5)}) {
      std::string row = fmt::format("{}  [{}]  {}", t, runner, kind);
      if (kit::text_width(row) <= width) return row;
    }
    const std::size_t fixed = kit::text_width(kind) + 4;  // "[", "]  "
    if (width <= fixed + 1) return std::string(kind);
    std::string name = runner;
    if (kit::text_width(name) > width - fixed)
      name = kit::cut_to_width(name, width - fixed - 1) + "…";
    return fmt::format("[{}]  {}", name, kind);
  }

  // The detail's text, made from one record: what it asks (its targets,
  // then its id) and the rest (run, kind, reason, payload), around the
  // runner's row, which follows the daemon's status. Kept, wrapped, until
  // the record or the width changes: a huge payload costs its wrap once.
  struct DetailText {
    std::string approval_id;
    std::uint64_t generation = 0;
    std::uint16_t width = 0;
    ipc::ApprovalRecord record;
    std::vector<kit::Line> before_lines, after_lines;  // unwrapped
    std::vector<kit::Line> before, after;              // wrapped at `width`
    // How many of before_lines each target takes, in order; and the rows of
    // `before` each one takes at `width`.
    std::vector<std::size_t> target_lines;
    std::vector<TargetRows> target_rows;
  };

  // The cache still holds this record's text (the list may have been
  // reloaded with it unchanged).
  bool holds(const ipc::ApprovalRecord& chosen, const AppData& data) {
    if (!text_ || text_->approval_id != chosen.approval_id) return false;
    if (text_->generation == data.approvals_generation) return true;
    if (!(text_->record == chosen)) return false;
    text_->generation = data.approvals_generation;
    return true;
  }
  void refresh_text(const ipc::ApprovalRecord& chosen, const AppData& data, std::uint16_t width) {
    if (!holds(chosen, data)) {
      // A new text starts at its top, whatever was asked of the one before.
      text_ = make_text(chosen);
      text_->generation = data.approvals_generation;
      scroll_ = 0;
      show_ends_.clear();
    }
    if (text_->width != width) {
      // Each target wrapped on its own (rows never span two lines), so that
      // its rows are known.
      text_->before.clear();
      text_->target_rows.clear();
      std::size_t line = 0;
      auto wrap_lines = [&](std::size_t n) {
        const auto from = text_->before_lines.begin() + static_cast<long>(line);
        auto rows =
            wrap_every_character(std::vector<kit::Line>(from, from + static_cast<long>(n)), width);
        for (auto& r : rows) text_->before.push_back(std::move(r));
        line += n;
      };
      for (std::size_t n : text_->target_lines) {
        const std::size_t first = text_->before.size();
        wrap_lines(n);
        text_->target_rows.push_back(TargetRows{first, text_->before.size() - 1});
      }
      wrap_lines(text_->before_lines.size() - line);
      text_->after = wrap_every_character(text_->after_lines, width);
      text_->width = width;
    }
    reading_.select(chosen.approval_id, text_->target_rows);
  }

  static std::unique_ptr<DetailText> make_text(const ipc::ApprovalRecord& a) {
    auto t = std::make_unique<DetailText>();
    t->approval_id = a.approval_id;
    t->record = a;
    auto& before = t->before_lines;
    auto& after = t->after_lines;
    auto append = [](std::vector<kit::Line>& to, std::vector<kit::Line> lines) {
      for (auto& l : lines) to.push_back(std::move(l));
    };
    for (auto& [label, value] : requested_targets(a.payload)) {
      const std::size_t had = before.size();
      append(before, shown_whole(value, kit::with_effects(kit::effects::kBold),
                                 {kit::Span{label + ": ", kit::fg(kit::colors::kCyan)}}));
      t->target_lines.push_back(before.size() - had);
    }
    append(before, shown_whole(a.approval_id, {}, {kit::Span{"approval_id: ", {}}}));
    after.emplace_back("run_id: " + a.run_id.to_string());
    after.emplace_back("kind: " + std::string(kind_variant_name(a.kind)));
    append(after, shown_whole(a.reason.value_or(""), {}, {kit::Span{"reason: ", {}}}));
    after.emplace_back("");
    after.emplace_back("payload:");
    // Text that is not UTF-8 shows as U+FFFD rather than not at all; the
    // targets above show its bytes.
    const std::string pretty =
        a.payload.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    for (std::size_t start = 0; start <= pretty.size();) {
      const std::size_t nl = std::min(pretty.find('\n', start), pretty.size());
      const std::string_view line = std::string_view(pretty).substr(start, nl - start);
      // The rows a long line wraps into keep its indent, and two more, so
      // that the nesting still shows.
      std::vector<kit::Line> shown = shown_whole(line);
      const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
      for (auto& l : shown)
        l.hang = static_cast<std::uint16_t>(std::min<std::size_t>(indent + 2, 0xFFFF));
      append(after, std::move(shown));
      start = nl + 1;
    }
    return t;
  }

  void render_detail(const kit::Rect& area, kit::Buffer& buf, const AppData& data, bool focused) {
    const ipc::ApprovalRecord* chosen = selected(data);
    const kit::Rect inner = kit::Block::inner(area);
    if (inner.empty()) {
      titled_box(" Detail ", focused).render(area, buf);
      return;
    }
    // A frame missed (another tab was drawn) ends the moment on screen.
    if (drawn_frame_ + 1 != data.frames_drawn) reading_.not_drawn();
    drawn_frame_ = data.frames_drawn;
    if (chosen) {
      refresh_text(*chosen, data, inner.width);
    } else {
      text_.reset();
      reading_.select(std::nullopt, {});
    }
    // The keys that answer are last and always in view.
    std::vector<kit::Line> tail{kit::Line("")};
    if (data.approvals_stale && !data.approvals.empty()) {
      // What the daemon held when it last answered: it may have ended these
      // requests since, and no answer reaches it now.
      tail.emplace_back(
          kit::Line("stale: the daemon does not answer, so these requests may be "
                    "gone and none can be answered now",
                    kit::fg(kit::colors::kYellow)));
    } else {
      // The keys break between themselves, never inside one.
      std::string hint;
      for (std::string_view key : {"[a] Accept", "[A] Accept for session", "[d] Decline"}) {
        if (!hint.empty() && kit::text_width(hint) + 3 + key.size() > inner.width) {
          tail.emplace_back(std::move(hint));
          hint.clear();
        }
        hint += (hint.empty() ? "" : "   ") + std::string(key);
      }
      tail.emplace_back(std::move(hint));
    }
    if (notice_) tail.emplace_back(kit::Line(*notice_, kit::fg(kit::colors::kYellow)));
    // Under its own request; under another only while its own is gone, as
    // the answer to the key just pressed.
    const bool error_shown =
        data.approval_error &&
        (!chosen || chosen->approval_id == data.approval_error->approval_id ||
         std::none_of(data.approvals.begin(), data.approvals.end(), [&](const auto& a) {
           return a.approval_id == data.approval_error->approval_id;
         }));
    if (error_shown) {
      tail.emplace_back(kit::Line("✗ " + data.approval_error->text, kit::fg(kit::colors::kRed)));
    }
    tail = kit::wrap_lines(tail, inner.width, kit::Wrap{false});
    // In a low box the row that sets the keys apart is a row of text instead.
    if (inner.height < tail.size() + 3) tail.erase(tail.begin());
    if (tail.size() > inner.height)
      tail.erase(tail.begin(), tail.end() - static_cast<long>(inner.height));
    const std::size_t room = inner.height - tail.size();

    std::vector<kit::Line> runner_rows, none, nothing;
    if (chosen) {
      runner_rows = wrap_every_character(
          shown_whole(
              runner_name_for_id(data, chosen->runner_id).value_or(chosen->runner_id.to_string()),
              {}, {kit::Span{"runner: ", {}}}),
          inner.width);
    } else {
      none = kit::wrap_lines({kit::Line("Select an approval (j/k) to see details.")}, inner.width,
                             kit::Wrap{false});
    }
    // The text is three pieces end to end; only the rows in view are drawn.
    const std::vector<kit::Line>* pieces[3] = {&none, &runner_rows, &nothing};
    if (text_) pieces[0] = &text_->before, pieces[2] = &text_->after;
    const std::size_t total = pieces[0]->size() + pieces[1]->size() + pieces[2]->size();
    auto row = [&](std::size_t i) -> const kit::Line& {
      for (const auto* p : pieces) {
        if (i < p->size()) return (*p)[i];
        i -= p->size();
      }
      return pieces[2]->back();
    };
    if (!show_ends_.empty()) scroll_ = scroll_showing(show_ends_, total, room);
    show_ends_.clear();
    const DetailWindow w = window_at(scroll_, total, room);
    scroll_ = w.first;
    shown_ = w;
    room_ = room;
    if (text_) reading_.drawn(w.first, w.count, room, data.frame_at);
    // A box too low for the rows that mark a cut marks it in its title.
    std::string title = " Detail ";
    if (!w.marked && (w.more_above || w.more_below))
      title = fmt::format(" Detail {}{} more ", w.more_above ? "↑" : "", w.more_below ? "↓" : "");
    titled_box(std::move(title), focused).render(area, buf);

    const kit::Style dim = kit::with_effects(kit::effects::kDim);
    std::uint16_t y = inner.y;
    auto draw = [&](const kit::Line& l) { kit::draw_line(buf, inner.x, y++, l, inner.width); };
    if (w.marked && w.more_above) draw(kit::Line("… PgUp for more", dim));
    for (std::size_t i = 0; i < w.count; ++i) draw(row(w.first + i));
    if (w.marked && w.more_below) draw(kit::Line("… PgDn for more", dim));
    for (const auto& l : tail) draw(l);
  }

  // The first row to show so that the first of `ends` is in view, and as
  // many of the ones after it as fit with it; each as low in the box as it
  // goes, so that what leads to it stays above.
  static std::size_t scroll_showing(const std::vector<std::size_t>& ends, std::size_t total,
                                    std::size_t room) {
    auto shows = [&](std::size_t s, std::size_t row) {
      const DetailWindow w = window_at(s, total, room);
      return w.first <= row && row < w.first + w.count;
    };
    auto lowest_showing = [&](std::size_t row) {
      for (std::size_t s = row + 1 > room ? row + 1 - room : 0; s < row; ++s) {
        if (shows(s, row)) return s;
      }
      return row;
    };
    for (auto last = ends.rbegin(); last != ends.rend(); ++last) {
      const std::size_t s = lowest_showing(*last);
      if (shows(s, ends.front())) return s;
    }
    return lowest_showing(ends.front());
  }

  // PgDn: the page after the last row shown; PgUp: the page that ends just
  // before the first one shown. Both as the last frame laid them out.
  void page(bool down) {
    if (down) {
      if (shown_.more_below) scroll_ = shown_.first + shown_.count;
      return;
    }
    if (!shown_.more_above) return;
    if (!shown_.marked) {
      scroll_ = shown_.first - std::min(shown_.first, room_);
    } else if (shown_.first + 1 <= room_) {
      scroll_ = 0;  // the first page shows room - 1 rows
    } else {
      scroll_ = shown_.first - (room_ - 2);  // a middle page, room - 2
    }
  }

  // The payload's command, folder, path and address, the first of each found
  // (the shallowest first), so that the user sees what they decide on.
  static std::vector<std::pair<std::string, std::string>> requested_targets(
      const nlohmann::json& payload) {
    static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
        {"command", "command"}, {"cmd", "command"},   {"cwd", "cwd"}, {"path", "path"},
        {"file_path", "path"},  {"filePath", "path"}, {"url", "url"}, {"host", "host"}};
    std::vector<std::pair<std::string, std::string>> found;
    auto have = [&](std::string_view label) {
      return std::any_of(found.begin(), found.end(),
                         [&](const auto& f) { return f.first == label; });
    };
    std::vector<const nlohmann::json*> level{&payload};
    for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
      std::vector<const nlohmann::json*> next;
      for (const nlohmann::json* j : level) {
        if (!j->is_object()) continue;
        for (const auto& [key, label] : kKeys) {
          auto it = j->find(std::string(key));
          if (it == j->end() || have(label)) continue;
          if (auto text = target_text(*it))
            found.emplace_back(std::string(label), std::move(*text));
        }
        for (const auto& member : j->items()) {
          if (member.value().is_object()) next.push_back(&member.value());
        }
      }
      level = std::move(next);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      return label_rank(a.first) < label_rank(b.first);
    });
    return found;
  }
  static int label_rank(std::string_view label) {
    static constexpr std::string_view kOrder[] = {"command", "cwd", "path", "url", "host"};
    for (int i = 0; i < 5; ++i) {
      if (kOrder[i] == label) return i;
    }
    return 5;
  }
  // A text, or a list of texts (an argument vector) joined by blanks, a word
  // that holds a blank or a quote (or none) quoted as a shell would take it:
  // ["ls","a b"] and ["ls","a","b"] must not read alike.
  static std::optional<std::string> target_text(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (!v.is_array() || v.empty()) return std::nullopt;
    std::string joined;
    for (const auto& part : v) {
      if (!part.is_string()) return std::nullopt;
      if (!joined.empty()) joined += ' ';
      const std::string word = part.get<std::string>();
      const bool plain = !word.empty() && word.find_first_of(" \t\n'\"\\") == std::string::npos;
      if (plain) {
        joined += word;
        continue;
      }
      joined += '\'';
      for (char c : word) joined += c == '\'' ? std::string("'\\''") : std::string(1, c);
      joined += '\'';
    }
    return joined;
  }

  KeyedListState state_;
  std::unique_ptr<DetailText> text_;
  // The first row of the detail's text in view, and how the last frame laid
  // the box out (what PgUp/PgDn move by).
  std::size_t scroll_ = 0;
  DetailWindow shown_;
  std::size_t room_ = 0;
  // The next frame scrolls so that these rows of the text are in view.
  std::vector<std::size_t> show_ends_;
  // What the user has seen of the selected request, and when.
  ApprovalReading reading_;
  // The number of the last frame that drew this view.
  std::uint64_t drawn_frame_ = 0;
  // Why the last key did not decide, shown under the keys until the next.
  std::optional<std::string> notice_;
};

}  // namespace

std::string utc_month_day_minute(util::Timestamp t) {
  const std::string s = util::format_rfc3339(t);
  const std::size_t at = s.find('T');
  if (at == std::string::npos || at < 5 || s.size() < at + 6) return s;
  return s.substr(at - 5, 5) + " " + s.substr(at + 1, 5);
}

std::string utc_time_of_day(util::Timestamp t) {
  const std::string s = util::format_rfc3339(t);
  const std::size_t at = s.find('T');
  if (at == std::string::npos || s.size() < at + 9) return s;
  return s.substr(at + 1, 8);
}

std::unique_ptr<TabView> make_runs_view() { return std::make_unique<RunsTabView>(); }
std::unique_ptr<TabView> make_approvals_view() { return std::make_unique<ApprovalsTabView>(); }

}  // namespace korvel::tui
