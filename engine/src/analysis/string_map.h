/*
 * Lets string-keyed Boost flat sets and maps be searched with a string_view without building a
 * std::string. is_transparent and std::equal_to<> enable the mixed-type lookup, and hashing always
 * goes through std::string_view, so a key and its view hash alike.
 */
#pragma once

// Hash containers keyed by owned strings and searched by string_view.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

namespace kest::analysis {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using StringSet = boost::unordered_flat_set<std::string, StringHash, std::equal_to<>>;
template <typename V>
using StringMap = boost::unordered_flat_map<std::string, V, StringHash, std::equal_to<>>;

}  // namespace kest::analysis
