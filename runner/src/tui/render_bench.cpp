// Time to render one full 200×60 frame of the UI and diff it against the last
// one into the bytes the terminal gets. Goal: under 1 ms.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "tui/app.h"
#include "tui/help_overlay.h"
#include "tui/key_router.h"
#include "tui/kit/ansi.h"
#include "tui/kit/paragraph.h"
#include "tui/settings_cards.h"

namespace korvel::tui {
namespace {

// The UI's frame with the help box open and closed in turn, so every frame
// differs from the last where the box is.
void BM_RenderAndDiffUiFrame(benchmark::State& state) {
  App app = tui_app_new(config::Paths{"/c", "/d", "/d/runtime"}, TuiTab::kRuns, AppEventSender(),
                        FrameRequester(), default_tab_views());
  kit::Buffer buffers[2] = {kit::Buffer(kit::Rect{0, 0, 200, 60}),
                            kit::Buffer(kit::Rect{0, 0, 200, 60})};
  int current = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (app.overlays.empty()) {
      app.overlays.push_back(std::make_unique<HelpOverlay>());
    } else {
      app.overlays.clear();
    }
    kit::Buffer& back = buffers[current];
    back.reset();
    Frame f{back, back.area()};
    render_tui_frame(app, f);
    const std::string out = kit::encode_changes(kit::diff(buffers[current ^ 1], back));
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
    current ^= 1;
  }
  state.counters["bytes/frame"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RenderAndDiffUiFrame);

// The worst case: wrapped text over the whole screen, every cell different
// from the last frame.
void BM_RenderAndDiffFullChange(benchmark::State& state) {
  kit::Buffer buffers[2] = {kit::Buffer(kit::Rect{0, 0, 200, 60}),
                            kit::Buffer(kit::Rect{0, 0, 200, 60})};
  const std::string words[2] = {"alpha beta gamma delta ", "一二三 четыре five six "};
  std::string texts[2];
  for (int i = 0; i < 2; ++i) {
    while (texts[i].size() < 20000) texts[i] += words[i];
  }
  int current = 0;
  for (auto _ : state) {
    kit::Buffer& back = buffers[current];
    back.reset();
    kit::Paragraph p{{kit::Line(texts[current])},
                     kit::fg(current ? kit::colors::kCyan : kit::colors::kGreen),
                     kit::Wrap{true},
                     0};
    p.render(back.area(), back);
    const std::string out = kit::encode_changes(kit::diff(buffers[current ^ 1], back));
    benchmark::DoNotOptimize(out.data());
    current ^= 1;
  }
}
BENCHMARK(BM_RenderAndDiffFullChange);

// One key in a text field holding range(0) characters (a long paste), and
// the frame it asks for: Backspace and a character in turn at the end of the
// Runners tab's working_dir. What a key costs should not grow with the text
// beyond what the field shows.
void BM_KeyInALongField(benchmark::State& state) {
  App app = tui_app_new(config::Paths{"/c", "/d", "/d/runtime"}, TuiTab::kRunners, AppEventSender(),
                        FrameRequester(), default_tab_views());
  config::Config c;
  config::RunnerConfig r;
  r.name = "alpha";
  r.workspace.working_dir = "/w";
  r.project_slug = "WEB";
  c.runner.push_back(r);
  app.data.config_saved = c;
  app.data.config_draft = c;
  sync_selected_runner(app.data);
  app.view(TuiTab::kRunners).on_data_changed(app.data);
  focus_path(app, TuiTab::kRunners) = {"settings", field_focus_id(FieldId::kWorkingDir)};
  handle_tui_key(app, kit::code_key(kit::KeyCode::kEnter));
  handle_tui_event(app, TuiPaste{std::string(static_cast<std::size_t>(state.range(0)), 'p')});
  kit::Buffer buffer(kit::Rect{0, 0, 100, 30});
  bool erase = true;
  for (auto _ : state) {
    handle_tui_key(app, erase ? kit::code_key(kit::KeyCode::kBackspace) : kit::char_key(U'q'));
    erase = !erase;
    buffer.reset();
    Frame f{buffer, buffer.area()};
    render_tui_frame(app, f);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_KeyInALongField)->Arg(64)->Arg(4096)->Arg(65536);

// The Approvals tab at 100×30 with a request whose command is 400 KB
// selected, as it idles (each frame redrawn, the page moving back and forth
// so that frames differ): what a frame costs once the request's text is
// wrapped. Goal: under 5 ms. The first frame after the request arrives (or
// changes, or the window's width does) wraps it: BM_ApprovalFirstFrame.
App app_with_huge_approval(std::size_t bytes) {
  App app = tui_app_new(config::Paths{"/c", "/d", "/d/runtime"}, TuiTab::kApprovals,
                        AppEventSender(), FrameRequester(), default_tab_views());
  std::string command = "/bin/bash -lc 'true";
  for (int i = 0; command.size() < bytes; ++i) command += fmt::format(" build-step-{:06}", i);
  command += " ; touch HIDDEN_TAIL'";
  ipc::ApprovalRecord a;
  a.approval_id = "call-1";
  a.kind = ipc::ApprovalKind::CommandExecution;
  a.payload = nlohmann::json{{"command", command}, {"cwd", "/tmp"}, {"itemId", "call-1"}};
  app.data.approvals = {a};
  ++app.data.approvals_generation;
  app.view(TuiTab::kApprovals).on_data_changed(app.data);
  return app;
}

void BM_ApprovalFrameWithA400KbCommand(benchmark::State& state) {
  App app = app_with_huge_approval(400 * 1024);
  kit::Buffer buffers[2] = {kit::Buffer(kit::Rect{0, 0, 100, 30}),
                            kit::Buffer(kit::Rect{0, 0, 100, 30})};
  int current = 0;
  {
    Frame f{buffers[1], buffers[1].area()};
    render_tui_frame(app, f);  // the wrap, once
  }
  bool down = true;
  for (auto _ : state) {
    handle_tui_key(app, kit::code_key(down ? kit::KeyCode::kPageDown : kit::KeyCode::kPageUp));
    down = !down;
    kit::Buffer& back = buffers[current];
    back.reset();
    Frame f{back, back.area()};
    render_tui_frame(app, f);
    const std::string out = kit::encode_changes(kit::diff(buffers[current ^ 1], back));
    benchmark::DoNotOptimize(out.data());
    current ^= 1;
  }
}
BENCHMARK(BM_ApprovalFrameWithA400KbCommand)->Unit(benchmark::kMillisecond);

// The first frame of a 400 KB request: its text made and wrapped.
void BM_ApprovalFirstFrame(benchmark::State& state) {
  App app = app_with_huge_approval(400 * 1024);
  kit::Buffer buffer(kit::Rect{0, 0, 100, 30});
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    app.data.approvals[0].reason = "asked " + std::to_string(++n);
    ++app.data.approvals_generation;
    state.ResumeTiming();
    buffer.reset();
    Frame f{buffer, buffer.area()};
    render_tui_frame(app, f);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_ApprovalFirstFrame)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::tui

BENCHMARK_MAIN();
