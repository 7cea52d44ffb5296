#include "internal/redis/slot.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RedisSlot, Crc16IsXmodem) {
  // The check value of the XMODEM parameters.
  EXPECT_EQ(redis::Crc16("123456789"), 0x31C3);
  EXPECT_EQ(redis::Crc16(""), 0);
}

// Keys that must share a slot with another spelling, or must not be cut to a tag. The slots
// themselves are checked against a real cluster in cluster_test.cpp.
TEST(RedisSlot, HashTagsPickTheBytesThatCount) {
  struct Case {
    std::string key, same;
  };
  const Case cases[] = {
      {"{user1000}.following", "user1000"},
      {"a{user1000}b{other}", "user1000"},
      {"foo{{bar}}zap", "{bar"},     // the first '{' opens, the first '}' after it closes
      {"foo{bar}{zap}", "bar"},      // only the first tag counts
      {"{}{bar}", "{}{bar}"},        // an empty first tag: the whole key
      {"foo{", "foo{"},              // unclosed
      {"foo}bar{", "foo}bar{"},      // closed before it opens
      {"pusher:ch:{x}:conns", "x"},  // a channel name with a tag in it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redis::KeySlot(c.key), redis::Crc16(c.same) % redis::slotCount) << c.key;
  }
  EXPECT_NE(redis::KeySlot("{}{bar}"), redis::KeySlot("bar"));
}

}  // namespace
