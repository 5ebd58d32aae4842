// The headless App harness the tui tests share: events fed through the router
// and the loop's handlers, frames rendered into a buffer and compared as text.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tui/app.h"
#include "tui/key_router.h"
#include "tui/main_loop.h"

namespace korvel::tui {
// The helpers are inline: each test file includes this header and uses only
// some of them.
namespace {

using kit::char_key;
using kit::code_key;
using kit::KeyCode;
namespace mods = kit::mods;

// Records what the loop asks of its tasks, answers nothing by itself.
struct RecordingTasks : TuiTasks {
  std::vector<std::string> calls;
  void spawn_status_load(App&) override { calls.push_back("status"); }
  void spawn_approvals_load(App&) override { calls.push_back("approvals"); }
  void spawn_runs_load(App&) override { calls.push_back("runs"); }
  void spawn_service_state_load(App&) override { calls.push_back("service"); }
  void spawn_config_load(App&) override { calls.push_back("config"); }
  void spawn_approval_decision(App&, const ev::DecideApproval& d,
                               std::optional<std::string> runner) override {
    calls.push_back("decide " + d.approval_id + " " + runner.value_or("(none)"));
  }
  std::string host_name() override { return "build-host"; }
  std::filesystem::path cache_dir() override { return "/home/u/.cache/korvel"; }
  void spawn_service_action(App&, bool start) override {
    calls.push_back(start ? "service start" : "service stop");
  }
  std::vector<std::pair<config::Config, std::optional<config::Config>>> saves;
  void spawn_config_save(App&, const config::Config& draft,
                         const std::optional<config::Config>& base, bool keep_mine) override {
    calls.push_back(keep_mine ? "save keep-mine" : "save");
    saves.emplace_back(draft, base);
  }
  void spawn_reload(App&) override { calls.push_back("reload"); }
  void spawn_runner_removal(App&, const std::string& name) override {
    calls.push_back("remove " + name);
  }
  void spawn_registration(App& app) override {
    calls.push_back("register " + app.data.register_form->token.text);
  }
  void spawn_add_runner(App&, const ev::SubmitAddRunner& e) override {
    calls.push_back("add " + e.token + "|" + e.host_label + "|" + e.working_dir);
  }
  void spawn_stop_daemon(App&) override { calls.push_back("stop daemon"); }
};

// A tab view that asks for given key contexts and records the keys it gets.
class ProbeView : public TabView {
 public:
  ProbeView(TuiTab t, std::vector<KeyContext> contexts, std::vector<FocusNode> tree)
      : tab_(t), contexts_(std::move(contexts)), tree_(std::move(tree)) {}
  TuiTab tab() const override { return tab_; }
  void render(const kit::Rect&, kit::Buffer&, const AppData&, const FocusPath&) override {}
  std::vector<FocusNode> focus_tree(const ViewCtx&) const override { return tree_; }
  bool handle_key(const kit::KeyEvent& k, ViewCtx&) override {
    seen.push_back(kit::describe(k));
    return !consume;
  }
  std::vector<KeyContext> key_contexts(const FocusPath&) const override { return contexts_; }
  std::vector<std::string> seen;
  bool consume = false;

 private:
  TuiTab tab_;
  std::vector<KeyContext> contexts_;
  std::vector<FocusNode> tree_;
};

inline config::Config config_with_runners(std::vector<std::string> names) {
  config::Config c;
  for (auto& n : names) {
    config::RunnerConfig r;
    r.name = n;
    c.runner.push_back(r);
  }
  return c;
}

struct Harness {
  std::shared_ptr<AppEventQueue> queue = std::make_shared<AppEventQueue>();
  Instant now{};
  std::shared_ptr<FrameRequestQueue> frame_queue =
      std::make_shared<FrameRequestQueue>([this] { return now; }, nullptr);
  RecordingTasks tasks;
  int bells = 0;
  App app;
  // The size of the last frame drawn, which keys are pressed against.
  std::uint16_t shown_w = 100, shown_h = 30;

  explicit Harness(TuiTab tab = TuiTab::kGeneral, TabViews views = default_tab_views())
      : app(tui_app_new(config::Paths{"/cfg", "/data", "/data/runtime"}, tab, AppEventSender(queue),
                        FrameRequester(frame_queue), std::move(views))) {}

  // A key pressed by itself, as the input side marks one, once the screen
  // shows what it answers (the loop draws before a person can react).
  // A person reads before they press: the key comes a second after the frame.
  void key(kit::KeyEvent k) { press_after(k, std::chrono::seconds(1)); }
  // A key that came in one read with others.
  void burst_key(kit::KeyEvent k) {
    k.alone = false;
    press_after(k, std::chrono::seconds(1), false);
  }
  // The frame is drawn, then `after` passes on the clock, then the key comes.
  void press_after(kit::KeyEvent k, std::chrono::milliseconds after, bool alone = true) {
    (void)render(shown_w, shown_h);
    now += after;
    press_now(k, alone);
  }
  // The key comes now, with no frame drawn first.
  void press_now(kit::KeyEvent k, bool alone = true) {
    k.alone = alone;
    k.at = now;
    handle_tui_key(app, k);
  }
  // Applies queued events until none is left, as the loop would.
  std::vector<std::size_t> pump() {
    std::vector<std::size_t> kinds;
    for (int guard = 0; guard < 100; ++guard) {
      auto e = queue->try_take();
      if (!e) break;
      kinds.push_back(e->index());
      handle_app_event(app, std::move(*e), tasks, [this] { ++bells; });
    }
    return kinds;
  }
  std::size_t frames_asked() { return frame_queue->take().size(); }
  std::string render(std::uint16_t w = 100, std::uint16_t h = 30) {
    shown_w = w;
    shown_h = h;
    kit::Buffer b(kit::Rect{0, 0, w, h});
    Frame f{b, b.area()};
    render_tui_frame(app, f);
    return b.to_text();
  }
  std::vector<std::string> rows(std::uint16_t w = 100, std::uint16_t h = 30) {
    std::vector<std::string> out;
    std::string text = render(w, h);
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t nl = text.find('\n', start);
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
};

inline util::Uuid uuid_n(std::uint8_t n) {
  util::Uuid::Bytes b{};
  b[15] = n;
  return util::Uuid(b);
}

constexpr std::size_t kRefresh = 14, kOpenOverlay = 8, kQuit = 0, kSelectRunner = 23, kBell = 2;

inline std::string pad(std::string s, std::size_t width) {
  const std::size_t w = kit::text_width(s);
  if (w < width) s.append(width - w, ' ');
  return s;
}

inline std::string border_row(std::string left, std::size_t width) {
  std::string s = left;
  for (std::size_t i = kit::text_width(left); i + 1 < width; ++i) s += "─";
  return s + "┐";
}

}  // namespace
}  // namespace korvel::tui
