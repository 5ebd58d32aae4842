/*
 * Runs the two `korvel __managed` children that provision a workspace and turns each one's exit,
 * output or failure into a Result. Both entry points resolve the workspace's paths and create its
 * folders before any child starts, so a refused name launches nothing. Bootstrap spawns its child
 * here, feeds the token through standard input, closes it, and then gathers both outputs and the
 * exit. Enroll has nothing to feed, so it leaves starting and waiting to wait_managed_verb.
 * `folders` is held by reference across suspension and must outlive the returned awaitable.
 */
#include "desktop/src/managed_runner/provision.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <span>
#include <system_error>

#include "desktop/src/managed_runner/managed_daemon.h"
#include "platform/process/child.h"
#include "util/async/timeout.h"
#include "util/text.h"

namespace korvel::managed_runner {

namespace {

// Every wait on a provisioning child is bounded; the verbs talk to the cloud
// with their own time-outs, so this only catches a child that hangs.
constexpr auto kVerbLimit = std::chrono::minutes(2);
// Bounds the wait that follows a kill, whose result is discarded.
constexpr auto kKillWait = std::chrono::seconds(5);

// Appends to `sink` until a read of zero bytes marks the end of the stream. On a read error, what
// was already appended stays in `sink`.
boost::asio::awaitable<Status> drain_pipe(platform::PipeReader& reader, std::string& sink) {
  std::array<char, 8192> chunk;
  while (true) {
    auto n = co_await reader.read_some(std::span<char>(chunk));
    if (!n.ok()) co_return Err(n.error());
    if (*n == 0) co_return ok_status();
    sink.append(chunk.data(), *n);
  }
}

// Both output streams to their ends.
boost::asio::awaitable<Status> drain_both(platform::PipeReader& out, std::string& out_text,
                                          platform::PipeReader& err, std::string& err_text) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The pipes are read side by side: a child that fills one while the other is being drained would
  // block on its write and never finish. A failed read is an ordinary Status value here, so it
  // does not cut the other read short.
  auto reading = drain_pipe(out, out_text) && drain_pipe(err, err_text);
  auto [read_out, read_err] = co_await std::move(reading);
  // When both reads failed, the error of standard output is the one reported.
  if (!read_out.ok()) co_return read_out;
  co_return read_err;
}

// The child's exit with both outputs read, like wait_managed_verb, for a child
// that was started here because it needed its standard input first.
boost::asio::awaitable<Result<std::string>> collect_started_verb(platform::Child& child,
                                                                 std::string_view verb) {
  // Both streams must have been piped at spawn and not taken before, since the results are
  // dereferenced unchecked.
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  std::string out_text, err_text;
  auto reading = drain_both(*out, out_text, *err, err_text);
  // An empty `read` means the time ran out. The limit starts afresh for the exit wait below, so
  // the two together can last about four minutes.
  auto read = co_await async::with_timeout(std::move(reading), kVerbLimit);
  auto exited = co_await child.wait_for(kVerbLimit);
  const bool read_ok = read && read->ok();
  if (!read_ok || !exited.ok() || !*exited) {
    (void)child.kill();
    (void)co_await child.wait_for(kKillWait);
    // The earliest cause wins: a read that timed out is named even if the exit wait failed as
    // well.
    const std::string why = !read          ? std::string("output not closed within the time limit")
                            : !read_ok     ? read->error().full()
                            : !exited.ok() ? exited.error().full()
                                           : std::string("no exit within the time limit");
    co_return Err(Error::format("waiting for korvel {}: {}", verb, why));
  }
  // A child that ran but refused is told apart from one that could not be awaited: its trimmed
  // standard error becomes the message, as in "korvel bootstrap failed: ...".
  if (!(*exited)->success()) {
    co_return Err(
        Error::format("korvel {} failed: {}", verb, util::trim(util::decode_utf8_lossy(err_text))));
  }
  co_return std::string(util::trim(util::decode_utf8_lossy(out_text)));
}

}  // namespace

boost::asio::awaitable<Result<std::string>> managed_bootstrap(const AppFolders& folders,
                                                              BootstrapArgs args) {
  auto paths = resolve_workspace_paths(folders, args.workspace);
  if (!paths.ok()) co_return Err(paths.error());
  if (Status made = create_managed_dirs(*paths); !made.ok()) co_return Err(made.error());
  platform::Command command = managed_command(
      *paths, {"__managed", "bootstrap", "--cloud-url", args.cloud_url, "--workspace",
               args.workspace, "--dev-machine-id", args.dev_machine_id});
  // All three streams are piped because the code below takes each of them from the child.
  command.set_stdin(platform::Stdio::piped())
      .set_stdout(platform::Stdio::piped())
      .set_stderr(platform::Stdio::piped());
  auto child = platform::spawn(command, co_await boost::asio::this_coro::executor);
  if (!child.ok()) {
    co_return Err(Error("spawning korvel __managed bootstrap: " + child.error().full()));
  }
  auto input = child->take_stdin();
  if (!input) co_return Err(Error("korvel stdin unavailable"));
  // An empty token is not refused here: nothing is written, and the child meets an empty input and
  // reports that itself.
  if (!args.machine_token.empty()) {
    // The child is killed when its handle goes (kill-on-drop).
    Status written = co_await input->write_all(args.machine_token);
    if (!written.ok()) co_return Err(Error("writing machine token: " + written.error().full()));
  }
  // Must come before the outputs are collected: a child reading its input to the end would
  // otherwise wait on us while we wait on it.
  input->close();
  co_return co_await collect_started_verb(*child, "bootstrap");
}

boost::asio::awaitable<Result<std::string>> managed_enroll(const AppFolders& folders,
                                                           EnrollArgs args) {
  // Checked before the name becomes a path component below, so "a/b" cannot add a folder level. It
  // also comes before the workspace check, so with both names bad the project is the one reported.
  if (!is_valid_slug(args.project)) co_return Err(Error("Invalid project identifier"));
  auto paths = resolve_workspace_paths(folders, args.workspace);
  if (!paths.ok()) co_return Err(paths.error());
  if (Status made = create_managed_dirs(*paths); !made.ok()) co_return Err(made.error());
  const auto working_dir = paths->workdirs / args.workspace / args.project;
  std::error_code ec;
  // An existing folder is no error, which lets a repeated enrolment pass through here.
  std::filesystem::create_directories(working_dir, ec);
  if (ec) co_return Err(Error("creating " + working_dir.string() + ": " + ec.message()));
  platform::Command command = managed_command(
      *paths, {"__managed", "enroll", "--workspace", args.workspace, "--project", args.project,
               "--host-label", args.host_label, "--engine", paths->engine.string(), "--codex-home",
               paths->codex_home.string(), "--working-dir", working_dir.string(), "--path-prepend",
               paths->bin_dir.string(), "--model-token-file", paths->model_token_file.string()});
  co_return co_await wait_managed_verb(std::move(command), "enroll",
                                       "spawning korvel __managed enroll", kVerbLimit);
}

}  // namespace korvel::managed_runner
