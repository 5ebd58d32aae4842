// A modal layer on the App's overlay stack (the help box, the confirmations,
// the add-runner form). The top layer gets keys first (keys.h says how).
#pragma once

#include <optional>
#include <string_view>

#include "config/paths.h"
#include "tui/app_event.h"
#include "tui/frame.h"
#include "tui/key_bindings.h"
#include "tui/kit/key.h"

namespace korvel::tui {

struct OverlayCtx {
  const AppEventSender& events;
  const KeyBindings& key_bindings;
  config::Paths paths;
};

class Overlay {
 public:
  virtual ~Overlay() = default;
  // Receives the whole frame area and places itself.
  virtual void render(const kit::Rect& area, kit::Buffer& buf) = 0;
  virtual std::optional<CellPos> cursor_position() const { return std::nullopt; }
  // Returns pass_on: false when the layer consumed the key.
  virtual bool handle_key(const kit::KeyEvent& key, OverlayCtx& ctx) = 0;
  // The layer asks something (a confirmation, a form to submit): only a key
  // that arrived alone (KeyEvent::alone) reaches handle_key; one that came
  // with others goes to handle_text_key instead.
  virtual bool decides() const { return true; }
  // A key that came with others: it may edit the text of the layer's
  // focused field, and does nothing else; false when it did nothing.
  virtual bool handle_text_key(const kit::KeyEvent& /*key*/) { return false; }
  virtual void handle_paste(std::string_view /*text*/) {}
  virtual bool is_finished() const = 0;
  // Read when the layer finishes: false lets the layers below that answer
  // closes_with_upper go with it.
  virtual bool keeps_lower_layers() const = 0;
  virtual bool closes_with_upper() const { return false; }
  virtual bool captures_input() const { return true; }
  virtual void after_render(Frame& /*frame*/) {}
  // True for the add-runner form, which the end of its enrollment closes.
  virtual bool ends_with_enrollment() const { return false; }
};

}  // namespace korvel::tui
