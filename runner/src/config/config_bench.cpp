// Load, validate and render a configuration of the largest size the daemon
// accepts: 50 runners (each working in its own folder) and 50 work dirs (each
// with its own worktrees folder), all folders existing on disk.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "config/config_file.h"
#include "config/config_json.h"
#include "config/config_toml.h"
#include "config/render_config.h"
#include "config/toml_document.h"
#include "config/validate.h"
#include "testing/support/temp_dir.h"

namespace korvel::config {
namespace {
namespace fs = std::filesystem;

// Holds one full-size configuration in three forms: the Config value, its rendered text and a file
// saved under `paths`. The benchmarks share it, so each step is timed on the same data.
struct Fixture {
  // Must stay the first member: `paths` is initialised from it, and members are destroyed in
  // reverse order, so it also goes last.
  korvel::testing::TempDir dir;
  Paths paths{dir / "config", dir / "data", dir / "data" / "runtime"};
  Config config = new_config("https://cloud.example.test");
  std::string text;

  Fixture() {
    config.daemon.dev_machine_id = util::Uuid::new_v4();
    config.cli = CliSection{"machine-token", "acme", "web"};
    // Each round adds a runner and a work dir with folders of their own; round 7 uses runners/7,
    // repos/7 and worktrees/7. Unique names and disjoint paths are needed for the configuration to
    // pass validation.
    for (int i = 0; i < static_cast<int>(MAX_RUNNERS); ++i) {
      const std::string n = std::to_string(i);
      RunnerConfig r;
      r.name = "runner-" + n;
      r.runner_id = util::Uuid::new_v4();
      r.workspace_slug = "acme";
      r.project_slug = "project-" + n;
      r.workspace.working_dir = dir / "runners" / n;
      r.codex.model_default = "model-" + n;
      fs::create_directories(r.workspace.working_dir);
      config.runner.push_back(r);

      WorkdirConfig w;
      w.name = "workdir-" + n;
      w.path = dir / "repos" / n;
      w.worktrees_dir = dir / "worktrees" / n;
      w.keep_paths = {".env", "node_modules/**"};
      w.setup_command = "npm ci";
      fs::create_directories(w.path);
      fs::create_directories(*w.worktrees_dir);
      config.workdir.push_back(w);
    }
    text = render_config_toml(config).value();
    // A failed set-up aborts instead of being measured. The two tests point opposite ways:
    // save_config reports success through ok(), while validate_config returns something true when
    // it has found a problem.
    if (!save_config(paths, config).ok()) std::abort();
    if (validate_config(config)) std::abort();
  }
};

Fixture& fixture() {
  // Built on the first call and then reused. The benchmarks fetch it before their loops, which
  // keeps the set-up out of the measured time.
  static Fixture f;
  return f;
}

void BM_ParseConfigText(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(parse_config_toml(f.text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.text.size()));
}
BENCHMARK(BM_ParseConfigText)->Unit(benchmark::kMicrosecond);

// The TOML syntax step alone (toml++), to tell its share of the parse from the
// record readers'.
void BM_TomlSyntaxOnly(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(detail::TomlDocument::parse(f.text));
}
BENCHMARK(BM_TomlSyntaxOnly)->Unit(benchmark::kMicrosecond);

// Starts from the saved file instead of the text in memory, so file access is part of the time.
void BM_LoadConfigFile(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(load_config(f.paths));
}
BENCHMARK(BM_LoadConfigFile)->Unit(benchmark::kMicrosecond);

// The fixture has passed validation, so this times a full pass that no problem cuts short.
void BM_ValidateConfig(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(validate_config(f.config));
}
BENCHMARK(BM_ValidateConfig)->Unit(benchmark::kMicrosecond);

void BM_RenderConfig(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(render_config_toml(f.config));
  // The size of the fixture's text, as a scale for the time.
  state.counters["bytes"] = static_cast<double>(f.text.size());
}
BENCHMARK(BM_RenderConfig)->Unit(benchmark::kMicrosecond);

// Each iteration goes to JSON and back, so the time is the sum of both directions.
void BM_JsonRoundTrip(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto value = config_to_json_value(f.config);
    benchmark::DoNotOptimize(config_from_json_value(*value));
  }
}
BENCHMARK(BM_JsonRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvel::config

BENCHMARK_MAIN();
