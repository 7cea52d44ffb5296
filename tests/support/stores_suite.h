// A test suite with real stores of its own, started once for the suite and gone with it.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/stores.h"

namespace testsupport {

class StoresSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redisServer = new RedisServer();
    pg = new PostgresServer();
  }
  static void TearDownTestSuite() {
    delete pg;
    delete redisServer;
    pg = nullptr;
    redisServer = nullptr;
  }
  static inline RedisServer* redisServer = nullptr;
  static inline PostgresServer* pg = nullptr;
};

}  // namespace testsupport
