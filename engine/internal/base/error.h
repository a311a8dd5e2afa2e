// Error values and Result<T>: how every operation below main reports failure.
//
// An Error is either empty (no error) or carries a one-line message, an
// optional wrapped cause, an optional system error code and an optional kind
// (a sentinel such as "context canceled" that callers test with Is()).
// Wrapping composes messages as "outer: inner" and keeps the inner error
// inspectable, so callers can ask "is this a missing file?" anywhere in the
// chain.
//
// Errors are immutable and cheap to copy (one shared pointer); they are safe
// to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace trawld::base {

// ErrorKind identifies a sentinel error by address. Define kinds as
// namespace-scope `inline const ErrorKind` objects; compare with Error::Is.
struct ErrorKind {
  const char* text;  // the sentinel's message
};

class [[nodiscard]] Error {
 public:
  // The empty error: no failure.
  Error() = default;

  // A new error with the given message.
  static Error New(std::string message);
  // The sentinel error of `kind`, whose message is kind.text.
  static Error Of(const ErrorKind& kind);
  // An error carrying a system error code (errno on Linux, a Win32 code on
  // Windows). The message is kept as given.
  static Error System(std::string message, int code);
  // "context: cause" with `cause` kept as the wrapped error. Wrapping an
  // empty cause yields New(context).
  static Error Wrap(std::string_view context, const Error& cause);
  // An error with its own message that wraps `cause` without repeating its
  // text (Go's %w placed somewhere other than the end). Rarely needed.
  static Error WithCause(std::string message, const Error& cause);

  bool ok() const { return state_ == nullptr; }
  explicit operator bool() const { return state_ != nullptr; }

  // The whole message ("" for the empty error).
  const std::string& message() const;
  // The wrapped cause, or the empty error.
  Error cause() const;
  // The system error code of this error or, failing that, the first one
  // found along the cause chain; 0 when there is none.
  int code() const;
  // Whether this error or any error in its cause chain is of `kind`.
  bool Is(const ErrorKind& kind) const;
  // Whether this error or any error in its cause chain carries `code`.
  bool HasCode(int code) const;

 private:
  struct State {
    std::string message;
    int code = 0;
    const ErrorKind* kind = nullptr;
    std::shared_ptr<const State> cause;
  };
  explicit Error(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  std::shared_ptr<const State> state_;
};

// Result<T>: a value or an Error, in the shape of std::expected (which the
// toolchains we must support do not all provide).
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : v_(value) {}  // NOLINT(google-explicit-constructor)
  Result(T&& value) : v_(std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::move(error)) {}  // NOLINT
  template <typename U,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, T> &&
                                        !std::is_same_v<std::decay_t<U>, Error>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; the empty error when a value is held.
  Error error() const { return has_value() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace trawld::base

#define TRAWLD_CONCAT_INNER_(a, b) a##b
#define TRAWLD_CONCAT_(a, b) TRAWLD_CONCAT_INNER_(a, b)

// RETURN_IF_ERROR(expr): evaluates an expression yielding an Error and
// returns it from the enclosing function when it is not empty.
#define RETURN_IF_ERROR(expr)                         \
  do {                                                \
    ::trawld::base::Error trawld_err_ = (expr);       \
    if (!trawld_err_.ok()) return trawld_err_;        \
  } while (0)

// ASSIGN_OR_RETURN(lhs, expr): evaluates an expression yielding a Result,
// returns its error when it holds one, and otherwise moves its value into
// `lhs` (which may be a declaration such as `auto x`).
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL_(TRAWLD_CONCAT_(trawld_res_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                           \
  if (!tmp.has_value()) return tmp.error();    \
  lhs = std::move(tmp).value()
