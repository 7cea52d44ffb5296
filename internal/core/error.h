// Errors as values: a text, an optional cause, and an identity.
// Shared errors that callers recognise are single named values compared with Is();
// copies of an Error share its identity. Immutable, so safe to pass between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace core {

class Error {
 public:
  explicit Error(std::string text);

  // "context: <cause text>", keeping the cause for Is().
  static Error Wrap(const Error& cause, std::string_view context);

  const std::string& Text() const { return impl->text; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return impl->cause.get(); }

  // True when this error or any error in its cause chain is `target` itself.
  bool Is(const Error& target) const;

  bool operator==(const Error& other) const { return impl == other.impl; }

 private:
  struct Impl {
    std::string text;
    std::unique_ptr<Error> cause;
  };
  Error(std::string text, const Error& cause);
  std::shared_ptr<const Impl> impl;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }
inline Error Wrap(const Error& cause, std::string_view context) {
  return Error::Wrap(cause, context);
}

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }
inline tl::unexpected<Error> Fail(std::string text) {
  return tl::unexpected<Error>(Error(std::move(text)));
}
inline tl::unexpected<Error> Fail(const Error& cause, std::string_view context) {
  return tl::unexpected<Error>(Error::Wrap(cause, context));
}

}  // namespace core
