// Counts calls of the global operator new, for benchmarks that report allocations per message.
// The benchmarks that use it run on one thread.
#pragma once

#include <cstddef>

size_t AllocationCount();
