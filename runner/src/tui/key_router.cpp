#include "tui/key_router.h"

#include "tui/help_overlay.h"

namespace korvel::tui {
namespace {

bool has_control(const kit::KeyEvent& k) { return (k.modifiers & kit::mods::kControl) != 0; }

// The keys the Approvals tab decides with (Enter opens and so may act too).
bool answers_approval(const kit::KeyEvent& k) {
  if (k.code == kit::KeyCode::kEnter) return true;
  return k.code == kit::KeyCode::kChar && k.modifiers == kit::mods::kNone &&
         (k.ch == U'a' || k.ch == U'A' || k.ch == U'd');
}

// The Approvals tab's own moves: once the user has moved in the list, what
// they press next is meant for it.
bool moves_in_approvals(const kit::KeyEvent& k) {
  switch (k.code) {
    case kit::KeyCode::kUp:
    case kit::KeyCode::kDown:
    case kit::KeyCode::kLeft:
    case kit::KeyCode::kRight:
    case kit::KeyCode::kPageUp:
    case kit::KeyCode::kPageDown:
    case kit::KeyCode::kHome:
    case kit::KeyCode::kEnd:
    case kit::KeyCode::kEsc:
      return true;
    case kit::KeyCode::kChar:
      return k.modifiers == kit::mods::kNone && (k.ch == U'j' || k.ch == U'k');
    default:
      return false;
  }
}

void lookup_and_dispatch(App& app, const kit::KeyEvent& key,
                         const std::vector<KeyContext>& contexts) {
  if (auto action = lookup_key_binding(key, contexts, app.key_bindings)) {
    dispatch_tui_action(app, *action);
    app.frames.schedule_frame();
  }
}

// Step 9 of the router: the view's contexts, then Tabs and Global; a text
// field only lets Control keys through to Global.
void route_to_bindings(App& app, const kit::KeyEvent& key,
                       const std::vector<KeyContext>& view_contexts) {
  std::vector<KeyContext> contexts;
  if (view_contexts == std::vector<KeyContext>{KeyContext::kTextEntry}) {
    contexts = {KeyContext::kTextEntry};
    if (has_control(key)) contexts.push_back(KeyContext::kGlobal);
  } else {
    contexts = view_contexts;
    contexts.push_back(KeyContext::kTabs);
    contexts.push_back(KeyContext::kGlobal);
  }
  lookup_and_dispatch(app, key, contexts);
}

// Layers first; returns true when the key must go on to the tab.
bool route_to_layers(App& app, const kit::KeyEvent& key) {
  if (!key.alone && app.overlays.back()->decides()) {
    // A key that came with others may type into the layer's field, and
    // answers nothing; one that went nowhere says so.
    if (!app.overlays.back()->handle_text_key(key)) app.data.input_notice = kKeyTypedWithAnother;
    app.frames.schedule_frame();
    return false;
  }
  OverlayCtx ctx{app.events, app.key_bindings, app.data.paths};
  const bool pass_on = app.overlays.back()->handle_key(key, ctx);
  if (app.overlays.back()->is_finished()) {
    const bool keeps = app.overlays.back()->keeps_lower_layers();
    app.overlays.pop_back();
    if (!keeps) {
      while (!app.overlays.empty() && app.overlays.back()->closes_with_upper())
        app.overlays.pop_back();
    }
  }
  if (pass_on && (app.overlays.empty() || !app.overlays.back()->captures_input())) return true;
  if (pass_on && has_control(key)) lookup_and_dispatch(app, key, {KeyContext::kGlobal});
  app.frames.schedule_frame();
  return false;
}

std::optional<Direction> arrow_of(kit::KeyCode code) {
  switch (code) {
    case kit::KeyCode::kLeft:
      return Direction::kLeft;
    case kit::KeyCode::kRight:
      return Direction::kRight;
    case kit::KeyCode::kUp:
      return Direction::kUp;
    case kit::KeyCode::kDown:
      return Direction::kDown;
    default:
      return std::nullopt;
  }
}

// Step 8: keys while a focus path exists.
void route_with_focus(App& app, const kit::KeyEvent& key, const std::vector<FocusNode>& tree,
                      FocusPath& path, const std::vector<KeyContext>& contexts) {
  TabView& view = app.current_view();
  ViewCtx ctx = app.view_ctx();
  if (key.code == kit::KeyCode::kEnter) {
    const auto loc = locate_focus(tree, path);
    if (!loc || !loc->node().enterable) return;
    const FocusNode& node = loc->node();
    if (!node.container) {
      // Enter on a field acts on it (cycles, toggles, submits): a key
      // pressed by itself only.
      if (!key.alone) {
        app.data.input_notice = kKeyTypedWithAnother;
        app.frames.schedule_frame();
        return;
      }
      view.activate(node.id, ctx);
      app.frames.schedule_frame();
    } else if (!node.children.empty()) {
      path.emplace_back(node.children.front().id);
      app.frames.schedule_frame();
    }
    return;
  }
  if (auto dir = arrow_of(key.code)) {
    if (auto loc = locate_focus(tree, path)) {
      if (auto next = move_focus(*loc->siblings, loc->index, *dir)) {
        path.back() = *next;
        app.frames.schedule_frame();
        return;
      }
      const FocusNode& node = loc->node();
      const bool vertical = *dir == Direction::kUp || *dir == Direction::kDown;
      if (vertical && node.container && node.enterable && !node.children.empty()) {
        path.emplace_back(*dir == Direction::kDown ? node.children.front().id
                                                   : node.children.back().id);
        app.frames.schedule_frame();
        return;
      }
    }
    if (!view.handle_key(key, ctx)) app.frames.schedule_frame();
    return;
  }
  if (key.code == kit::KeyCode::kEsc) {
    if (view.handle_key(key, ctx)) {
      FocusPath& p = focus_path(app, app.tab);
      if (!p.empty()) p.pop_back();
    }
    app.frames.schedule_frame();
    return;
  }
  if (view.handle_key(key, ctx)) route_to_bindings(app, key, contexts);
}

}  // namespace

void handle_tui_key(App& app, const kit::KeyEvent& key) {
  // A notice is about the key before this one.
  if (app.data.input_notice) {
    app.data.input_notice.reset();
    app.frames.schedule_frame();
  }
  // After the UI switched to Approvals by itself, the first key that would
  // answer an approval only puts the focus on the list: it was meant for the
  // tab the user was on. Every other key acts at once.
  if (app.data.approvals_jumped && app.tab == TuiTab::kApprovals && app.overlays.empty() &&
      answers_approval(key)) {
    app.data.approvals_jumped = false;
    focus_path(app, TuiTab::kApprovals) = FocusPath{"pending"};
    app.frames.schedule_frame();
    return;
  }
  if (app.data.approvals_jumped && app.tab == TuiTab::kApprovals && app.overlays.empty() &&
      moves_in_approvals(key))
    app.data.approvals_jumped = false;
  if (!app.overlays.empty() && !route_to_layers(app, key)) return;
  ViewCtx ctx = app.view_ctx();
  TabView& view = app.current_view();
  const std::vector<FocusNode> tree = view.focus_tree(ctx);
  FocusPath& path = focus_path(app, app.tab);
  if (!tree.empty()) repair_focus_path(tree, path);
  const FocusPath path_copy = path;
  const std::vector<KeyContext> contexts = view.key_contexts(path_copy);
  if (tree.empty()) return route_to_bindings(app, key, contexts);
  if (contexts == std::vector<KeyContext>{KeyContext::kTextEntry}) {
    if (has_control(key)) return route_to_bindings(app, key, contexts);
    if (!view.handle_key(key, ctx)) {
      app.frames.schedule_frame();
      return;
    }
    return route_to_bindings(app, key, contexts);
  }
  if (path.empty()) {
    if (key.code == kit::KeyCode::kDown) {
      path.emplace_back(tree.front().id);
      app.frames.schedule_frame();
      return;
    }
    // The tab's own keys (the help lists them per tab) act before a box has
    // the focus too.
    if (!view.handle_key(key, ctx)) {
      app.frames.schedule_frame();
      return;
    }
    return route_to_bindings(app, key, contexts);
  }
  route_with_focus(app, key, tree, path, contexts);
}

void dispatch_tui_action(App& app, const TuiAction& action) {
  switch (action.kind) {
    case TuiAction::kQuit:
      if (app.hooks.make_exit_confirm) {
        app.events.post(ev::OpenOverlay{app.hooks.make_exit_confirm(config_is_dirty(app.data))});
      } else {
        app.events.post(ev::Quit{});
      }
      break;
    case TuiAction::kStopDaemon:
      if (app.hooks.make_stop_daemon_confirm)
        app.events.post(ev::OpenOverlay{app.hooks.make_stop_daemon_confirm()});
      break;
    case TuiAction::kToggleHelp:
      app.events.post(ev::OpenOverlay{std::make_unique<HelpOverlay>()});
      break;
    case TuiAction::kRefresh:
      app.events.post(ev::Refresh{});
      break;
    case TuiAction::kNextTab:
      set_tui_tab(app, next_tab(app.tab));
      break;
    case TuiAction::kPrevTab:
      set_tui_tab(app, prev_tab(app.tab));
      break;
    case TuiAction::kGoToTab:
      if (action.arg >= kTabCount) break;
      // Asking for the tab the UI jumped to is choosing it: nothing is held
      // back any more.
      if (app.tab == static_cast<TuiTab>(action.arg)) app.data.approvals_jumped = false;
      set_tui_tab(app, static_cast<TuiTab>(action.arg));
      break;
    case TuiAction::kMoveUp:
    case TuiAction::kMoveDown:
    case TuiAction::kOpen:
    case TuiAction::kBack:
      break;
    case TuiAction::kPrevRunner:
      select_runner_at_offset(app, -1);
      break;
    case TuiAction::kNextRunner:
      select_runner_at_offset(app, +1);
      break;
    case TuiAction::kJumpRunner:
      app.events.post(ev::SelectRunner{action.arg});
      break;
  }
}

bool handle_tui_event(App& app, const TuiEvent& event) {
  if (auto* k = std::get_if<TuiKey>(&event)) {
    handle_tui_key(app, k->key);
    return true;
  }
  if (auto* p = std::get_if<TuiPaste>(&event)) {
    bool used;
    if (!app.overlays.empty()) {
      app.overlays.back()->handle_paste(p->text);
      used = true;
    } else {
      ViewCtx ctx = app.view_ctx();
      used = app.current_view().handle_paste(p->text, ctx);
    }
    app.frames.schedule_frame();
    return used;
  }
  if (std::holds_alternative<TuiResize>(event)) {
    app.frames.schedule_frame();
    return true;
  }
  if (std::holds_alternative<TuiDropped>(event)) {
    app.data.input_notice = "input ignored: it came with a terminal reply cut by a pause";
    app.frames.schedule_frame();
    return true;
  }
  return false;
}

}  // namespace korvel::tui
