// Start-up cost of the command line: building the grammar, parsing, rendering
// help in-process, and `korvel --help` as a whole process next to /bin/true.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <functional>
#include <variant>

#include "cli/cli_args.h"
#include "cli/help.h"
#include "cli/parser.h"
#include "cli/process_test_util.h"

namespace korvel::cli {
namespace {

void BM_BuildCliCommand(benchmark::State& state) {
  for (auto _ : state) {
    CommandSpec root = build_cli_command();
    benchmark::DoNotOptimize(root);
  }
}
BENCHMARK(BM_BuildCliCommand);

void BM_ParseRunnerAdd(benchmark::State& state) {
  CommandSpec root = build_cli_command();
  const std::vector<std::string> words = {"runner",  "add",         "--project", "ENG",
                                          "--agent", "claude-code", "--log",     "debug"};
  for (auto _ : state) {
    ParseOutcome outcome = parse_command_line(root, words);
    auto cli = cli_from_arg_matches(std::get<ArgMatches>(outcome));
    benchmark::DoNotOptimize(cli);
  }
}
BENCHMARK(BM_ParseRunnerAdd);

void BM_RootHelpInProcess(benchmark::State& state) {
  for (auto _ : state) {
    CommandSpec root = build_cli_command();
    const CommandSpec* path[] = {&root};
    std::string help = render_help(path, "korvel", true);
    benchmark::DoNotOptimize(help);
  }
}
BENCHMARK(BM_RootHelpInProcess);

// Whole processes: posix_spawn, wait, read the output.
void spawn_loop(benchmark::State& state, const std::vector<std::string>& argv) {
  for (auto _ : state) {
    auto out = test_util::run_program_binary(argv);
    if (out.status != 0) state.SkipWithError("non-zero exit");
    benchmark::DoNotOptimize(out);
  }
}

void BM_ProcessKorvelHelp(benchmark::State& state) { spawn_loop(state, {KORVEL_BINARY, "--help"}); }
BENCHMARK(BM_ProcessKorvelHelp)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_ProcessKorvelVersion(benchmark::State& state) { spawn_loop(state, {KORVEL_BINARY, "-V"}); }
BENCHMARK(BM_ProcessKorvelVersion)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_ProcessBinTrue(benchmark::State& state) { spawn_loop(state, {"/bin/true"}); }
BENCHMARK(BM_ProcessBinTrue)->Unit(benchmark::kMillisecond)->Iterations(200);

// CPU time (user + system) of the child processes `run` reaped.
double children_cpu_ms(const std::function<void()>& run) {
  rusage before{}, after{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  run();
  ::getrusage(RUSAGE_CHILDREN, &after);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(after.ru_utime) - ms(before.ru_utime) + ms(after.ru_stime) - ms(before.ru_stime);
}

// `korvel --help` against /bin/true as whole processes, in CPU time rather than
// wall time (which a loaded machine stretches), run alternately so that both
// meet the same load. The ratio is the figure to watch: loading shared
// libraries at start once made it about 9.
void BM_HelpCpuAgainstBinTrue(benchmark::State& state) {
  const std::vector<std::string> help = {KORVEL_BINARY, "--help"};
  const std::vector<std::string> truth = {"/bin/true"};
  double help_ms = 0, true_ms = 0;
  for (auto _ : state) {
    help_ms += children_cpu_ms([&] {
      if (test_util::run_program_binary(help).status != 0) state.SkipWithError("non-zero exit");
    });
    true_ms += children_cpu_ms([&] { (void)test_util::run_program_binary(truth); });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["help_cpu_ms"] = help_ms / n;
  state.counters["true_cpu_ms"] = true_ms / n;
  state.counters["ratio"] = true_ms > 0 ? help_ms / true_ms : 0;
  std::printf("korvel --help %.2f ms CPU, /bin/true %.2f ms CPU: ratio %.2f\n", help_ms / n,
              true_ms / n, true_ms > 0 ? help_ms / true_ms : 0.0);
}
BENCHMARK(BM_HelpCpuAgainstBinTrue)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace
}  // namespace korvel::cli

BENCHMARK_MAIN();
