// A started child process: its exit, its signals and its piped streams.
//
// Every child leads a process group of its own, so terminate() and kill() reach
// everything it started that stayed in the group, and a pipe held open by a
// grandchild does not outlive a kill. The exit is watched through a pidfd in the
// event loop: waiting blocks no thread.
//
// A Child belongs to one task at a time; its methods must not run concurrently
// with each other. Destroying the handle sends SIGKILL to the child's group,
// whether or not the child itself has exited (unless the Command turned
// kill_on_drop off), and never waits: a child that still runs is reaped in the
// background.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "platform/process/command.h"
#include "platform/process/exit_status.h"
#include "platform/process/pipe.h"
#include "platform/stop_request.h"
#include "util/result.h"

namespace korvel::platform {

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;

  // The parent's ends of the streams the Command piped; each can be taken once.
  std::optional<PipeWriter> take_stdin();
  std::optional<PipeReader> take_stdout();
  std::optional<PipeReader> take_stderr();

  // SIGTERM / SIGKILL to the child's process group (and to the child itself,
  // should it have left the group). An exited child stays unreaped (a zombie)
  // until the handle is destroyed, so its id keeps naming its group: signals
  // after the exit still reach what it left running there.
  Status terminate();
  Status kill();

  // The exit status when the child has exited, without waiting.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits for the exit. Cancellable (throws operation_aborted, as the runtime's
  // waits do); a cancelled wait can be started again.
  boost::asio::awaitable<Result<ExitStatus>> wait();
  // Waits at most `limit` on the runtime's clock (util/async/clock.h); nothing
  // when the child still runs after it.
  boost::asio::awaitable<Result<std::optional<ExitStatus>>> wait_for(
      std::chrono::steady_clock::duration limit);

  // The status once observed by try_wait or wait.
  const std::optional<ExitStatus>& exit_status() const;

 private:
  friend Result<Child> spawn(const Command& command, const boost::asio::any_io_executor& executor);
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  void drop();
  static Status stop_impl(Impl& impl, StopRequest how);
  static Result<std::optional<ExitStatus>> try_wait_impl(Impl& impl);
  std::unique_ptr<Impl> impl_;
};

// Starts `command`. Its I/O objects (the exit watch and the pipes) are bound to
// `executor`. The first call sets SIGPIPE to be ignored in this process (when
// it has the default action), so that writing to a child that has gone fails
// with an error instead of killing us; children start with default signals.
//
// The program is looked up (find_program) on the PATH of the child's
// environment. Errors: the lookup's, `cannot enter working directory "…": …`,
// `cannot open "…" for appending: …`, `cannot start "…": …`, and invalid names
// or values (NUL bytes, "=" in a variable name).
Result<Child> spawn(const Command& command, const boost::asio::any_io_executor& executor);

// Asks the child to stop: SIGTERM to its group, then after `grace` SIGKILL, then
// waits at most `grace` again. The status is that of the exit observed; an error
// when the wait fails or the child outlives even SIGKILL's grace.
boost::asio::awaitable<Result<ExitStatus>> stop_child(Child& child,
                                                      std::chrono::steady_clock::duration grace);

}  // namespace korvel::platform
