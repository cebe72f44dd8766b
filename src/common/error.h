#pragma once
// Errors as values: an `Error` carries a chain of context messages, outermost
// first, and optionally the operating-system error number at its root.
//
//   Result<Config> load() {
//     auto text = read_file(path);
//     if (!text) return std::unexpected(std::move(text.error()).context("failed to read config"));
//     ...
//   }

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palix {

/// "{strerror} (os error {errno})", the text of an operating-system error.
std::string os_error_text(int err);

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { messages_.push_back(std::move(message)); }

  /// An operating-system error: its text is `os_error_text(err)`.
  static Error os(int err);

  /// Adds an outer context message; the previous outermost message becomes a cause.
  Error& context(std::string outer) & {
    messages_.insert(messages_.begin(), std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && {
    messages_.insert(messages_.begin(), std::move(outer));
    return std::move(*this);
  }

  /// The outermost message (the context added last).
  const std::string& message() const;
  /// The causes below the outermost message, outermost first.
  std::span<const std::string> causes() const;
  /// Every message of the chain joined by `separator`, outermost first.
  std::string chain(std::string_view separator = ": ") const;
  /// The errno at the root of the chain, when the root is an operating-system error.
  std::optional<int> os_error() const { return os_errno_; }

  /// The report both programs print on a fatal error: "Error: " and the message,
  /// then, with causes, an empty line, "Caused by:" and the causes, indented by
  /// four spaces, numbered when there are two or more. Ends with a line feed.
  std::string report() const;

 private:
  std::vector<std::string> messages_;
  std::optional<int> os_errno_;
};

/// A value or the error that kept it from being made: `std::expected` that
/// must not be dropped unlooked-at ([[nodiscard]] on the type, so every
/// function returning one is covered).
template <class T, class E>
class [[nodiscard]] Checked : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  Checked(const std::expected<T, E>& other) : std::expected<T, E>(other) {}
  Checked(std::expected<T, E>&& other) : std::expected<T, E>(std::move(other)) {}
};

template <class T = void>
using Result = Checked<T, Error>;

/// Shorthand for returning a failure: `return fail("message");`.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
/// A failure carrying the current `errno` (or the one given).
std::unexpected<Error> fail_os(int err);

}  // namespace palix
