// Where a key lives in a Redis Cluster: its hash slot, from CRC16 (XMODEM) of the key, or of
// its hash tag when it has one. Pure functions, from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace redis {

inline constexpr uint16_t slotCount = 16384;

// CRC16 with the XMODEM parameters (polynomial 0x1021, initial value 0, no reflection).
uint16_t Crc16(std::string_view bytes);

// The slot of `key`: when the key holds a '{' with a '}' somewhere after it and at least one
// byte between them, only the bytes between the first '{' and the first '}' after it count.
uint16_t KeySlot(std::string_view key);

}  // namespace redis
