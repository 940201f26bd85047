#pragma once

// Analysis settings report failures as plain message texts: the same broken
// definition is a malformed request at index creation but damaged data when
// the stored settings are read back, so the caller (the index facade) chooses
// the error kind.

#include <string>
#include <utility>
#include <variant>

#include "core/check.h"

namespace kest::analysis {

struct SettingsError {
  std::string message;
};

// A value or a SettingsError; works with KEST_TRY and KEST_ASSIGN_OR_RETURN
// inside functions that return a SettingsResult.
template <typename T>
class [[nodiscard]] SettingsResult {
 public:
  SettingsResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  SettingsResult(SettingsError error)  // NOLINT: implicit by design
      : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & {
    KEST_CHECK_MSG(has_value(), std::get<1>(v_).message);
    return std::get<0>(v_);
  }
  const T& value() const& {
    KEST_CHECK_MSG(has_value(), std::get<1>(v_).message);
    return std::get<0>(v_);
  }
  T&& value() && {
    KEST_CHECK_MSG(has_value(), std::get<1>(v_).message);
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const SettingsError& error() const& {
    KEST_CHECK(!has_value());
    return std::get<1>(v_);
  }
  SettingsError&& error() && {
    KEST_CHECK(!has_value());
    return std::get<1>(std::move(v_));
  }
  // The failure's message text.
  const std::string& message() const { return error().message; }

 private:
  std::variant<T, SettingsError> v_;
};

}  // namespace kest::analysis
