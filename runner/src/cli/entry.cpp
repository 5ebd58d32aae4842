#include "cli/entry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <variant>
#include <vector>

#include "cli/cli_args.h"
#include "cli/dispatch.h"
#include "cli/fault.h"
#include "cli/parser.h"
#include "cli/terminal_text.h"
#include "platform/os_error.h"
#include "platform/program_setup.h"
#include "util/async/runtime.h"
#include "util/log.h"
#include "util/text.h"

namespace korvel::cli {

namespace {

void write_to(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// Output that never arrived (a reader that closed the pipe early, a full disk)
// is a failure of the command, reported on standard error, not a success.
// Call with errno cleared before the writes: it names the write's failure.
Status stdout_failure() {
  std::fflush(stdout);
  if (!std::ferror(stdout)) return {};
  const int err = errno ? errno : EIO;
  std::clearerr(stdout);
  return platform::os_error(err).context("writing to standard output");
}

// The program file's name as the Usage lines show it: without its folder (of
// either system's spelling) and without the Windows program suffix, so that
// `korvel.exe --help` prints what `korvel --help` prints.
std::string bin_name_of(std::span<const std::string> args) {
  if (args.empty() || args.front().empty()) return std::string(kProgramName);
  const std::string& first = args.front();
  const std::size_t slash = first.find_last_of("/\\");
  std::string name = slash == std::string::npos ? first : first.substr(slash + 1);
  if (name.size() > 4 && util::ascii_lower(std::string_view(name).substr(name.size() - 4)) == ".exe")
    name.resize(name.size() - 4);
  return name.empty() ? std::string(kProgramName) : name;
}

[[noreturn]] void exit_immediately(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int run_program(std::span<const std::string> args, const HandlerTable& handlers,
                const ProgramHooks& hooks) {
  const std::string bin_name = bin_name_of(args);
  std::span<const std::string> words = args.empty() ? args : args.subspan(1);

  // Parsing happens before any thread exists: help, version and usage errors
  // never start the runtime.
  std::optional<Cli> cli;
  {
    CommandSpec root = build_cli_command();
    ParseOptions options;
    options.bin_name = bin_name;
    ParseOutcome outcome = parse_command_line(root, words, options);
    if (auto* exit = std::get_if<ParseExit>(&outcome)) {
      errno = 0;
      write_to(exit->to_stdout ? stdout : stderr, exit->text);
      if (Status out = stdout_failure(); !out) {
        write_to(stderr, out.error().report());
        return 1;
      }
      return exit->status;
    }
    auto record = cli_from_arg_matches(std::get<ArgMatches>(outcome));
    if (!record) {
      // Formatted against a fresh root so it carries the usage line.
      CommandSpec fresh = build_cli_command();
      write_to(stderr, usage_error(fresh, bin_name, record.error().message()).text);
      return kUsageExitStatus;
    }
    cli = std::move(*record);
  }

  std::optional<async::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    write_to(stderr, Error(e.what()).context("building the asynchronous runtime").report());
    return 1;
  }
  if (hooks.on_runtime_built) hooks.on_runtime_built();

  DispatchOptions options;
  options.bin_name = bin_name;
  FlowResult result = async_main(std::move(*cli), handlers, *runtime, options);

  if (result && *result != 0) {
    // A status-reporting flow already printed its failure: end at once,
    // without shutting the runtime down.
    if (hooks.exit_now) {
      hooks.exit_now(*result);
      return *result;
    }
    exit_immediately(*result);
  }
  runtime->shutdown();
  util::log::debug("korvel::cli", "exiting");
  if (!result) {
    std::fflush(stdout);
    // Failures quote the cloud's replies; those must not drive the terminal.
    write_to(stderr, terminal_safe(result.error().report()));
    return 1;
  }
  errno = 0;
  if (Status out = stdout_failure(); !out) {
    write_to(stderr, out.error().report());
    return 1;
  }
  return 0;
}

int korvel_main(int argc, char** argv) {
  // A reader that closes our standard output early must not kill us silently
  // (status 141): writes then fail with EPIPE and are reported.
  platform::prepare_standard_streams();
  install_fault_handler();
  std::vector<std::string> args = platform::program_arguments(argc, argv);
  HandlerTable handlers;
  install_handlers(handlers);
  int status = run_program(args, handlers);
  std::fflush(stdout);
  return status;
}

}  // namespace korvel::cli
