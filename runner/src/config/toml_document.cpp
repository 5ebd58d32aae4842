#include "config/toml_document.h"

#include <fmt/format.h>

#include <optional>
#include <string>
// toml++ checks its own parser state with assert(); a damaged document can trip
// one, which the release build (NDEBUG) never sees. Keep every build alike: the
// parser reports the document as invalid instead.
#ifndef TOML_ASSERT
#define TOML_ASSERT(expr) static_cast<void>(0)
#endif
#include <toml++/toml.h>

namespace korvel::config::detail {
namespace {

// Where the text has a non-ASCII byte outside strings and comments, the one
// place a valid document never has one (bare keys, numbers, booleans and dates
// are ASCII). toml++ 3.3 does not survive every such byte: some right after a
// value reach a branch it marks unreachable, which is undefined behaviour. The
// text is refused here before it sees it.
std::optional<std::string> non_ascii_outside_strings(std::string_view text) {
  enum class In { kCode, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral };
  In in = In::kCode;
  std::size_t line = 1, column = 0;
  auto at = [&text](std::size_t i, std::string_view s) { return text.substr(i, s.size()) == s; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++line;
      column = 0;
      if (in == In::kComment || in == In::kBasic || in == In::kLiteral) in = In::kCode;
      continue;
    }
    if ((byte & 0xC0) != 0x80) ++column;  // columns count characters, not bytes
    if (byte >= 0x80 && in == In::kCode) {
      return fmt::format(
          "unexpected non-ASCII character outside a string or comment at line {} column {}", line,
          column);
    }
    switch (in) {
      case In::kCode:
        if (byte == '#') in = In::kComment;
        if (byte == '"') in = at(i, "\"\"\"") ? In::kMultiBasic : In::kBasic;
        if (byte == '\'') in = at(i, "'''") ? In::kMultiLiteral : In::kLiteral;
        if (in == In::kMultiBasic || in == In::kMultiLiteral) {
          i += 2;
          column += 2;
        }
        break;
      case In::kComment:
        break;
      case In::kBasic:
      case In::kMultiBasic:
        if (byte == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
          ++i;  // the escaped character ends nothing
          ++column;
        } else if (byte == '"' && in == In::kBasic) {
          in = In::kCode;
        } else if (byte == '"' && at(i, "\"\"\"")) {
          in = In::kCode;
          i += 2;
          column += 2;
        }
        break;
      case In::kLiteral:
        if (byte == '\'') in = In::kCode;
        break;
      case In::kMultiLiteral:
        if (at(i, "'''")) {
          in = In::kCode;
          i += 2;
          column += 2;
        }
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

struct TomlDocument::Impl {
  toml::table root;
};

TomlDocument::TomlDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TomlDocument::TomlDocument(TomlDocument&&) noexcept = default;
TomlDocument& TomlDocument::operator=(TomlDocument&&) noexcept = default;
TomlDocument::~TomlDocument() = default;

Result<TomlDocument> TomlDocument::parse(std::string_view text) {
  if (auto refused = non_ascii_outside_strings(text)) return Err(Error(std::move(*refused)));
  auto impl = std::make_unique<Impl>();
  try {
    impl->root = toml::parse(text);
  } catch (const toml::parse_error& err) {
    const toml::source_position pos = err.source().begin;
    return Err(
        Error(fmt::format("{} at line {} column {}", err.description(), pos.line, pos.column)));
  }
  return TomlDocument(std::move(impl));
}

DocValue TomlDocument::root() const {
  return DocValue::from_toml(static_cast<const toml::node*>(&impl_->root)).without_position();
}

}  // namespace korvel::config::detail
