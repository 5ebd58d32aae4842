// Start-up cost of the command line: building the grammar, parsing, rendering
// help in-process, and `korvel --help` as a whole process next to /bin/true.
#include <benchmark/benchmark.h>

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

}  // namespace
}  // namespace korvel::cli

BENCHMARK_MAIN();
