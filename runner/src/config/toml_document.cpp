#include "config/toml_document.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "config/toml_library.h"

namespace korvel::config::detail {
namespace {

// How many `quote` characters run from `i` on.
std::size_t quotes_at(std::string_view text, std::size_t i, char quote) {
  std::size_t n = 0;
  while (i + n < text.size() && text[i + n] == quote) ++n;
  return n;
}

// Where the text has a non-ASCII byte outside strings and comments, the one
// place a valid document never has one (bare keys, numbers, booleans and dates
// are ASCII). toml++ 3.3 does not survive every such byte: some right after a
// value reach a branch it marks unreachable, which is undefined behaviour. The
// text is refused here before it sees it, so this scan must end every string
// exactly where toml++ does: a string it thinks is still open would hide from
// the scan what the library reads as code.
std::optional<std::string> non_ascii_outside_strings(std::string_view text) {
  enum class In { kCode, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral };
  In in = In::kCode;
  std::size_t line = 1, column = 0;
  std::size_t i = 0;
  // Steps over `n` ASCII characters after the current one.
  auto skip = [&](std::size_t n) {
    i += n;
    column += n;
  };
  for (; i < text.size(); ++i) {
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
        if (byte == '"') in = quotes_at(text, i, '"') >= 3 ? In::kMultiBasic : In::kBasic;
        if (byte == '\'') in = quotes_at(text, i, '\'') >= 3 ? In::kMultiLiteral : In::kLiteral;
        // An opening delimiter is three quotes; a fourth is the text's first.
        if (in == In::kMultiBasic || in == In::kMultiLiteral) skip(2);
        break;
      case In::kComment:
        break;
      case In::kBasic:
        if (byte == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
          skip(1);  // the escaped character ends nothing
        } else if (byte == '"') {
          in = In::kCode;
        }
        break;
      case In::kMultiBasic:
      case In::kMultiLiteral: {
        const char quote = in == In::kMultiBasic ? '"' : '\'';
        if (in == In::kMultiBasic && byte == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
          skip(1);
          break;
        }
        if (byte != static_cast<unsigned char>(quote)) break;
        // Three quotes close the string, and up to two more just before them
        // belong to it (TOML 1.0: `"""a"""""` holds `a""`): the closing
        // delimiter is the last three of a run of at most five. One or two
        // quotes are the string's own.
        const std::size_t run = quotes_at(text, i, quote);
        if (run < 3) {
          skip(run - 1);
          break;
        }
        skip(std::min<std::size_t>(run, 5) - 1);
        in = In::kCode;
        break;
      }
      case In::kLiteral:
        if (byte == '\'') in = In::kCode;
        break;
    }
  }
  return std::nullopt;
}

// Windows PowerShell 5.1 and Notepad's "UTF-8 with BOM" start a file with a
// byte-order mark; it is no part of the document.
std::string_view without_byte_order_mark(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  return text;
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
  text = without_byte_order_mark(text);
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
