#pragma once

// One callable from several lambdas, for std::visit over the tree's unions.

namespace kest::query::detail {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Clang before 17 does not deduce aggregate template arguments by itself.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace kest::query::detail
