/*
 * Checks that the true and false applets exit with statuses 0 and 1.
 */
#include <gtest/gtest.h>

#include "tests/harness/harness.h"

TEST(Dispatch, TrueAndFalse) {
  EXPECT_EQ(harness::run({"true"}).status, 0);
  EXPECT_EQ(harness::run({"false"}).status, 1);
}
