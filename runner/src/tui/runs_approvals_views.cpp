// The Runs and Approvals tabs: lists drawn from the App's data each frame,
// selections that follow their row by key, and the approval decision keys.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "tui/app.h"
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
    if (ctx.focus && focus_is(*ctx.focus, "pending") && (is_down(k) || is_up(k))) {
      const auto keys = approval_ids(ctx.data.approvals);
      if (is_down(k)) {
        state_.select_next(keys);
      } else {
        state_.select_prev(keys);
      }
      ctx.frames.schedule_frame();
      return false;
    }
    if (k.code == kit::KeyCode::kPageDown || k.code == kit::KeyCode::kPageUp) {
      // The draw clamps the far end.
      detail_scroll_ = k.code == kit::KeyCode::kPageDown
                           ? detail_scroll_ + detail_page_
                           : detail_scroll_ - std::min(detail_scroll_, detail_page_);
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
    // Only a key pressed by itself answers: never one that came with others
    // (a paste without bracketing, a terminal's reply read in pieces); and
    // nothing while the list is what an unreachable daemon last held.
    if (!k.alone || ctx.data.approvals_stale) return false;
    if (state_.key) {
      for (const auto& a : ctx.data.approvals) {
        if (a.approval_id == *state_.key) {
          ctx.events.post(ev::DecideApproval{a.approval_id, a.runner_id, *decision});
          break;
        }
      }
    }
    return false;
  }
  void on_data_changed(const AppData& data) override {
    state_.sync_by_key(approval_ids(data.approvals));
  }
  // The runner picker's keys (</>, Alt+N) are drawn above this tab.
  std::vector<KeyContext> key_contexts(const FocusPath&) const override {
    return {KeyContext::kList};
  }

 private:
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

  void render_detail(const kit::Rect& area, kit::Buffer& buf, const AppData& data, bool focused) {
    titled_box(" Detail ", focused).render(area, buf);
    const ipc::ApprovalRecord* chosen = nullptr;
    if (state_.key) {
      for (const auto& a : data.approvals) {
        if (a.approval_id == *state_.key) {
          chosen = &a;
          break;
        }
      }
    }
    if (!chosen || chosen->approval_id != scrolled_for_) {
      detail_scroll_ = 0;
      scrolled_for_ = chosen ? chosen->approval_id : std::string();
    }
    const kit::Rect inner = kit::Block::inner(area);
    // What is asked comes first and whole, the keys that answer it last and
    // whole; what is left between shows the rest, scrolled by PgUp/PgDn.
    std::vector<kit::Line> asked, rest, tail;
    if (chosen) {
      for (auto& [label, value] : requested_targets(chosen->payload))
        asked.push_back(
            kit::Line({kit::Span{label + ": ", kit::fg(kit::colors::kCyan)},
                       kit::Span{std::move(value), kit::with_effects(kit::effects::kBold)}}));
      rest.emplace_back("approval_id: " + chosen->approval_id);
      rest.emplace_back(
          "runner: " +
          runner_name_for_id(data, chosen->runner_id).value_or(chosen->runner_id.to_string()));
      rest.emplace_back("run_id: " + chosen->run_id.to_string());
      rest.emplace_back("kind: " + std::string(kind_variant_name(chosen->kind)));
      rest.emplace_back("reason: " + chosen->reason.value_or(""));
      rest.emplace_back("");
      rest.emplace_back("payload:");
      std::string pretty;
      try {
        pretty = chosen->payload.dump(2);
      } catch (const nlohmann::json::exception&) {
        pretty.clear();  // text that is not UTF-8: the section stays empty
      }
      std::size_t start = 0;
      while (!pretty.empty() && start <= pretty.size()) {
        const std::size_t nl = pretty.find('\n', start);
        add_indented(rest, pretty.substr(start, nl == std::string::npos ? nl : nl - start),
                     kit::Block::inner(area).width);
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    } else {
      rest.emplace_back("Select an approval (j/k) to see details.");
    }
    tail.emplace_back("");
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
    const kit::Wrap wrap{false};
    tail = kit::wrap_lines(tail, inner.width, wrap);
    asked = kit::wrap_lines(asked, inner.width, wrap);
    rest = kit::wrap_lines(rest, inner.width, wrap);
    const std::size_t room = inner.height;
    if (tail.size() > room) tail.erase(tail.begin(), tail.end() - static_cast<long>(room));
    if (asked.size() + tail.size() > room) asked.resize(room - tail.size());
    const std::size_t rows = room - tail.size() - asked.size();
    detail_page_ = std::max<std::size_t>(rows, 1);
    const std::size_t last_start = rest.size() > rows ? rest.size() - rows : 0;
    detail_scroll_ = std::min(detail_scroll_, last_start);
    std::vector<kit::Line> shown = std::move(asked);
    const auto from = rest.begin() + static_cast<long>(detail_scroll_);
    const auto to = rest.begin() + static_cast<long>(std::min(rest.size(), detail_scroll_ + rows));
    const std::size_t first_row = shown.size();
    shown.insert(shown.end(), from, to);
    // Rows out of sight are marked, with the keys that bring them in.
    const kit::Style dim = kit::with_effects(kit::effects::kDim);
    if (rows > 0 && detail_scroll_ + rows < rest.size())
      shown.back() = kit::Line("… PgDn for more", dim);
    if (rows > 1 && detail_scroll_ > 0) shown[first_row] = kit::Line("… PgUp for more", dim);
    for (auto& l : tail) shown.push_back(std::move(l));
    kit::Paragraph{std::move(shown), {}, std::nullopt, 0}.render(inner, buf);
  }

  // One line of the pretty payload, cut into rows of `width` columns; the
  // rows after the first keep its indent (and two more), so that the
  // nesting still shows.
  static void add_indented(std::vector<kit::Line>& out, const std::string& line,
                           std::size_t width) {
    if (kit::text_width(line) <= width) {
      out.emplace_back(line);
      return;
    }
    const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
    const std::string pad(std::min(indent + 2, width / 2), ' ');
    std::string_view rest = line;
    bool first = true;
    while (!rest.empty()) {
      const std::size_t room = first ? width : width - pad.size();
      std::string piece = kit::cut_to_width(rest, std::max<std::size_t>(room, 1));
      if (piece.empty()) piece = std::string(rest.substr(0, 1));  // wider than the row
      rest.remove_prefix(piece.size());
      out.emplace_back(first ? piece : pad + piece);
      first = false;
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
  // A text, or a list of texts (an argument vector) joined by blanks.
  static std::optional<std::string> target_text(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (!v.is_array() || v.empty()) return std::nullopt;
    std::string joined;
    for (const auto& part : v) {
      if (!part.is_string()) return std::nullopt;
      if (!joined.empty()) joined += ' ';
      joined += part.get<std::string>();
    }
    return joined;
  }

  KeyedListState state_;
  // The detail's scroll, in rows of what follows the request's targets, for
  // the approval named; the last page height drawn is what PgUp/PgDn move.
  std::size_t detail_scroll_ = 0;
  std::string scrolled_for_;
  std::size_t detail_page_ = 1;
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
