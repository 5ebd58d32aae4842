// The terminal session: the console in the modes the UI needs (raw input,
// alternate screen, bracketed paste, focus reporting), a double-buffered
// full-screen terminal to draw frames on, and the console given back on every
// way out: the session's destruction, an error, a crash.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/terminal.h"
#include "tui/frame.h"
#include "tui/kit/cell_buffer.h"
#include "util/result.h"

namespace korvel::tui {

inline constexpr std::string_view kEnterModes = "\x1b[?1049h\x1b[?2004h\x1b[?1004h";
inline constexpr std::string_view kLeaveModes = "\x1b[?2004l\x1b[?1004l\x1b[?1049l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
inline constexpr std::string_view kHideCursor = "\x1b[?25l";

struct TerminalIo {
  int in_fd = 0;
  int out_fd = 1;
};

// Double-buffered drawing: each frame is rendered into the back buffer and
// only the cells that differ from the previous frame are written.
class Terminal {
 public:
  Terminal(int out_fd, platform::TerminalSize size);
  // Picks up a changed size (both buffers resized, screen cleared), renders,
  // writes the changed cells, places or hides the cursor, swaps, flushes.
  // Fails when the size cannot be read or the write fails.
  Status draw(const std::function<void(Frame&)>& render);
  bool cursor_hidden() const { return cursor_hidden_; }
  // The screen's content is unknown (the UI was suspended): the next draw
  // clears it and draws every cell.
  void invalidate() {
    first_ = true;
    cursor_hidden_ = false;
  }
  void mark_cursor_shown() { cursor_hidden_ = false; }
  const kit::Buffer& last_frame() const { return buffers_[current_ ^ 1]; }

 private:
  int out_fd_;
  kit::Buffer buffers_[2];
  int current_ = 0;
  bool cursor_hidden_ = false;
  bool first_ = true;
};

// Switches every mode back (paste, focus, alternate screen, then raw input).
// Only a failure to leave raw mode is an error.
Status restore_terminal(int out_fd);

class TuiSession {
 public:
  // Checks that input and output are a terminal, then raw mode, the mode
  // sequences and the terminal at the console's size; installs the crash path
  // that restores the console. A failed step undoes the ones before it.
  static Result<std::unique_ptr<TuiSession>> setup(TerminalIo io);
  // For a job-control stop: every mode given back and the cursor shown.
  void suspend();
  // After the stop: the modes taken again and the next frame drawn in full.
  Status resume();
  ~TuiSession();  // restore_terminal, show the cursor; failures ignored
  TuiSession(const TuiSession&) = delete;
  TuiSession& operator=(const TuiSession&) = delete;

  Terminal& terminal() { return terminal_; }
  const TerminalIo& io() const { return io_; }

 private:
  TuiSession(TerminalIo io, platform::TerminalSize size) : io_(io), terminal_(io.out_fd, size) {}
  TerminalIo io_;
  Terminal terminal_;
};

}  // namespace korvel::tui
