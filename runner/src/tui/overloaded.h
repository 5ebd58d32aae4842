// The visitor of std::visit made of several lambdas, one per alternative.
#pragma once

namespace korvel::tui {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace korvel::tui
