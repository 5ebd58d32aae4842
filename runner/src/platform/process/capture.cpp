#include "platform/process/capture.h"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>

#include "platform/process/child.h"
#include "util/async/clock.h"
#include "util/async/select.h"
#include "util/text.h"

namespace korvel::platform {

namespace asio = boost::asio;

namespace {

// How long a child sent SIGKILL may take to be gone before we give up on it.
constexpr auto kKillGrace = std::chrono::seconds(5);

struct Sink {
  std::string bytes;
  bool truncated = false;
  std::size_t cap = 0;
};

// Reads to the end of the stream. Cancelling it loses nothing: what was read is
// in the sink, what was not is still in the pipe.
asio::awaitable<Status> drain(PipeReader& reader, Sink& sink) {
  std::array<char, 8192> chunk;
  while (true) {
    auto n = co_await reader.read_some(chunk);
    if (!n.ok()) co_return Err(std::move(n).error());
    if (*n == 0) co_return Status{};
    std::size_t room = sink.cap - std::min(sink.cap, sink.bytes.size());
    if (*n > room) sink.truncated = true;
    sink.bytes.append(chunk.data(), std::min(room, *n));
  }
}

struct Run {
  Run(Child c, PipeReader o, PipeReader e)
      : child(std::move(c)), out(std::move(o)), err(std::move(e)) {}

  Child child;
  PipeReader out;
  PipeReader err;
  Sink out_sink;
  Sink err_sink;
  async::TimePoint deadline;
  std::optional<ExitStatus> status;
  bool timed_out = false;

  // Both streams to their ends; can be abandoned and started again.
  asio::awaitable<Status> drain_both() {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = co_await (drain(out, out_sink) && drain(err, err_sink));
    if (!a.ok()) co_return Err(std::move(a).error().context("reading standard output"));
    if (!b.ok()) co_return Err(std::move(b).error().context("reading standard error"));
    co_return Status{};
  }

  // The exit; at the deadline the group is killed and its end awaited.
  asio::awaitable<Status> wait_exit() {
    auto left = std::max(deadline - async::now(), async::Duration::zero());
    auto exited = co_await child.wait_for(left);
    if (!exited.ok()) co_return Err(std::move(exited).error());
    if (*exited) {
      status = **exited;
      co_return Status{};
    }
    timed_out = true;
    if (auto k = child.kill(); !k.ok()) co_return Err(std::move(k).error());
    auto killed = co_await child.wait_for(kKillGrace);
    if (!killed.ok()) co_return Err(std::move(killed).error());
    if (!*killed)
      co_return Err(Error::format("process {} did not exit {}", child.pid(), kAfterKill));
    status = **killed;
    co_return Status{};
  }
};

}  // namespace

asio::awaitable<Result<CapturedOutput>> run_and_capture(Command command, CaptureOptions options) {
  // Measured from the call, so the limit covers the start as well.
  auto deadline = async::now() + options.time_limit;
  auto ex = co_await asio::this_coro::executor;
  command.set_stdout(Stdio::piped()).set_stderr(Stdio::piped());
  auto spawned = spawn(command, ex);
  if (!spawned.ok()) co_return Err(std::move(spawned).error());
  Child child = std::move(*spawned);
  if (auto in = child.take_stdin()) in->close();
  PipeReader out = std::move(*child.take_stdout());
  PipeReader err = std::move(*child.take_stderr());
  Run run(std::move(child), std::move(out), std::move(err));
  run.out_sink.cap = run.err_sink.cap = options.max_output_bytes;
  run.deadline = deadline;

  Status read_status;
  auto first =
      co_await async::select_biased(async::task(run.drain_both()), async::task(run.wait_exit()));
  if (first.index() == 0) {
    // Both streams ended; the exit normally follows at once.
    read_status = std::move(std::get<0>(first));
    auto w = co_await run.wait_exit();
    if (!w.ok()) co_return Err(std::move(w).error());
  } else {
    auto& w = std::get<1>(first);
    if (!w.ok()) co_return Err(std::move(w).error());
    // Exited or killed. What is still in the pipes is ours, but a grandchild
    // that keeps them open gets only a short grace.
    auto rest = co_await async::select_biased(async::task(run.drain_both()),
                                              async::after(options.drain_after_exit));
    if (rest.index() == 0) read_status = std::move(std::get<0>(rest));
  }
  if (!read_status.ok()) co_return Err(std::move(read_status).error());

  CapturedOutput result;
  result.status = *run.status;
  result.stdout_text = util::decode_utf8_lossy(run.out_sink.bytes);
  result.stderr_text = util::decode_utf8_lossy(run.err_sink.bytes);
  result.timed_out = run.timed_out;
  result.truncated = run.out_sink.truncated || run.err_sink.truncated;
  co_return result;
}

}  // namespace korvel::platform
