// The ways the process ends when it cannot or need not go on: the one place that ends it.
// Safe from any thread.
#pragma once

#include <initializer_list>
#include <string_view>

#include "internal/core/log.h"

namespace core {

// Ends the process at once with `status`, standard output flushed. No destructor runs: other
// threads may still be using what they would destroy.
[[noreturn]] void Exit(int status);

// A fatal error: runs what OnFatal set, writes `text` and a newline to standard error in one
// write, and ends the process with status 2.
[[noreturn]] void Fatal(std::string_view text);

// An orderly refusal: one ERROR line by the default logger, then status 1 at once, with nothing
// closed.
[[noreturn]] void Refuse(std::string_view msg, std::initializer_list<log::Attr> attrs = {});

// What a fatal error closes before the process ends (nullptr: nothing). The entry sets it while
// start-up holds a store that is to be closed on the way out.
void OnFatal(void (*cleanup)());

}  // namespace core
