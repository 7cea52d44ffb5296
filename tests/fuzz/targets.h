// The fuzz targets' entry points. Each fuzz_*.cpp defines one and, unless built for the
// regression test (PUSHER_FUZZ_NO_MAIN), the libFuzzer entry that calls it.
#pragma once

#include <string_view>

namespace fuzz {

// Each takes one input and checks its properties; a broken one ends in fuzz::fail.
void ClientMessage(std::string_view data);
void RedisEvent(std::string_view data);
void TypeID(std::string_view data);
void Email(std::string_view data);
void HttpRequest(std::string_view data);

}  // namespace fuzz

#ifndef PUSHER_FUZZ_NO_MAIN
#include <cstddef>
#include <cstdint>
#define PUSHER_FUZZ_ENTRY(fn)                                               \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    fn(std::string_view(reinterpret_cast<const char*>(data), size));        \
    return 0;                                                               \
  }
#else
#define PUSHER_FUZZ_ENTRY(fn)
#endif
