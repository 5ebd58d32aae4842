// The Runs and Approvals tabs: lists drawn from the App's data each frame,
// selections that follow their row by key, and the approval decision keys.
#include <nlohmann/json.hpp>

#include "tui/app.h"
#include "tui/kit/block.h"
#include "tui/kit/layout.h"
#include "tui/kit/list.h"
#include "tui/kit/paragraph.h"
#include "util/time.h"

namespace korvel::tui {
namespace {

bool focused_on(const FocusPath& focus, std::string_view id) {
  return !focus.empty() && focus.back() == id;
}

kit::Block titled_box(std::string title, bool focused) {
  kit::Block block;
  block.title = kit::Line(" " + std::move(title) + " ");
  if (focused) block.border_style = kit::fg(kit::colors::kYellow);
  return block;
}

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

std::optional<std::string> runner_name_of(const AppData& data, const util::Uuid& id) {
  if (!data.status) return std::nullopt;
  for (const auto& r : data.status->runners) {
    if (r.runner_id == id) return r.name;
  }
  return std::nullopt;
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
    kit::Block block = titled_box("Recent runs", focused_on(focus, "recent_runs"));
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
    render_pending(cols[0], buf, data, focused_on(focus, "pending"));
    render_detail(cols[1], buf, data, focused_on(focus, "detail"));
  }
  std::vector<FocusNode> focus_tree(const ViewCtx&) const override {
    return {FocusNode::group("pending", 0, true), FocusNode::group("detail", 0, false)};
  }
  bool handle_key(const kit::KeyEvent& k, ViewCtx& ctx) override {
    if (k.kind == kit::KeyKind::kRelease) return true;
    if (ctx.focus && focused_on(*ctx.focus, "pending") && (is_down(k) || is_up(k))) {
      const auto keys = approval_ids(ctx.data.approvals);
      if (is_down(k)) {
        state_.select_next(keys);
      } else {
        state_.select_prev(keys);
      }
      ctx.frames.schedule_frame();
      return false;
    }
    if (k.code != kit::KeyCode::kChar) return true;
    std::optional<model::ApprovalDecision> decision;
    if (k.ch == U'a') decision = model::ApprovalDecision::Accept;
    if (k.ch == U'A') decision = model::ApprovalDecision::AcceptForSession;
    if (k.ch == U'd') decision = model::ApprovalDecision::Decline;
    if (!decision) return true;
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
    titled_box("Pending", focused).render(area, buf);
    kit::List list;
    list.highlight_style = kHighlight;
    for (const auto& a : data.approvals) {
      list.items.emplace_back(fmt::format("{}  [{}]  {}", utc_time_of_day(a.requested_at),
                                          runner_name_of(data, a.runner_id).value_or("—"),
                                          kind_variant_name(a.kind)));
    }
    kit::ListState shown{state_.selected, 0};
    list.render(kit::Block::inner(area), buf, shown);
  }

  void render_detail(const kit::Rect& area, kit::Buffer& buf, const AppData& data, bool focused) {
    titled_box("Detail", focused).render(area, buf);
    const ipc::ApprovalRecord* chosen = nullptr;
    if (state_.key) {
      for (const auto& a : data.approvals) {
        if (a.approval_id == *state_.key) {
          chosen = &a;
          break;
        }
      }
    }
    std::vector<kit::Line> lines;
    if (chosen) {
      lines.emplace_back("approval_id: " + chosen->approval_id);
      lines.emplace_back(
          "runner: " +
          runner_name_of(data, chosen->runner_id).value_or(chosen->runner_id.to_string()));
      lines.emplace_back("run_id: " + chosen->run_id.to_string());
      lines.emplace_back("kind: " + std::string(kind_variant_name(chosen->kind)));
      lines.emplace_back("reason: " + chosen->reason.value_or(""));
      lines.emplace_back("");
      lines.emplace_back("payload:");
      std::string pretty;
      try {
        pretty = chosen->payload.dump(2);
      } catch (const nlohmann::json::exception&) {
        pretty.clear();  // text that is not UTF-8: the section stays empty
      }
      std::size_t start = 0;
      while (!pretty.empty() && start <= pretty.size()) {
        const std::size_t nl = pretty.find('\n', start);
        lines.emplace_back(pretty.substr(start, nl == std::string::npos ? nl : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    } else {
      lines.emplace_back("Select an approval (j/k) to see details.");
    }
    std::vector<kit::Line> tail;
    tail.emplace_back("");
    tail.emplace_back("[a] Accept   [A] Accept for session   [d] Decline");
    if (data.approval_error) {
      tail.emplace_back(kit::Line("✗ " + *data.approval_error, kit::fg(kit::colors::kRed)));
    }
    // A payload taller than the box would push the keys and the daemon's
    // refusal out of sight: the payload is cut instead, with a mark.
    const kit::Rect inner = kit::Block::inner(area);
    const std::size_t room = inner.height;
    if (lines.size() + tail.size() > room) {
      const std::size_t keep = room > tail.size() ? room - tail.size() : 0;
      lines.resize(keep);
      if (keep > 0) lines.back() = kit::Line("…");
    }
    for (auto& l : tail) lines.push_back(std::move(l));
    kit::Paragraph{std::move(lines), {}, std::nullopt, 0}.render(inner, buf);
  }

  KeyedListState state_;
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
