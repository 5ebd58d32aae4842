// A parsed TOML document, kept out of sight of toml++'s headers.
#pragma once

#include <memory>
#include <string_view>

#include "config/doc_value.h"
#include "util/result.h"

namespace korvel::config::detail {

class TomlDocument {
 public:
  // Syntax errors read "<description> at line L column C".
  static Result<TomlDocument> parse(std::string_view text);

  TomlDocument(TomlDocument&&) noexcept;
  TomlDocument& operator=(TomlDocument&&) noexcept;
  ~TomlDocument();

  // The root table; valid while the document lives.
  DocValue root() const;

 private:
  struct Impl;
  explicit TomlDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::config::detail
