#include "internal/utils/random_generator.h"

#include <errno.h>
#include <sys/random.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace utils {
namespace {

// The kernel's generator is seeded from the machine's entropy at boot and reseeds itself; its
// outputs cannot be predicted from earlier ones, which a user-space PRNG seeded once could
// not promise after a fork or a leaked state.
core::Status fill(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = getrandom(out + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return core::Fail(std::string("getrandom: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(got);
  }
  return {};
}

}  // namespace

core::Result<std::string> RandomStringNumbers(size_t length) {
  std::string out;
  out.reserve(length);
  std::array<uint8_t, 64> buf{};
  while (out.size() < length) {
    if (auto st = fill(buf.data(), buf.size()); !st) return core::Fail(st.error());
    for (uint8_t b : buf) {
      // 250 is the largest multiple of 10 below 256: bytes above it would favour low digits.
      if (b >= 250) continue;
      out.push_back(static_cast<char>('0' + b % 10));
      if (out.size() == length) break;
    }
  }
  return out;
}

}  // namespace utils
