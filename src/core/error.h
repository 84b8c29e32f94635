#pragma once
// Errors are values: every fallible operation returns Result<T> (or Status),
// carrying a human-readable Chinese message and, optionally, the error that
// caused it. Nothing throws across module boundaries.
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace mq {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}
  // `message` is the full text shown to people; by convention it already
  // contains the cause's text where the format had a %w.
  Error(std::string message, Error cause)
      : msg_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const { return msg_; }
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& root() const { return cause_ ? cause_->root() : *this; }

 private:
  std::string msg_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected(Error(std::move(message), std::move(cause)));
}

}  // namespace mq
