// Error values shared by every module: a full text plus an optional kind.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace fm {

// Conflict: the change collides with stored state (409); its message is the
// whole text shown to the user, never wrapped.
enum class ErrorKind { None, Unauthorized, NotFound, BadRequest, Forbidden, Conflict };

// The text a bare kind reads as ("unauthorized", "not found", "bad request",
// "forbidden", "conflict").
std::string_view KindText(ErrorKind kind);

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::None)
      : message_(std::move(message)), kind_(kind) {}

  // A bare kind error: its text is the kind's text.
  static Error Of(ErrorKind kind) { return Error(std::string(KindText(kind)), kind); }
  // Wraps a kind with a detail: "kind text: detail"; the kind is kept.
  static Error Wrap(ErrorKind kind, std::string_view detail) {
    return Error(std::string(KindText(kind)) + ": " + std::string(detail), kind);
  }
  // Adds context in front of an existing error, keeping its kind: "context: text".
  Error Context(std::string_view context) const {
    return Error(std::string(context) + ": " + message_, kind_);
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind k) const { return kind_ == k; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::None;
};

template <class T>
using Result = std::expected<T, Error>;

// An operation with no value: an empty optional-like status.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::None) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace fm
