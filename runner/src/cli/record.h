// Field lists of the parsed argument records. A record names its fields once
// with KORVEL_CLI_FIELDS; generic code (the canonical text form in
// record_text.h) walks them. A record that is the payload of a command also
// carries that command's name in `kCommand`.
#pragma once

#include <string_view>
#include <tuple>

#define KORVEL_CLI_FIELDS(...)                          \
  auto fields() const { return std::tie(__VA_ARGS__); } \
  static constexpr std::string_view kFieldNames = #__VA_ARGS__

namespace korvel::cli {

template <typename T>
concept CliRecord = requires(const T& t) {
  t.fields();
  T::kFieldNames;
};

template <typename T>
concept CommandRecord = CliRecord<T> && requires {
  T::kCommand;
};

}  // namespace korvel::cli
