/*
 * Sets up the console and runs the UI as one loop on the calling thread. Each turn hands frame
 * requests to the scheduler, takes an app event if none is held, and settles input whose wait has
 * run out. It then either sleeps until the next deadline, signal, wake or input, or handles one
 * ready source and starts over. The queues wake the loop when it sleeps, and leaving the loop for
 * whatever reason leads to the same teardown.
 */
#include "tui/main_loop.h"

#include <random>

#include "platform/memory.h"
#include "platform/terminal.h"
#include "tui/key_router.h"
#include "tui/tui_input.h"

namespace korvel::tui {

// Due at 1000 ms and taken at 1004, the next tick is due at 1500, so small delays do not add up;
// taken at 1100, it is due at 1600, so missed ticks are not made up in a burst.
Instant next_tick_after(Instant due, Instant taken) {
  if (taken - due > std::chrono::milliseconds(5)) return taken + kTickPeriod;
  return due + kTickPeriod;
}

Status run_tui(const config::Paths& paths, TuiTab start_tab, TuiOptions options) {
  // The frames of a window made very large (a 1000x300 one's cells, changes
  // and output are some 20 MB) would otherwise stay with the C library after
  // the window is small again: once a large block is freed it serves the
  // next ones from its heap, which it rarely hands back.
  platform::return_large_blocks_to_system();
  const TerminalIo io = options.io;
  auto wake = platform::LoopWake::create();
  if (!wake) return wake.error();
  auto signals = platform::TerminalSignals::install();
  if (!signals) return signals.error();
  auto session = TuiSession::setup(io);
  if (!session) return std::move(session).error();
  auto terminal_input = platform::TerminalInput::open(io.in_fd);
  if (!terminal_input) return std::move(terminal_input).error();
  platform::TerminalInput& in = **terminal_input;
  // Done after the last setup step that can return early, so every path that redirects also
  // reaches the restore at the end.
  if (options.stderr_file) (void)platform::redirect_stderr(*options.stderr_file);

  // The queues' callbacks hold this bare pointer, so the wake object must stay alive as long as
  // they can call it.
  const platform::LoopWake* wake_ptr = &*wake;
  auto frame_queue =
      std::make_shared<FrameRequestQueue>(options.clock, [wake_ptr] { wake_ptr->wake(); });
  FrameRequester frames(frame_queue);
  auto event_queue = std::make_shared<AppEventQueue>([wake_ptr] { wake_ptr->wake(); });
  AppEventSender sender(event_queue);
  TuiTasks& tasks = *options.tasks;

  auto app =
      std::make_unique<App>(tui_app_new(paths, start_tab, sender, frames, options.make_views()));
  app->hooks = std::move(options.hooks);
  sender.post(ev::Refresh{});
  if (start_tab != TuiTab::kGeneral) app->view(start_tab).on_data_changed(app->data);
  frames.schedule_frame();

  const auto bell = [&] { (void)platform::write_all(io.out_fd, "\x07"); };
  FrameScheduler scheduler;
  TuiInput input;
  Instant next_tick = options.clock();
  std::minstd_rand rng(std::random_device{}());
  // Keeps an event already taken from the queue until its source is picked, which may be some
  // turns later.
  std::optional<AppEvent> app_event;
  Status result;

  while (!app->should_quit) {
    for (Instant t : frame_queue->take()) scheduler.request(t);
    if (!app_event) app_event = event_queue->try_take();
    Instant now = options.clock();
    if (input.settle_deadline() && now >= *input.settle_deadline()) {
      // The input is quiet only if nothing is waiting to be read: the loop
      // may have been busy past the deadline while the rest of a paste (or
      // of a sequence) sat in the terminal.
      const platform::WaitHandle input_handle[] = {in.wait_handle()};
      // A zero timeout asks without blocking. Ended input counts as quiet, and so does a failed
      // check.
      auto waiting = input.ended()
                         ? Result<std::vector<bool>>(std::vector<bool>{false})
                         : platform::wait_readable(input_handle, std::chrono::milliseconds(0));
      if (waiting && (*waiting)[0]) {
        input.read(in, io.out_fd, now);
        continue;
      }
      input.settle();
    }
    const bool draw_due = scheduler.deadline() && now >= *scheduler.deadline();
    const bool tui_ready = draw_due || !input.pending().empty();
    const bool tick_ready = now >= next_tick;
    if (!app_event && !tui_ready && !tick_ready) {
      Instant until = next_tick;
      if (scheduler.deadline()) until = std::min(until, *scheduler.deadline());
      if (input.settle_deadline()) until = std::min(until, *input.settle_deadline());
      // Rounded up: 0.4 ms cut to 0 would make the loop spin until the deadline.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
      // The results are read by position below: 1 is the wake, 2 the input. The input comes last
      // so that leaving it out shifts nothing.
      std::vector<platform::WaitHandle> handles{signals->wait_handle(), wake->wait_handle()};
      if (!input.ended()) handles.push_back(in.wait_handle());
      auto ready = platform::wait_readable(handles, wait);
      if (!ready) {
        result = ready.error();
        break;
      }
      auto caught = signals->take();
      if (caught.stop) {
        result = Error("stopped by " + platform::signal_text(*caught.stop));
        break;
      }
      // The console is given back before the process stops and taken again once it continues.
      if (caught.suspend) {
        (*session)->suspend();
        platform::stop_self();
        // Continued (fg): SIGCONT may not have been seen yet.
        caught.resumed = true;
      }
      if (caught.resumed) {
        if (Status s = (*session)->resume(); !s) {
          result = std::move(s);
          break;
        }
        frames.schedule_frame();
      }
      if (caught.resized) {
        // Queued behind the keys already read, so the resize is handled in its turn.
        if (auto size = platform::terminal_size(io.out_fd))
          input.pending().push_back(TuiResize{size->cols, size->rows});
      }
      if ((*ready)[1]) wake->drain();
      if (!input.ended() && (*ready)[2]) input.read(in, io.out_fd, options.clock());
      continue;
    }
    // Fair choice among the ready sources.
    std::vector<int> sources;
    // At least one source is ready here, so the list is not empty and its size less one cannot
    // wrap round. The random pick keeps a busy source from starving the others.
    if (app_event) sources.push_back(0);
    if (tui_ready) sources.push_back(1);
    if (tick_ready) sources.push_back(2);
    const int pick =
        sources[std::uniform_int_distribution<std::size_t>(0, sources.size() - 1)(rng)];
    if (pick == 0) {
      AppEvent e = std::move(*app_event);
      app_event.reset();
      handle_app_event(*app, std::move(e), tasks, bell);
    } else if (pick == 2) {
      next_tick = next_tick_after(next_tick, now);
      // The tick only posts the load, which is then handled as an app event like the rest.
      sender.post(ev::LoadAll{});
    } else if (draw_due) {
      scheduler.take_due(now);
      Status drawn = (*session)->terminal().draw([&](Frame& f) { render_tui_frame(*app, f); });
      if (!drawn) {
        result = std::move(drawn);
        break;
      }
    } else {
      // With no frame due, this source was ready only because input is pending, so there is a
      // front element.
      TuiEvent e = std::move(input.pending().front());
      input.pending().pop_front();
      if (std::holds_alternative<TuiDraw>(e)) {
        frames.schedule_frame();
      } else {
        handle_tui_event(*app, e);
      }
    }
  }

  // The queues close before the App goes, and standard error returns only after the session is
  // released, so its output does not land on the UI's screen.
  event_queue->close();
  frame_queue->close();
  app.reset();
  terminal_input->reset();
  session->reset();
  platform::restore_stderr();
  return result;
}

}  // namespace korvel::tui
