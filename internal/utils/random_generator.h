// Random decimal digits for one-time codes, from the operating system's secure random source.
// Safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "internal/core/error.h"

namespace utils {

// `length` characters, each of "0123456789" chosen uniformly and independently. Fails only when
// the operating system cannot provide random bytes.
core::Result<std::string> RandomStringNumbers(size_t length);

}  // namespace utils
