// The state behind a Child handle, shared by the part of Child that is the
// same on both systems (child.cpp: the handle, its waits, its streams, the
// checks of a Command) and the system's half (child_posix.cpp, child_win.cpp:
// the start, the stop, the exit status and the end of the handle).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <optional>
#include <string_view>

#include "platform/process/child.h"

#ifdef _WIN32
#include <boost/asio/windows/object_handle.hpp>

#include "platform/win_util.h"
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace korvel::platform {

namespace detail {

// What names the child to the system and tells of its exit.
#ifdef _WIN32
struct ChildProcess {
  ChildProcess(boost::asio::any_io_executor ex, HANDLE watch_handle)
      : watch(std::move(ex), watch_handle) {}

  win::UniqueHandle process;
  // None for a child of a lineage (it runs in the lineage's job) or one left
  // to run on when its handle goes.
  win::UniqueHandle job;
  boost::asio::windows::object_handle watch;  // a second handle of the process
};
#else
struct ChildProcess {
  ChildProcess(boost::asio::any_io_executor ex, int pidfd) : watch(std::move(ex), pidfd) {}

  boost::asio::posix::stream_descriptor watch;  // the pidfd
};
#endif

// The system half: completes when the system tells that the child has exited
// (Child::try_wait_impl then reads how). Cancellable: a cancelled wait
// completes with operation_aborted.
boost::asio::awaitable<boost::system::error_code> exit_signalled(ChildProcess& process);

// The system half: the last stop of stop_child, as its error names it.
std::string_view last_stop_name();

// The two ends of one standard stream of a child, each held by the system's
// owner of a descriptor or handle.
template <class Owned>
struct StreamEnds {
  Owned child;   // the end installed in the child
  Owned parent;  // a pipe's other end, kept by the Child
};

// Checks of a Command that spawn makes on both systems.
Status check_no_nul(std::string_view what, std::string_view text);
Status check_arguments(const Command& command);

}  // namespace detail

struct Child::Impl {
  Impl(pid_t child_pid, detail::ChildProcess child, bool kills_on_drop)
      : pid(child_pid), native(std::move(child)), kill_on_drop(kills_on_drop) {}

  // Takes the parent's ends of the streams the Command piped.
  template <class Owned>
  void take_pipes(const boost::asio::any_io_executor& executor,
                  detail::StreamEnds<Owned> (&ends)[3]) {
    if (ends[0].parent.valid()) in.emplace(executor, ends[0].parent.release());
    if (ends[1].parent.valid()) out.emplace(executor, ends[1].parent.release());
    if (ends[2].parent.valid()) err.emplace(executor, ends[2].parent.release());
  }

  pid_t pid;
  detail::ChildProcess native;
  std::optional<ExitStatus> status;
  bool kill_on_drop;
  std::optional<PipeWriter> in;
  std::optional<PipeReader> out;
  std::optional<PipeReader> err;
};

}  // namespace korvel::platform
