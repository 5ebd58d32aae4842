#include "workspace/setup_command.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/process/child.h"
#include "util/text.h"
#include "util/uuid.h"
#include "workspace/agent_group.h"
#include "workspace/setup_shell.h"

namespace korvel::workspace {

namespace {

namespace fs = std::filesystem;

// How long a killed command may take to be gone.
constexpr auto kSetupKillGrace = std::chrono::seconds(5);
// What of the command's standard error goes into its error.
constexpr std::size_t kSetupStderrLimit = std::size_t{1} << 20;

std::string exit_text(const platform::ExitStatus& status) {
  if (status.code) {
    auto bits = static_cast<std::uint32_t>(*status.code);
    if (bits & 0x80000000u) return fmt::format("exit code: 0x{:x}", bits);
    return fmt::format("exit code: {}", *status.code);
  }
  return status.describe();
}

std::string read_head(const fs::path& file, std::size_t limit) {
  std::ifstream in(file, std::ios::binary);
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return text;
}

// The command's standard error goes to a file rather than a pipe: nothing has
// to read it while the command runs, and a background child that keeps it
// open holds up no one.
fs::path stderr_file(const std::optional<fs::path>& record) {
  if (record) return fs::path(*record) += ".stderr";
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return dir / ("korvel-setup-" + util::Uuid::new_v4().to_string() + ".stderr");
}

// Removes the record and the collected standard error once the command's
// group has been killed (the Child, destroyed first, kills it).
struct SetupTraces {
  std::optional<fs::path> record;
  fs::path stderr_path;
  ~SetupTraces() {
    std::error_code ec;
    if (record) fs::remove(*record, ec);
    fs::remove(stderr_path, ec);
  }
};

}  // namespace

fs::path setup_record_path(const fs::path& pool_dir, std::uint64_t n) {
  return pool_dir / "locks" / ("wt-" + std::to_string(n) + ".setup.json");
}

async::awaitable<Status> run_setup_command(fs::path dir, std::string command,
                                           std::optional<fs::path> record) {
  SetupTraces traces{record, stderr_file(record)};
  std::error_code ec;
  fs::remove(traces.stderr_path, ec);
  // Written before the start: a daemon killed at any point from here on
  // leaves the next one the word that this desk's setup never finished.
  if (record) (void)platform::write_atomic(*record, "0 0\n");
  // A shell that waits for a go-ahead (setup_shell_command) gets it once the
  // record names its group.
  auto shell = setup_shell_command(command);
  if (!shell.ok()) co_return Err(std::move(shell).error().context("spawning setup_command"));
  platform::Command cmd = std::move(shell).value();
  cmd.current_dir(dir)
      .env("GIT_TERMINAL_PROMPT", "0")
      .set_stdout(platform::Stdio::null())
      .set_stderr(platform::Stdio::append_to(traces.stderr_path))
      .stop_on_parent_death(platform::StopRequest::Kill);
  auto executor = co_await boost::asio::this_coro::executor;
  auto spawned = platform::spawn(cmd, executor);
  if (!spawned.ok()) {
    Error cause = std::move(spawned).error();
    co_return Err(cause.context("spawning setup_command"));
  }
  // Dropped before the traces: its group is killed, then the record goes.
  platform::Child child = std::move(spawned).value();
  if (record) {
    // The shell leads a group of its own: its pid names the group.
    const pid_t pid = child.pid();
    if (auto started = process_start_ticks(pid)) {
      (void)platform::write_atomic(*record, fmt::format("{} {}\n", pid, *started));
    }
  }
  if (std::optional<platform::PipeWriter> go = child.take_stdin()) {
    // A shell already gone shows in its exit status below.
    (void)co_await go->write_all("go\n");
    go->close();
  }
  auto exited = co_await child.wait_for(kSetupTimeLimit);
  if (!exited.ok()) co_return Err(std::move(exited).error().context("spawning setup_command"));
  if (!*exited) {
    (void)child.kill();
    (void)co_await child.wait_for(kSetupKillGrace);
    co_return Err(
        Error::format("setup_command `{}` timed out after {}s", command, kSetupTimeLimit.count()));
  }
  const platform::ExitStatus status = **exited;
  if (!status.success()) {
    std::string stderr_text =
        util::decode_utf8_lossy(read_head(traces.stderr_path, kSetupStderrLimit));
    co_return Err(Error::format("setup_command `{}` exited {}: {}", command, exit_text(status),
                                util::trim(stderr_text)));
  }
  co_return ok_status();
}

bool stop_recorded_setup(const fs::path& record) {
  std::error_code ec;
  if (fs::symlink_status(record, ec).type() != fs::file_type::regular) return false;
  std::int64_t pgid = 0;
  std::uint64_t started = 0;
  {
    std::ifstream in(record);
    in >> pgid >> started;
    // A record cut short by the kill names no group; the command's shell
    // died with the daemon then, and what it started stays in its group,
    // which nothing can name any more.
    if (in) (void)stop_recorded_group(pgid, started);
  }
  fs::remove(record, ec);
  fs::remove(fs::path(record) += ".stderr", ec);
  return true;
}

}  // namespace korvel::workspace
