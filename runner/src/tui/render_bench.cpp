// Time to render one full 200×60 frame of the UI and diff it against the last
// one into the bytes the terminal gets. Goal: under 1 ms.
#include <benchmark/benchmark.h>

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

}  // namespace
}  // namespace korvel::tui

BENCHMARK_MAIN();
