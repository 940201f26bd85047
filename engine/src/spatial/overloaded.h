#pragma once

// A visitor made of lambdas, one per geometry kind, for std::visit.

namespace kest::spatial {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace kest::spatial
