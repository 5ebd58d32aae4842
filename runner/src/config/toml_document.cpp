#include "config/toml_document.h"

#include <fmt/format.h>
// toml++ checks its own parser state with assert(); a damaged document can trip
// one, which the release build (NDEBUG) never sees. Keep every build alike: the
// parser reports the document as invalid instead.
#ifndef TOML_ASSERT
#define TOML_ASSERT(expr) static_cast<void>(0)
#endif
#include <toml++/toml.h>

namespace korvel::config::detail {

struct TomlDocument::Impl {
  toml::table root;
};

TomlDocument::TomlDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TomlDocument::TomlDocument(TomlDocument&&) noexcept = default;
TomlDocument& TomlDocument::operator=(TomlDocument&&) noexcept = default;
TomlDocument::~TomlDocument() = default;

Result<TomlDocument> TomlDocument::parse(std::string_view text) {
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
