#include <algorithm>

#include "tui/app_event_steps.h"

namespace korvel::tui {
namespace {

bool user_is_typing_or_answering(App& app) {
  if (!app.overlays.empty()) return true;
  const FocusPath path = focus_path(app, app.tab);
  return app.current_view().key_contexts(path) == std::vector<KeyContext>{KeyContext::kTextEntry};
}

// The configured name of the runner whose request is the first that was not
// pending before.
std::optional<std::string> runner_of_new_approval(const AppData& d,
                                                  const std::vector<ipc::ApprovalRecord>& list) {
  for (const ipc::ApprovalRecord& a : list) {
    const bool seen = std::any_of(d.approvals.begin(), d.approvals.end(), [&](const auto& old) {
      return old.approval_id == a.approval_id;
    });
    if (seen) continue;
    return runner_name_for_id(d, a.runner_id);
  }
  return std::nullopt;
}

bool has_new_approval(const std::vector<ipc::ApprovalRecord>& before,
                      const std::vector<ipc::ApprovalRecord>& now) {
  return std::any_of(now.begin(), now.end(), [&](const ipc::ApprovalRecord& a) {
    return std::none_of(before.begin(), before.end(),
                        [&](const auto& old) { return old.approval_id == a.approval_id; });
  });
}

bool lists(const std::vector<ipc::ApprovalRecord>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(),
                     [&](const ipc::ApprovalRecord& a) { return a.approval_id == id; });
}

// A refusal belongs to the request it answered. It goes when that request
// leaves the list, or when a request it did not answer arrives: shown any
// longer, it would read as the newer request's.
void settle_approval_error(AppData& d, const std::vector<ipc::ApprovalRecord>& list,
                           bool with_refusal) {
  if (!d.approval_error) return;
  ApprovalError& err = *d.approval_error;
  if (with_refusal) {
    err.listed = lists(list, err.approval_id);
    err.known.clear();
    for (const auto& a : list) err.known.push_back(a.approval_id);
    return;
  }
  const bool left = err.listed && !lists(list, err.approval_id);
  const bool newer = std::any_of(list.begin(), list.end(), [&](const ipc::ApprovalRecord& a) {
    return std::find(err.known.begin(), err.known.end(), a.approval_id) == err.known.end();
  });
  if (left || newer) d.approval_error.reset();
}

}  // namespace

void on_approvals_loaded(App& app, ev::ApprovalsLoaded& e) {
  AppData& d = app.data;
  d.approvals_loading = false;
  // What the screen shows of this before, to draw a frame only if that changed.
  const bool stale_before = d.approvals_stale;
  const std::optional<std::string> status_error_before = d.status_error;
  const bool had_error = d.approval_error.has_value();
  bool changed = false;
  if (e.after_decision) {
    d.approval_error.reset();
    if (e.refusal) d.approval_error = ApprovalError{e.approval_id, *e.refusal, false, {}};
    changed = true;
  }
  if (auto* err = std::get_if<FetchError>(&e.result)) {
    d.status_error = "approvals: " + err->text;
    d.approvals_stale = true;
  } else {
    d.approvals_stale = false;
    auto& list = std::get<0>(e.result);
    // A new request is a new id: one resolved elsewhere and one new in the
    // same poll leave the count as it was.
    if (has_new_approval(d.approvals, list) && !d.suppress_approval_jump &&
        app.tab != TuiTab::kApprovals) {
      app.events.post(ev::Bell{});
      // Never while the user types or answers a box: the next key would
      // decide an approval they have not seen. The bell and the tab's count
      // tell them instead.
      if (!user_is_typing_or_answering(app)) {
        app.tab = TuiTab::kApprovals;
        // The list holds every runner's requests; the one that asked becomes
        // the selected runner, so that the views around it show its run.
        if (auto owner = runner_of_new_approval(d, list)) select_runner_by_name(d, *owner);
        app.view(TuiTab::kRunners).on_data_changed(d);
        d.approvals_jumped = true;
        changed = true;
      }
    }
    settle_approval_error(d, list, e.after_decision);
    d.approvals_seen = list.size();
    d.suppress_approval_jump = false;
    if (list != d.approvals) {
      d.approvals = std::move(list);
      ++d.approvals_generation;
      changed = true;
    }
    d.status_error.reset();
    app.view(TuiTab::kApprovals).on_data_changed(d);
  }
  changed = changed || stale_before != d.approvals_stale || status_error_before != d.status_error ||
            had_error != d.approval_error.has_value();
  if (changed) app.frames.schedule_frame();
}

}  // namespace korvel::tui
