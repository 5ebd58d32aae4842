// Errors as values: a top message plus the chain of causes underneath it.
//
// The chain is kept outermost first: chain()[0] is the most recently attached
// context (what the user sees after "Error: "), the rest are its causes in
// order. `{}` formats the top message only, `{:#}` the whole chain joined by ": ".
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Wraps this error under a new top message; the old top becomes the first cause.
  // Out of line: where g++ 12 inlines the vector insert next to a string
  // literal it reports a false -Warray-bounds.
  Error context(std::string message) &&;
  Error context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
  }

  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // Causes below the top message, outermost first.
  std::vector<std::string> causes() const {
    if (chain_.size() <= 1) return {};
    return {chain_.begin() + 1, chain_.end()};
  }
  const std::vector<std::string>& chain() const { return chain_; }

  // "{:#}": every message of the chain joined by ": ".
  std::string full() const;

  // The report a failed command prints on standard error ("Error: …", then
  // "Caused by:" with single or numbered causes), ending with a newline.
  std::string report() const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
};

// `std::move(cause).context(what)`.
Error with_context(Error cause, std::string_view what);

}  // namespace korvel

template <>
struct fmt::formatter<korvel::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <typename Ctx>
  auto format(const korvel::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.full() : e.message());
  }
};
