/*
 * Checks that zqapi_ansi_strip drops ANSI colour sequences and keeps only the text.
 */
#include <gtest/gtest.h>

#include "source.zqapi/puts.h"

TEST(Console, StripsSequences) {
  std::string out;
  zqapi_ansi_strip("\x1b[1;33mabc\x1b[0m", out);
  EXPECT_EQ(out, "abc");
}
