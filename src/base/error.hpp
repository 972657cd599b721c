#pragma once
// The one error type of the program: a chain of messages, outermost first, and the errno where
// the innermost cause came from the operating system. Fallible functions return Result<T>; each
// layer adds a short context phrase where it makes the call, and only the entry prints the chain.
#include <cerrno>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace kestrune {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // The operating system's description of `err` ("No such file or directory (os error 2)").
  static Error os(int err);
  // The same for the current errno.
  static Error last_os() { return os(errno); }
  // `context` over the operating system's description of `err`.
  static Error os(std::string context, int err) { return os(err).context(std::move(context)); }

  // Adds an outer context phrase; returns *this so that it chains.
  Error& context(std::string phrase) & {
    chain_.insert(chain_.begin(), std::move(phrase));
    return *this;
  }
  Error&& context(std::string phrase) && {
    chain_.insert(chain_.begin(), std::move(phrase));
    return std::move(*this);
  }

  // All messages joined by ": ", outermost first.
  std::string render() const;
  // The innermost message (the cause) and the outermost one.
  const std::string& innermost() const { return chain_.back(); }
  const std::string& outermost() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }

  // The errno of the operating-system cause, 0 when the cause was not the operating system.
  int os_error() const { return errno_; }

  // An optional tag for errors the caller must tell apart (for example a cancelled playback).
  const std::string& kind() const { return kind_; }
  Error& with_kind(std::string kind) & {
    kind_ = std::move(kind);
    return *this;
  }
  Error&& with_kind(std::string kind) && {
    kind_ = std::move(kind);
    return std::move(*this);
  }

 private:
  std::vector<std::string> chain_;
  int errno_ = 0;
  std::string kind_;
};

// A value or the error that kept it from being made. Ignoring one is always a mistake: an error
// would vanish without a word, so the compiler refuses to let a call's Result go unused.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// An error value ready to return from a function returning Result<T>.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail_os(std::string context, int err = errno) {
  return std::unexpected(Error::os(std::move(context), err));
}

namespace detail {
inline Error&& add_context(Error&& e) { return std::move(e); }
inline Error&& add_context(Error&& e, std::string phrase) {
  return std::move(e).context(std::move(phrase));
}
template <typename T>
decltype(auto) take_value(std::expected<T, Error>&& r) {
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return std::move(*r);
  }
}
}  // namespace detail

}  // namespace kestrune

#define KESTRUNE_CONCAT_INNER(a, b) a##b
#define KESTRUNE_CONCAT(a, b) KESTRUNE_CONCAT_INNER(a, b)

// TRY(expr) / TRY(expr, "context"): evaluates a Result; on error returns it from the enclosing
// function (with the context phrase added), otherwise yields the value (GNU statement expression).
#define TRY(expr, ...)                                                                       \
  ({                                                                                         \
    auto&& KESTRUNE_CONCAT(_try_r, __LINE__) = (expr);                                       \
    if (!KESTRUNE_CONCAT(_try_r, __LINE__))                                                  \
      return ::std::unexpected(::kestrune::detail::add_context(                              \
          std::move(KESTRUNE_CONCAT(_try_r, __LINE__)).error() __VA_OPT__(, ) __VA_ARGS__)); \
    ::kestrune::detail::take_value(std::move(KESTRUNE_CONCAT(_try_r, __LINE__)));            \
  })
