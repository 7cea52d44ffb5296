#include "internal/core/owner.h"

#include <cstdio>
#include <cstdlib>

#include "internal/core/threads.h"

namespace core {

void OwnerCheckFailed(const char* cond, const char* file, int line) {
  std::fprintf(stderr, "owner check failed: %s at %s:%d on thread %s\n", cond, file, line,
               Threads::CurrentName().c_str());
  std::abort();
}

}  // namespace core
