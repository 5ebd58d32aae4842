/*
 * Renders an error's chain of messages as one line or as a multi-line report, and grows the chain
 * by putting new context at its front.
 */
#include "util/error.h"

#include <string_view>

namespace korvel {

std::string Error::full() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

namespace {

// Appends `text`, putting `indent` before every line after the first.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t nl = text.find('\n', start);
    if (!first) out += indent;
    out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
    first = false;
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = "Error: ";
  out += message();
  out += '\n';
  if (chain_.size() > 1) {
    out += "\nCaused by:\n";
    if (chain_.size() == 2) {
      out += "    ";
      append_indented(out, chain_[1], "    ");
      out += '\n';
    } else {
      // Causes start at chain_[1] but are numbered from 0. The number takes 5 columns and ": " two
      // more, hence the 7 spaces that align a cause's further lines.
      for (size_t i = 1; i < chain_.size(); ++i) {
        out += fmt::format("{:>5}: ", i - 1);
        append_indented(out, chain_[i], "       ");
        out += '\n';
      }
    }
  }
  return out;
}

Error Error::context(std::string message) && {
  // Inserting at the front keeps message() on the newest context. The return moves the chain out,
  // so callers must go on with the result.
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

Error with_context(Error cause, std::string_view what) {
  return std::move(cause).context(std::string(what));
}

}  // namespace korvel
