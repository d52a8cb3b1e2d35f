/*
 * Raises one fatal error under capture and checks how the run ends.
 */
#include <gtest/gtest.h>

#include "base/messages.h"
#include "tests/support/capture.h"

namespace hs {
namespace {

TEST(Smoke, FatalMessageEndsTheRunThroughTheSeam) {
  test::Outcome o = test::Capture([] { FatalMessage("Unable to open %s", "x"); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.status, 1);
  // Neither newline comes from the format string passed above.
  EXPECT_EQ(o.out, "\nUnable to open x\n");
  EXPECT_EQ(o.pauses, 1);
}

}  // namespace
}  // namespace hs
