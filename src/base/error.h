// Errors are values: a message plus the error that caused it, so that callers can add context
// ("failed to send request to api: <cause>") and still ask whether a given cause is in the chain.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::base {

// Identifies a kind of error, compared by address. Define one per sentinel the callers test for:
//   inline constexpr ErrorKind kCanceled{"canceled"};
struct ErrorKind {
  std::string_view name;
};

// Kinds shared across packages.
inline constexpr ErrorKind kCanceled{"canceled"};
inline constexpr ErrorKind kTimeout{"timeout"};
inline constexpr ErrorKind kNotFound{"not found"};

class Error {
 public:
  // An error with the given full message and no cause.
  explicit Error(std::string message, const ErrorKind* kind = nullptr)
      : message_(std::move(message)), kind_(kind) {}

  // An error whose full message is `message` (which normally already shows the cause's text, as
  // Go's "%w" does) and which keeps `cause` for inspection.
  Error(std::string message, Error cause, const ErrorKind* kind = nullptr)
      : message_(std::move(message)),
        kind_(kind),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The full text: this error's message, which includes its causes' texts.
  [[nodiscard]] const std::string& Message() const { return message_; }
  [[nodiscard]] const ErrorKind* Kind() const { return kind_; }
  // The wrapped cause, or nullptr.
  [[nodiscard]] const Error* Cause() const { return cause_.get(); }

  // The errors this one joins (see Join), or nullptr.
  [[nodiscard]] const std::vector<Error>* Joined() const { return joined_.get(); }

  // True when this error or any error in its cause chain is of `kind`; a joined error counts
  // when any error it joins does.
  [[nodiscard]] bool Is(const ErrorKind& kind) const;

  // The wait the answering peer asked for before the next attempt (an HTTP answer's
  // Retry-After), when this error or one in its cause chain carries one.
  [[nodiscard]] std::optional<std::chrono::seconds> RetryAfter() const;
  // This error, carrying the peer's requested wait.
  [[nodiscard]] Error WithRetryAfter(std::chrono::seconds wait) && {
    retry_after_ = wait;
    return std::move(*this);
  }

 private:
  friend Error Join(std::vector<Error> errors);

  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::optional<std::chrono::seconds> retry_after_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::vector<Error>> joined_;
};

// Several errors as one, in the order given: the message is their messages joined by ": ", and
// Is() finds a kind in any of them. Join of a single error is that error itself.
[[nodiscard]] Error Join(std::vector<Error> errors);

template <typename T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// A failed result, for `return Fail(...)` in functions returning Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Drops the value of a result, keeping its error (g++ 12's std::expected has no transform()).
template <typename T>
[[nodiscard]] Status ToStatus(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

// New error from a fmt format: Errorf("invalid rollbar token").
template <typename... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps `cause` as "<context>: <cause message>".
[[nodiscard]] Error Wrap(std::string_view context, Error cause);

// Wrap with a formatted context: Wrapf(err, "error while reading file {}", path) reads
// "error while reading file <path>: <cause message>". The cause is never an argument of its own.
template <typename... Args>
[[nodiscard]] Error Wrapf(Error cause, fmt::format_string<Args...> context, Args&&... args) {
  return Wrap(fmt::format(context, std::forward<Args>(args)...), std::move(cause));
}

// The text of an errno value as the rest of this system's messages write it: "no such file or
// directory" (lower case first letter).
[[nodiscard]] std::string ErrnoText(int err);
// An error for a failed system call, "<op>: <errno text>"; ENOENT gives an error of kind
// kNotFound.
[[nodiscard]] Error ErrnoError(std::string_view op, int err);
// The same on a path: "open /a/b: no such file or directory".
[[nodiscard]] Error PathError(std::string_view op, std::string_view path, int err);

// An error of a kind: Error(kCanceled) prints "canceled".
[[nodiscard]] inline Error KindError(const ErrorKind& kind) {
  return Error(std::string(kind.name), &kind);
}

}  // namespace tavik::base

template <>
struct fmt::formatter<tavik::base::Error> : fmt::formatter<std::string_view> {
  auto format(const tavik::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
