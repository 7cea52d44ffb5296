#include "internal/core/error.h"

namespace core {

Error::Error(std::string text)
    : impl(std::make_shared<const Impl>(Impl{std::move(text), nullptr})) {}

Error::Error(std::string text, const Error& cause)
    : impl(std::make_shared<const Impl>(Impl{std::move(text), std::make_unique<Error>(cause)})) {}

// Wrapping ErrCanceled with "load" gives "load: context canceled"; the stored cause is a copy
// sharing its Impl, which Is() matches.
Error Error::Wrap(const Error& cause, std::string_view context) {
  std::string text;
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return Error(std::move(text), cause);
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->impl == target.impl) return true;
  }
  return false;
}

}  // namespace core
