#pragma once

// One callable from several lambdas, for std::visit over the tree's unions.

namespace kest::query::detail {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace kest::query::detail
