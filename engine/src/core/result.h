#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/check.h"
#include "core/error.h"

namespace kest {

// A value or a KestError. Member names follow std::expected so this can
// become an alias of it once the toolchain offers it.
template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& value) : v_(std::in_place_index<0>, value) {}  // NOLINT: implicit by design
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(KestError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, KestError> &&
             !std::is_same_v<std::decay_t<U>, Result<T>>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & {
    KEST_CHECK_MSG(has_value(), std::get<1>(v_).debug());
    return std::get<0>(v_);
  }
  const T& value() const& {
    KEST_CHECK_MSG(has_value(), std::get<1>(v_).debug());
    return std::get<0>(v_);
  }
  T&& value() && {
    KEST_CHECK_MSG(has_value(), std::get<1>(v_).debug());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const KestError& error() const& {
    KEST_CHECK(!has_value());
    return std::get<1>(v_);
  }
  KestError&& error() && {
    KEST_CHECK(!has_value());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, KestError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  // User-provided on purpose: with `= default`, `return {}` value-initializes
  // and zeroes the whole error storage first, which per-element loops felt.
  Result() noexcept {}
  Result(KestError error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { KEST_CHECK_MSG(has_value(), error_->debug()); }

  const KestError& error() const& {
    KEST_CHECK(!has_value());
    return *error_;
  }
  KestError&& error() && {
    KEST_CHECK(!has_value());
    return std::move(*error_);
  }

 private:
  std::optional<KestError> error_;
};

inline Result<void> ok() { return {}; }

}  // namespace kest

#define KEST_CONCAT_INNER(a, b) a##b
#define KEST_CONCAT(a, b) KEST_CONCAT_INNER(a, b)

// Returns the error of a failed Result<...> expression from the enclosing
// function (whose return type must be a Result).
#define KEST_TRY(expr)                                            \
  do {                                                            \
    auto&& kest_try_result_ = (expr);                             \
    if (!kest_try_result_.has_value()) [[unlikely]]               \
      return std::move(kest_try_result_).error();                 \
  } while (false)

// KEST_ASSIGN_OR_RETURN(uint32_t magic, in.u32_le());
#define KEST_ASSIGN_OR_RETURN(decl, expr) \
  KEST_ASSIGN_OR_RETURN_IMPL(KEST_CONCAT(kest_result_, __LINE__), decl, expr)
#define KEST_ASSIGN_OR_RETURN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                                \
  if (!tmp.has_value()) [[unlikely]]                \
    return std::move(tmp).error();                  \
  decl = std::move(tmp).value()
