/*
 * Maps a key to its cluster slot by a table-driven CRC16 of the key or its hash tag.
 */
#include "internal/redis/slot.h"

#include <array>

namespace redis {
namespace {

// Entry i is the CRC of the single byte i: for 1, 0x0100 shifts up to 0x8000, then yields 0x1021.
constexpr std::array<uint16_t, 256> crcTable = [] {
  std::array<uint16_t, 256> t{};
  for (uint16_t i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    t[i] = crc;
  }
  return t;
}();

}  // namespace

uint16_t Crc16(std::string_view bytes) {
  uint16_t crc = 0;
  for (unsigned char c : bytes) {
    crc = static_cast<uint16_t>((crc << 8) ^ crcTable[((crc >> 8) ^ c) & 0xff]);
  }
  return crc;
}

uint16_t KeySlot(std::string_view key) {
  if (auto open = key.find('{'); open != std::string_view::npos) {
    // "{user1}.a" hashes only "user1", so keys sharing a tag share a slot.
    auto close = key.find('}', open + 1);
    // "{}" and an unclosed '{' hash the whole key.
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  // The mask equals a modulo because slotCount is a power of two.
  return Crc16(key) & (slotCount - 1);
}

}  // namespace redis
