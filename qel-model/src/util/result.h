// Result<T, E>: an operation's value or its error, never both. Errors travel
// as values; nothing in the model layer throws across an API boundary.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qel {

// Marks a value as an error, so that returning it cannot be mistaken for returning a success
// value, even when T and E are the same type.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

// The state is told by the variant's index, not by type, so T and E may coincide. Check ok()
// first: value() on an error, or error() on a success, throws std::bad_variant_access.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  // Accepts an Err of any type E can be built from, so an Err<const char*> converts to a Result
  // whose error is std::string.
  template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2>>>
  Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // Moves the value out but leaves the index alone: ok() stays true afterwards, over a moved-from
  // value.
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  // Calls f only on an error; a success value is moved across unchanged. The Result is consumed,
  // so call it on a temporary or through std::move.
  template <class F>
  auto map_error(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
    if (ok()) return std::move(*this).value();
    return Err{f(std::move(*this).error())};
  }

 private:
  std::variant<T, E> v_;
};

// Success is the empty optional, which makes a default-constructed Result a success. Here error()
// dereferences without a check, so calling it on a success is undefined behaviour.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2>>>
  Result(Err<E2> e) : e_(E(std::move(e.error))) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

  template <class F>
  auto map_error(F&& f) && -> Result<void, std::invoke_result_t<F, E&&>> {
    if (ok()) return {};
    return Err{f(std::move(*e_))};
  }

 private:
  std::optional<E> e_;
};

}  // namespace qel

// The second level lets __LINE__ expand to its number before ## pastes it.
#define QEL_CONCAT_INNER(a, b) a##b
#define QEL_CONCAT(a, b) QEL_CONCAT_INNER(a, b)

// Returns the error of `expr` from the enclosing function.
#define QEL_TRY(expr)                                             \
  do {                                                            \
    auto&& qel_try_result_ = (expr);                              \
    if (!qel_try_result_) return ::qel::Err{std::move(qel_try_result_).error()}; \
  } while (0)

// Declares `lhs` from the value of `expr`, or returns its error.
#define QEL_TRY_ASSIGN(lhs, expr) QEL_TRY_ASSIGN_IMPL(QEL_CONCAT(qel_try_, __LINE__), lhs, expr)
// Left without a do/while block so that a variable declared in lhs outlives the macro. It is
// therefore several statements, and cannot be the body of an if without braces.
#define QEL_TRY_ASSIGN_IMPL(tmp, lhs, expr)                      \
  auto tmp = (expr);                                             \
  if (!tmp) return ::qel::Err{std::move(tmp).error()};           \
  lhs = std::move(tmp).value()
