/*
 * Runs the user's command-line programs in two ways: a short captured version probe, and a long
 * streamed run whose output lines become events as they are read. Detection settles on one path,
 * from the home folder or else the search path, and hands it to the probe. In a streamed run two
 * pumps, one for each pipe, share a line counter and race against the child's exit; the exit
 * result is judged only after that race and the drain that may follow it.
 */
#include "desktop/src/managed_runner/cli_runner.h"

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/process/capture.h"
#include "platform/process/child.h"
#include "platform/process/program_lookup.h"
#include "util/async/select.h"
#include "util/text.h"

namespace korvel::managed_runner {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxLogLineBytes = 64 * 1024;
constexpr auto kLogChildKillWait = std::chrono::seconds(5);

// Compact text on one line; bytes that are not valid UTF-8 become the replacement character, where
// the default handler would throw.
std::string dump_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The text before the first line feed, less a carriage return before it.
std::string_view first_line(std::string_view text) {
  const auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

bool is_file(const std::filesystem::path& path) {
  // The error_code overload turns a path that cannot be examined into false where the other would
  // throw. Links are followed, and a folder is not a file.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// One stream of a streamed child, read line by line. It can be abandoned and
// started again (a cancelled read keeps what it had taken).
struct LogStream {
  platform::PipeReader reader;
  std::string tag;
  // Borrowed, like seq, from the frame of run_cli_installer, which must outlive the pumps; both
  // streams count on the same seq.
  const EmitEvent* emit = nullptr;
  std::atomic<std::uint64_t>* seq = nullptr;
  // Stays true once the stream has ended, so a restarted pump returns at once for it and reads on
  // only in the other.
  bool done = false;

  asio::awaitable<void> pump() {
    std::string line;
    while (!done) {
      auto read = co_await reader.read_line(line, kMaxLogLineBytes);
      if (!read.ok() || *read == platform::LineRead::kEnd || !util::is_valid_utf8(line)) {
        // From here on the child's writes to this stream fail instead of
        // waiting for a reader.
        done = true;
        reader.close();
        break;
      }
      if (line.ends_with('\r')) line.pop_back();
      // fetch_add gives the value before the increase, so the first line of a run is 0; a line
      // that ends the stream uses up no number.
      emit_install_log_line(*emit, InstallLogLine{tag, line, seq->fetch_add(1)});
    }
  }
};

asio::awaitable<void> pump_both(LogStream& out, LogStream& err) {
  using namespace asio::experimental::awaitable_operators;
  // Waits for both, so one stream ending early does not cut the other off.
  co_await (out.pump() && err.pump());
}

}  // namespace

std::string install_log_line_json(const InstallLogLine& line) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["stream"] = line.stream;
  out["line"] = line.line;
  out["seq"] = line.seq;
  return dump_json(out);
}

void emit_install_log_line(const EmitEvent& emit, const InstallLogLine& line) {
  if (emit) emit(kInstallLogEvent, install_log_line_json(line));
}

void emit_install_notice(const EmitEvent& emit, std::string_view line) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["line"] = std::string(line);
  if (emit) emit(kInstallLogEvent, dump_json(out));
}

std::string cli_install_status_json(const CliInstallStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["installed"] = status.installed;
  out["path"] = status.path ? nlohmann::ordered_json(*status.path) : nlohmann::ordered_json();
  out["version"] =
      status.version ? nlohmann::ordered_json(*status.version) : nlohmann::ordered_json();
  return dump_json(out);
}

CliSearch cli_search_here(const AppFolders& folders) {
  return CliSearch{resolve_managed_paths(folders).runner, env_value("HOME"), env_value("PATH")};
}

asio::awaitable<std::optional<std::string>> run_cli_probe(const std::string& program,
                                                          ProbeOptions options) {
  platform::Command command(program);
  command.arg("--version").set_stdin(platform::Stdio::null());
  const platform::CaptureOptions capture{options.limit};
  auto captured = co_await platform::run_and_capture(std::move(command), capture);
  if (!captured.ok() || captured->timed_out || !captured->status.success()) co_return std::nullopt;
  const std::string_view version = util::trim(first_line(captured->stdout_text));
  if (version.empty()) co_return std::nullopt;
  co_return std::string(version);
}

asio::awaitable<CliInstallStatus> detect_cli_install(CliSearch search, ProbeOptions options) {
  // The desktop's own shipped copy is not the user's tool: it is there
  // whether or not the user ever installed one, so it never counts here.
  std::vector<std::filesystem::path> candidates;
  // An empty HOME would make a relative path, which would be looked up from the working folder.
  if (search.home && !search.home->empty()) {
    candidates.push_back(std::filesystem::path(*search.home) / ".local" / "bin" /
                         std::string(kRunnerProgram));
  }
  std::optional<std::string> found;
  for (const auto& candidate : candidates) {
    if (is_file(candidate)) {
      found = candidate.string();
      break;
    }
  }
  if (!found) {
    // A bare name is looked up only in the listed folders, never in the
    // working folder.
    auto on_path = platform::find_program(kRunnerProgram, search.path_value);
    if (!on_path.ok()) co_return CliInstallStatus{};
    found = std::move(*on_path);
  }
  auto version = co_await run_cli_probe(*found, options);
  // The path alone decides that the tool is installed; a probe that failed leaves only the version
  // empty.
  co_return CliInstallStatus{true, std::move(found), std::move(version)};
}

asio::awaitable<Status> run_cli_installer(EmitEvent emit, std::string program,
                                          std::vector<std::string> args, StreamOptions options) {
  platform::Command command(program);
  command.args(args)
      .set_stdin(platform::Stdio::null())
      .set_stdout(platform::Stdio::piped())
      .set_stderr(platform::Stdio::piped());
  auto spawned = platform::spawn(command, co_await asio::this_coro::executor);
  if (!spawned.ok()) {
    co_return Err(Error::format("failed to spawn {}: {}", program, spawned.error().full()));
  }
  platform::Child child = std::move(*spawned);
  auto out = child.take_stdout();
  if (!out) co_return Err(Error("missing stdout pipe"));
  auto err = child.take_stderr();
  if (!err) co_return Err(Error("missing stderr pipe"));

  std::atomic<std::uint64_t> seq{0};
  LogStream out_stream{std::move(*out), "stdout", &emit, &seq};
  LogStream err_stream{std::move(*err), "stderr", &emit, &seq};

  // Reading must go on beside the wait, since a child blocked on a full pipe cannot exit. Index 0
  // means both streams ended, index 1 that the wait ended, by exit, error or limit.
  auto first = co_await async::select_biased(async::task(pump_both(out_stream, err_stream)),
                                             async::task(child.wait_for(options.limit)));
  // Two layers: an error means the wait itself failed, an empty optional that the limit passed,
  // and a value is the exit status.
  Result<std::optional<platform::ExitStatus>> exited = std::optional<platform::ExitStatus>{};
  if (first.index() == 0) {
    // Both streams ended; the exit follows.
    exited = co_await child.wait_for(options.limit);
  } else {
    // The drain below also runs when the limit has passed, so the kill comes after it: with the
    // defaults, 30 minutes and then up to 2 seconds more.
    exited = std::move(std::get<1>(first));
    // What is still in the pipes is the run's, but a grandchild that keeps
    // them open gets only a short grace.
    (void)co_await async::select_biased(async::task(pump_both(out_stream, err_stream)),
                                        async::after(options.drain_after_exit));
  }
  if (!exited.ok()) co_return Err(Error("installer wait failed: " + exited.error().full()));
  // The wait after the kill lasts at most 5 seconds, and its result does not change the error
  // returned.
  if (!*exited) {
    (void)child.kill();
    (void)co_await child.wait_for(kLogChildKillWait);
    co_return Err(Error("installer wait failed: no exit within the time limit; stopped it"));
  }
  const platform::ExitStatus& status = **exited;
  if (status.success()) co_return ok_status();
  // A child ended by a signal has no code; an exit with 3 gives "3".
  const std::string code = status.code ? std::to_string(*status.code) : "<signal>";
  co_return Err(
      Error::format("installer exited with status {} — see the install log for details", code));
}

}  // namespace korvel::managed_runner
