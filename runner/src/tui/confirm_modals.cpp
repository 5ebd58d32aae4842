#include "tui/confirm_modals.h"

#include <fmt/format.h>

#include <vector>

#include "tui/app.h"
#include "tui/kit/block.h"
#include "tui/kit/paragraph.h"

namespace korvel::tui {
namespace {

namespace fx = kit::effects;

void draw_modal(const kit::Rect& area, kit::Buffer& buf, std::uint16_t w, std::uint16_t h,
                const char* title, std::vector<kit::Line> lines) {
  const auto [min_w, min_h] = boxed_size(lines);
  kit::Rect box = centered_rect_at_least(w, h, min_w, min_h, area);
  // A line wider than the screen lets the box be (a long name, a conflict's
  // reason) goes on in the rows below: what a key answers is never cut off.
  const auto inner_width = static_cast<std::uint16_t>(box.width > 2 ? box.width - 2 : 0);
  std::vector<kit::Line> rows = kit::wrap_lines(lines, inner_width, kit::Wrap{false});
  if (rows.size() + 2 > box.height)
    box = centered_rect_at_least(
        w, h, min_w, static_cast<std::uint16_t>(std::min<std::size_t>(rows.size() + 2, 0xFFFF)),
        area);
  buf.clear(box);
  kit::Block block;
  block.title = kit::Line(title);
  block.render(box, buf);
  kit::Paragraph{std::move(rows), {}, std::nullopt, 0}.render(kit::Block::inner(box), buf);
}

bool is_char(const kit::KeyEvent& k, char32_t lower) {
  return k.code == kit::KeyCode::kChar && (k.ch == lower || k.ch == lower - 32);
}

// Answered by the first key; `cancelled` tells the router whether the
// layers below stay.
class OneKeyConfirm : public Overlay {
 public:
  bool is_finished() const override { return closed_; }
  bool keeps_lower_layers() const override { return cancelled_; }

 protected:
  void answer(bool yes) {
    closed_ = true;
    cancelled_ = !yes;
  }

 private:
  bool closed_ = false;
  bool cancelled_ = true;
};

class StopDaemonConfirm : public OneKeyConfirm {
 public:
  void render(const kit::Rect& area, kit::Buffer& buf) override {
    draw_modal(area, buf, 40, 20, " Confirm ",
               {kit::Line("Stop the runner daemon?"), kit::Line(""),
                kit::Line("Any active run will be cancelled."), kit::Line(""),
                kit::Line("[y] yes     [any other key] cancel")});
  }
  bool handle_key(const kit::KeyEvent& key, OverlayCtx& ctx) override {
    const bool yes = is_char(key, U'y');
    if (yes) ctx.events.post(ev::StopDaemon{});
    answer(yes);
    return false;
  }
};

class RemoveRunnerConfirm : public OneKeyConfirm {
 public:
  explicit RemoveRunnerConfirm(std::string name) : name_(std::move(name)) {}
  void render(const kit::Rect& area, kit::Buffer& buf) override {
    kit::Line first({kit::Span{"Remove runner ", {}},
                     kit::Span{name_, kit::Style{kit::colors::kYellow, std::nullopt, fx::kBold}},
                     kit::Span{"?", {}}});
    draw_modal(area, buf, 50, 30, " Confirm remove ",
               {std::move(first), kit::Line(""),
                kit::Line("Deregisters cloud-side, strips it from config.toml,"),
                kit::Line("and deletes the local data directory. The other"),
                kit::Line("runners on this machine keep running."), kit::Line(""),
                kit::Line("[y] yes     [any other key] cancel")});
  }
  bool handle_key(const kit::KeyEvent& key, OverlayCtx& ctx) override {
    const bool yes = is_char(key, U'y');
    if (yes) ctx.events.post(ev::RemoveRunner{name_});
    answer(yes);
    return false;
  }

 private:
  std::string name_;
};

// Before a save that restarts the service while it has work in hand.
class RestartConfirm : public OneKeyConfirm {
 public:
  RestartConfirm(std::size_t in_flight, bool keep_mine)
      : in_flight_(in_flight), keep_mine_(keep_mine) {}
  void render(const kit::Rect& area, kit::Buffer& buf) override {
    draw_modal(area, buf, 50, 30, " Confirm save ",
               {kit::Line(in_flight_ == 1
                              ? std::string("saving restarts the service: 1 run or chat turn "
                                            "in flight will fail")
                              : fmt::format("saving restarts the service: {} runs or chat turns "
                                            "in flight will fail",
                                            in_flight_)),
                kit::Line(""), kit::Line("[y] save and restart     [any other key] cancel")});
  }
  bool handle_key(const kit::KeyEvent& key, OverlayCtx& ctx) override {
    const bool yes = is_char(key, U'y');
    if (yes) ctx.events.post(ev::SaveConfig{keep_mine_, true});
    answer(yes);
    return false;
  }

 private:
  std::size_t in_flight_;
  bool keep_mine_;
};

// A save refused because another writer changed a field the draft changed
// too: which side wins is the user's call.
class SaveConflictPrompt : public OneKeyConfirm {
 public:
  SaveConflictPrompt(std::string reason, bool quit) : reason_(std::move(reason)), quit_(quit) {}
  void render(const kit::Rect& area, kit::Buffer& buf) override {
    draw_modal(area, buf, 60, 40, " Save conflict ",
               {kit::Line(reason_), kit::Line(""),
                kit::Line("[k] keep mine    save my edits over the other writer's"),
                kit::Line("[t] take theirs  drop my edits and load config.toml"),
                kit::Line("Esc              decide later (my edits stay unsaved)")});
  }
  bool handle_key(const kit::KeyEvent& key, OverlayCtx& ctx) override {
    if (is_char(key, U'k')) {
      ctx.events.post(quit_ ? AppEvent(ev::SaveAndQuit{true})
                            : AppEvent(ev::SaveConfig{true, true}));
      answer(true);
    } else if (is_char(key, U't')) {
      ctx.events.post(ev::DiscardEdits{});
      if (quit_) ctx.events.post(ev::Quit{});
      answer(true);
    } else if (key.code == kit::KeyCode::kEsc) {
      answer(false);
    }
    return false;
  }

 private:
  std::string reason_;
  bool quit_;
};

enum class ExitChoice { kSaveOrYes, kDiscard, kCancel };

class ExitConfirm : public Overlay {
 public:
  explicit ExitConfirm(bool unsaved) : unsaved_(unsaved) {}

  void render(const kit::Rect& area, kit::Buffer& buf) override {
    auto button = [&](const char* text, ExitChoice c) {
      return kit::Span{text, kit::with_effects(choice_ == c ? fx::kReversed : fx::kDim)};
    };
    if (unsaved_) {
      kit::Line buttons({kit::Span{" ", {}}, button(" Save & Exit ", ExitChoice::kSaveOrYes),
                         kit::Span{"  ", {}}, button(" Discard & Exit ", ExitChoice::kDiscard),
                         kit::Span{"  ", {}}, button(" Cancel ", ExitChoice::kCancel)});
      draw_modal(
          area, buf, 60, 25, " Exit ",
          {kit::Line({kit::Span{"Unsaved configuration changes", kit::with_effects(fx::kBold)}}),
           kit::Line(""), kit::Line("You have edits that haven't been written to disk."),
           kit::Line(""), std::move(buttons), kit::Line(""),
           kit::Line("↵ confirm   ←/→ switch   s save   d discard   Esc cancel")});
      return;
    }
    kit::Line buttons({kit::Span{"  ", {}}, button(" Yes ", ExitChoice::kSaveOrYes),
                       kit::Span{"    ", {}}, button(" No ", ExitChoice::kCancel)});
    draw_modal(area, buf, 40, 20, " Exit ",
               {kit::Line("Are you sure to exit?"), kit::Line(""), std::move(buttons),
                kit::Line(""), kit::Line("↵ confirm   ←/→ switch   y / n / Esc")});
  }

  bool handle_key(const kit::KeyEvent& key, OverlayCtx& ctx) override {
    const std::vector<ExitChoice> offered =
        unsaved_ ? std::vector{ExitChoice::kSaveOrYes, ExitChoice::kDiscard, ExitChoice::kCancel}
                 : std::vector{ExitChoice::kSaveOrYes, ExitChoice::kCancel};
    std::size_t at = 0;
    for (std::size_t i = 0; i < offered.size(); ++i) {
      if (offered[i] == choice_) at = i;
    }
    const bool left = key.code == kit::KeyCode::kLeft || is_char(key, U'h');
    const bool right = key.code == kit::KeyCode::kRight || is_char(key, U'l');
    if (left) {
      choice_ = offered[(at + offered.size() - 1) % offered.size()];
    } else if (right) {
      choice_ = offered[(at + 1) % offered.size()];
    } else if (key.code == kit::KeyCode::kEnter) {
      perform(ctx);
    } else if (unsaved_ && is_char(key, U's')) {
      choice_ = ExitChoice::kSaveOrYes;
      perform(ctx);
    } else if (unsaved_ && is_char(key, U'd')) {
      choice_ = ExitChoice::kDiscard;
      perform(ctx);
    } else if (!unsaved_ && is_char(key, U'y')) {
      choice_ = ExitChoice::kSaveOrYes;
      perform(ctx);
    } else if (is_char(key, U'n') || key.code == kit::KeyCode::kEsc) {
      choice_ = ExitChoice::kCancel;
      closed_ = true;
      cancelled_ = true;
    }
    return false;
  }

  bool is_finished() const override { return closed_; }
  bool keeps_lower_layers() const override { return cancelled_; }

 private:
  void perform(OverlayCtx& ctx) {
    if (choice_ == ExitChoice::kDiscard) {
      ctx.events.post(ev::Quit{});
    } else if (choice_ == ExitChoice::kSaveOrYes) {
      ctx.events.post(unsaved_ ? AppEvent(ev::SaveAndQuit{}) : AppEvent(ev::Quit{}));
    }
    closed_ = true;
    cancelled_ = choice_ == ExitChoice::kCancel;
  }

  bool unsaved_;
  ExitChoice choice_ = ExitChoice::kSaveOrYes;
  bool closed_ = false;
  bool cancelled_ = true;
};

}  // namespace

std::unique_ptr<Overlay> make_exit_confirm(bool unsaved) {
  return std::make_unique<ExitConfirm>(unsaved);
}
std::unique_ptr<Overlay> make_restart_confirm(std::size_t in_flight, bool keep_mine) {
  return std::make_unique<RestartConfirm>(in_flight, keep_mine);
}
std::unique_ptr<Overlay> make_save_conflict_prompt(std::string reason, bool quit) {
  return std::make_unique<SaveConflictPrompt>(std::move(reason), quit);
}
std::unique_ptr<Overlay> make_stop_daemon_confirm() {
  return std::make_unique<StopDaemonConfirm>();
}
std::unique_ptr<Overlay> make_remove_runner_confirm(std::string name) {
  return std::make_unique<RemoveRunnerConfirm>(std::move(name));
}

AppHooks default_app_hooks() {
  AppHooks hooks;
  hooks.make_exit_confirm = make_exit_confirm;
  hooks.make_stop_daemon_confirm = make_stop_daemon_confirm;
  hooks.render_runner_picker = render_runner_picker;
  return hooks;
}

}  // namespace korvel::tui
