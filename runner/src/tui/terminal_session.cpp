#include "tui/terminal_session.h"

#include "tui/kit/ansi.h"

namespace korvel::tui {
namespace {

kit::Rect full_area(platform::TerminalSize s) { return kit::Rect{0, 0, s.cols, s.rows}; }

}  // namespace

Terminal::Terminal(int out_fd, platform::TerminalSize size) : out_fd_(out_fd) {
  buffers_[0].resize(full_area(size));
  buffers_[1].resize(full_area(size));
}

Status Terminal::draw(const std::function<void(Frame&)>& render) {
  auto size = platform::terminal_size(out_fd_);
  if (!size) return size.error();
  const kit::Rect area = full_area(*size);
  std::string out;
  if (!(area == buffers_[current_].area()) || first_) {
    buffers_[0].resize(area);
    buffers_[1].resize(area);
    // What the screen shows is unknown now: clear it, and let the diff
    // against an empty frame of the old size draw every cell.
    buffers_[current_ ^ 1].resize(kit::Rect{});
    out += "\x1b[0m\x1b[2J";
    first_ = false;
  }
  kit::Buffer& back = buffers_[current_];
  back.reset();
  Frame frame{back, area};
  render(frame);
  out += kit::encode_changes(kit::diff(buffers_[current_ ^ 1], back));
  if (frame.cursor) {
    out += kit::move_to(frame.cursor->x, frame.cursor->y);
    out += kShowCursor;
    cursor_hidden_ = false;
  } else if (!cursor_hidden_) {
    out += kHideCursor;
    cursor_hidden_ = true;
  }
  if (Status s = platform::write_all(out_fd_, out); !s) return s;
  if (buffers_[current_ ^ 1].area() != area) buffers_[current_ ^ 1].resize(area);
  current_ ^= 1;
  return {};
}

Status restore_terminal(int out_fd) {
  if (platform::accepts_vt_sequences(out_fd)) {
    (void)platform::write_all(out_fd, kLeaveModes);
  } else {
    (void)platform::legacy_alternate_screen(false);
  }
  return platform::disable_raw_mode();
}

namespace {

Status show_cursor(int out_fd) {
  if (!platform::accepts_vt_sequences(out_fd)) return platform::show_legacy_cursor();
  return platform::write_all(out_fd, kShowCursor);
}

}  // namespace

Result<std::unique_ptr<TuiSession>> TuiSession::setup(TerminalIo io) {
  // Before any mode changes: with output going to a file, raw mode would be
  // left on and the escape sequences written into the file.
  if (!platform::is_terminal(io.in_fd) || !platform::is_terminal(io.out_fd))
    return Error("the terminal UI needs a terminal: standard input and output must be one");
  auto size = platform::terminal_size(io.out_fd);
  if (!size) return size.error();
  if (Status s = platform::enable_raw_mode(io.in_fd); !s) return s.error();
  if (!platform::accepts_vt_sequences(io.out_fd)) {
    // A console without virtual-terminal sequences has a screen buffer of
    // its own for the alternate screen, and no bracketed paste at all: the
    // UI does not start there.
    (void)platform::legacy_alternate_screen(true);
    (void)restore_terminal(io.out_fd);
    return Error("Bracketed paste not implemented in the legacy Windows API.");
  }
  if (Status s = platform::write_all(io.out_fd, kEnterModes); !s) {
    (void)restore_terminal(io.out_fd);
    return s.error();
  }
  std::unique_ptr<TuiSession> session(new TuiSession(io, *size));
  platform::set_terminal_crash_restore(io.out_fd,
                                       std::string(kLeaveModes) + std::string(kShowCursor));
  return session;
}

void TuiSession::suspend() {
  (void)restore_terminal(io_.out_fd);
  if (show_cursor(io_.out_fd)) terminal_.mark_cursor_shown();
}

Status TuiSession::resume() {
  if (Status s = platform::enable_raw_mode(io_.in_fd); !s) return s;
  if (Status s = platform::write_all(io_.out_fd, kEnterModes); !s) return s;
  terminal_.invalidate();
  return {};
}

TuiSession::~TuiSession() {
  (void)restore_terminal(io_.out_fd);
  if (show_cursor(io_.out_fd)) terminal_.mark_cursor_shown();
}

}  // namespace korvel::tui
