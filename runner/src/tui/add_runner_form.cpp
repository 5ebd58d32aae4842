/*
 * Draws and runs the form that enrolls a runner from a pasted token. Keys, pastes and submission
 * work on one focus value and three text inputs, and each frame is built afresh from that state. A
 * valid submission leaves as a posted event with trimmed copies of the fields, and from then on
 * the form takes no second one. The token is masked for display only, and the mask and the cursor
 * placed in it have to follow the same rules. The default folder is worked out apart from the
 * form, from the runners in the configuration draft.
 */
#include "tui/add_runner_form.h"

#include <algorithm>
#include <vector>

#include "tui/app.h"
#include "tui/kit/block.h"
#include "tui/kit/paragraph.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::tui {
namespace {

namespace colors = kit::colors;
namespace fx = kit::effects;

// The order is the focus order: handle_key moves by arithmetic on these values, with kSubmit last
// and the count of 4 written into its wrap-around.
enum class AddRunnerField { kToken, kHostLabel, kWorkingDir, kSubmit };

// An unfocused field gets three spaces where the focused one gets its mark, so values keep their
// column when the focus moves. `width` limits the value alone, not the mark and label.
kit::Line form_field(const char* label, const TextInput& input, bool focused, std::size_t width) {
  return kit::Line({focused
                        ? kit::Span{" ▶ ", kit::Style{colors::kCyan, std::nullopt, fx::kBold}}
                        : kit::Span{"   ", kit::Style{colors::kDarkGrey, std::nullopt, fx::kBold}},
                    kit::Span{std::string(label) + " ", {}},
                    kit::Span{form_field_value(input, focused, width),
                              focused ? kit::Style{colors::kYellow, std::nullopt, fx::kBold}
                                      : kit::fg(colors::kWhite)}});
}

// Where the cursor of a token stands in its mask: the hidden middle of a long
// token is its "…", with the mark before it.
std::size_t masked_cursor(std::string_view token, std::size_t cursor) {
  // Mirrors the cases of mask_token, so the two have to change together. `cursor` counts
  // characters, but a short mask has one "*" a byte, so the byte offset is needed too: in "äb" a
  // cursor of 1 gives 2.
  std::size_t chars = 0, bytes_before = 0;
  for (std::size_t pos = 0; pos < token.size(); ++chars) {
    if (chars == cursor) bytes_before = pos;
    pos += std::max<std::size_t>(1, util::decode_utf8_at(token, pos).length);
  }
  if (cursor >= chars) bytes_before = token.size();
  if (token.size() <= 4 || chars < 4) return bytes_before;  // one "*" a byte
  if (cursor <= 2) return cursor;
  // With 9 characters the mask has 5: cursor 9 gives 5 (the end), 8 gives 4, 7 gives 3 (just after
  // the "…"), and 3 to 6 all give 2.
  return cursor + 2 >= chars ? 3 + cursor + 2 - chars : 2;
}

// The cursor counts characters of the text, so the text has to be in place first.
TextInput at_end(std::string text, bool secret = false) {
  TextInput t{std::move(text), "", 0, secret};
  t.cursor = t.char_count();
  return t;
}

class AddRunnerOverlay : public Overlay {
 public:
  AddRunnerOverlay(std::string host, std::filesystem::path dir)
      : token_{"", "paste enrollment token", 0, true},
        host_label_(at_end(std::move(host))),
        working_dir_(at_end(util::path_to_utf8(dir))) {}

  void render(const kit::Rect& area, kit::Buffer& buf) override {
    // Sized with values cut to the screen's width: the box never grows past
    // it, and a long paste is not measured whole on every frame.
    std::vector<kit::Line> lines = form_lines(area.width);
    // Big enough for every line (the error last), as far as the screen goes.
    const auto [min_w, min_h] = boxed_size(lines);
    const kit::Rect box = centered_rect_at_least(72, 55, min_w, min_h, area);
    const kit::Rect inner = kit::Block::inner(box);
    // A field too long for the box shows the part around its cursor.
    constexpr std::size_t kBeforeValue = 3 + 13;
    // Built a second time because the room for a value is known only once the box is. The 3
    // columns are the focus mark, the 13 a padded label and its space. With 16 columns or fewer
    // inside, the first lines stay, as the unsigned subtraction would leave nothing or wrap.
    if (inner.width > kBeforeValue) lines = form_lines(inner.width - kBeforeValue);
    // The layers beneath have drawn into the same buffer.
    buf.clear(box);
    kit::Block block;
    block.title = kit::Line(" Add runner ");
    block.render(box, buf);
    kit::Paragraph{std::move(lines), {}, std::nullopt, 0}.render(inner, buf);
  }

  // Without `value_room` the values are not cut.
  std::vector<kit::Line> form_lines(std::optional<std::size_t> value_room) const {
    const kit::Style dim = kit::with_effects(fx::kDim);
    const std::size_t room = value_room.value_or(std::string_view::npos);
    std::vector<kit::Line> lines{
        kit::Line({kit::Span{"Legacy token enrollment",
                             kit::Style{colors::kCyan, std::nullopt, fx::kBold}}}),
        kit::Line(
            {kit::Span{"Prefer `korvel runner add --project <PROJECT>` outside the TUI.", dim}}),
        kit::Line({kit::Span{"Paste a token here only for compatibility or revive flows.", dim}}),
        kit::Line(""),
        form_field("Token       ", token_, focused_ == AddRunnerField::kToken, room),
        form_field("Host label  ", host_label_, focused_ == AddRunnerField::kHostLabel, room),
        form_field("Working dir ", working_dir_, focused_ == AddRunnerField::kWorkingDir, room),
        kit::Line("")};
    const bool on_submit = focused_ == AddRunnerField::kSubmit;
    lines.push_back(
        kit::Line({kit::Span{"   ", {}},
                   kit::Span{submitting_ ? " Adding… " : " Submit ",
                             on_submit ? kit::Style{colors::kBlack, colors::kGreen, fx::kBold}
                                       : kit::Style{colors::kGreen, std::nullopt, fx::kBold}},
                   kit::Span{"   ", {}}, kit::Span{"Esc cancel", dim}}));
    // The two added lines count in boxed_size, so the box can grow for them. The error stays while
    // the user edits, until the next submission replaces or clears it.
    if (error_) {
      lines.emplace_back("");
      lines.push_back(kit::Line({kit::Span{*error_, kit::fg(colors::kRed)}}));
    }
    return lines;
  }

  // A focused text input sees the key first; only a key it declines can move the focus or close
  // the form. The result is true for Ctrl+C alone, which leaves the form itself open.
  bool handle_key(const kit::KeyEvent& key, OverlayCtx& ctx) override {
    if (TextInput* input = focused_input()) {
      if (!text_input_handle_key(*input, key)) return false;
    }
    const auto index = static_cast<int>(focused_);
    switch (key.code) {
      case kit::KeyCode::kEnter:
        if (focused_ == AddRunnerField::kSubmit) {
          submit(ctx);
        } else {
          // Cannot run past the last value, as kSubmit is handled above.
          focused_ = static_cast<AddRunnerField>(index + 1);
        }
        return false;
      case kit::KeyCode::kDown:
      case kit::KeyCode::kTab:
        focused_ = static_cast<AddRunnerField>((index + 1) % 4);
        return false;
      case kit::KeyCode::kUp:
      case kit::KeyCode::kBackTab:
        // Adding 3 is one step back without a negative operand: from kToken, (0 + 3) % 4 is 3,
        // kSubmit.
        focused_ = static_cast<AddRunnerField>((index + 3) % 4);
        return false;
      case kit::KeyCode::kEsc:
        // Only marks the form as finished; an enrollment already posted is not called back here.
        closed_ = true;
        return false;
      default:
        break;
    }
    const bool ctrl_c = key.code == kit::KeyCode::kChar && key.ch == U'c' &&
                        (key.modifiers & kit::mods::kControl) != 0;
    return ctrl_c;
  }

  void handle_paste(std::string_view text) override {
    if (TextInput* input = focused_input()) insert_str(*input, text);
  }
  // True whenever a text field has the focus, even if the input declined the key; false on the
  // Submit button.
  bool handle_text_key(const kit::KeyEvent& key) override {
    TextInput* input = focused_input();
    if (!input) return false;
    (void)text_input_handle_key(*input, key);
    return true;
  }

  bool is_finished() const override { return closed_; }
  bool keeps_lower_layers() const override { return true; }
  bool ends_with_enrollment() const override { return true; }

 private:
  // Null on the Submit button, which is how a paste there gets dropped.
  TextInput* focused_input() {
    switch (focused_) {
      case AddRunnerField::kToken:
        return &token_;
      case AddRunnerField::kHostLabel:
        return &host_label_;
      case AddRunnerField::kWorkingDir:
        return &working_dir_;
      case AddRunnerField::kSubmit:
        break;
    }
    return nullptr;
  }

  void submit(OverlayCtx& ctx) {
    // One enrollment per form: a second Enter while the first runs would
    // spend a second token or enroll the same one twice.
    if (submitting_) return;
    // The checks use trimmed copies, so a token of two spaces counts as empty while the field
    // keeps what was typed. They run in field order and show the first failure only; submitting_
    // then stays false, so the user can correct the field and try again.
    const std::string token(util::trim(token_.text));
    const std::string host(util::trim(host_label_.text));
    const std::string dir(util::trim(working_dir_.text));
    if (token.empty()) {
      error_ = "enrollment token is required";
    } else if (host.empty()) {
      error_ = "host label is required";
    } else if (dir.empty()) {
      error_ = "working_dir is required";
    } else {
      submitting_ = true;
      error_.reset();
      ctx.events.post(ev::SubmitAddRunner{token, host, dir});
    }
  }

  TextInput token_, host_label_, working_dir_;
  std::optional<std::string> error_;
  // Set by submit and not reset in this class: the form is done after one posted enrollment.
  bool submitting_ = false;
  bool closed_ = false;
  AddRunnerField focused_ = AddRunnerField::kToken;
};

}  // namespace

std::string mask_token(std::string_view token) {
  if (token.size() <= 4) return std::string(token.size(), '*');
  // Byte offsets of the characters, so no character is split.
  std::vector<std::size_t> chars;
  for (std::size_t pos = 0; pos < token.size();) {
    chars.push_back(pos);
    pos += std::max<std::size_t>(1, util::decode_utf8_at(token, pos).length);
  }
  // Below four characters the first two and the last two would overlap, and with two there is no
  // chars[2]. Two "€" are 6 bytes but 2 characters, so they show as six "*".
  if (chars.size() < 4) return std::string(token.size(), '*');
  // For "äöüßé" the offsets are 0, 2, 4, 6 and 8: the bytes before 4 are "äö", those from 6 on
  // "ßé".
  return std::string(token.substr(0, chars[2])) + "…" +
         std::string(token.substr(chars[chars.size() - 2]));
}

// Masking comes before cutting to `width`, so a secret's cursor has to be moved from the token
// into its mask first.
std::string form_field_value(const TextInput& input, bool focused, std::size_t width) {
  const std::string shown = input.secret ? mask_token(input.text) : input.text;
  if (!focused) return visible_tail(shown, width);
  return with_cursor_mark(
      shown, input.secret ? masked_cursor(input.text, input.cursor) : input.cursor, width);
}

std::filesystem::path add_runner_default_dir(const AppData& data,
                                             const std::filesystem::path& cache_dir) {
  // Never beside another runner's folder: that may lie in the runner's data
  // folder, which its removal deletes.
  auto taken = [&](const std::filesystem::path& p) {
    if (!data.config_draft) return false;
    for (const auto& r : data.config_draft->runner) {
      if (r.workspace.working_dir == p) return true;
    }
    return false;
  };
  // Looks at the configuration draft, not at the disk; without a draft the unnumbered name is
  // taken.
  std::filesystem::path dir = cache_dir / "runner-new";
  for (int n = 2; taken(dir); ++n) dir = cache_dir / ("runner-new-" + std::to_string(n));
  return dir;
}

std::unique_ptr<Overlay> make_add_runner_form(std::string host_name,
                                              std::filesystem::path working_dir) {
  return std::make_unique<AddRunnerOverlay>(std::move(host_name), std::move(working_dir));
}

}  // namespace korvel::tui
