/*
 * Pins down the exact text, output stream and way of ending of the message routines. RenderMessage
 * is checked directly, on arguments packed as MsgArg. The routines that print run inside
 * test::Capture, whose Outcome tells what reached each stream, how often the routine paused, and
 * whether and how it ended the run. Expected strings are compared whole, so a changed space or
 * newline fails a test.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/messages.h"
#include "tests/support/capture.h"

namespace hs {
namespace {

TEST(RenderMessage, ConversionsOfThirtyTwoBitArguments) {
  struct Case {
    const char* format;
    MsgArg arg;
    const char* expected;
  };
  // Numbers are taken as 32 bits whatever the conversion: %ld of 0xFFFFFFFF gives -1, not
  // 4294967295, even where long has 64 bits. %p gives eight uppercase digits without a prefix, so
  // "0x" must stand in the format.
  const Case cases[] = {
      {"0x%p", {false, 0x04000000, nullptr}, "0x04000000"},
      {"%p", {false, 0xdeadbeef, nullptr}, "DEADBEEF"},
      {"%p", {false, 0, nullptr}, "00000000"},
      {"%ld", {false, 0xFFFFFFFF, nullptr}, "-1"},
      {"%d", {false, 0x80000000, nullptr}, "-2147483648"},
      {"%i", {false, 330, nullptr}, "330"},
      {"%x", {false, 0xFFFFFFFF, nullptr}, "ffffffff"},
      {"%8x", {false, 0x10000, nullptr}, "   10000"},
      {"0x%08x", {false, 0x10000, nullptr}, "0x00010000"},
      {"%02x", {false, 5, nullptr}, "05"},
      {"%6d", {false, 42, nullptr}, "    42"},
      {"%c_top", {false, 'm', nullptr}, "m_top"},
      {"[%s]", {true, 0, "a b"}, "[a b]"},
      {"[%s]", {true, 0, ""}, "[]"},
      {"[%5s]", {true, 0, "ab"}, "[   ab]"},
      {"[%-5s]", {true, 0, "ab"}, "[ab   ]"},
      {"[%.2s]", {true, 0, "abcd"}, "[ab]"},
      {"100%% %s", {true, 0, "done"}, "100% done"},
  };
  for (const Case& c : cases) {
    // The count stays 1 even for "100%% %s", because %% takes no argument.
    EXPECT_EQ(RenderMessage(c.format, &c.arg, 1), c.expected) << c.format;
  }
}

TEST(RenderMessage, FiveArgumentsInOrderAndOutsideTextIsNeverAFormat) {
  // The first argument holds conversions itself. Were inserted text scanned again, its %s would
  // use up the next argument and shift those after it.
  const MsgArg args[] = {{true, 0, "db%s%n"},
                         {false, 0x20000, nullptr},
                         {false, 0x04000000, nullptr},
                         {false, 0, nullptr},
                         {false, 6, nullptr}};
  EXPECT_EQ(RenderMessage("Unable to map %s:%d to addr 0x%08x, base=0x%08x, code = %ld\n", args, 5),
            "Unable to map db%s%n:131072 to addr 0x04000000, base=0x00000000, code = 6\n");
}

TEST(FatalMessage, WritesBetweenNewlinesOnStandardOutputPausesAndExitsOne) {
  test::Outcome o = test::Capture([] { FatalMessage("Unable to open %s", "x"); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.status, 1);
  EXPECT_FALSE(o.aborted);
  EXPECT_EQ(o.pauses, 1);
  EXPECT_EQ(o.out, "\nUnable to open x\n");
  EXPECT_EQ(o.err, "");

  // A format that ends in a newline of its own is followed by an empty line.
  o = test::Capture([] {
    // The format's own newline and the one the routine adds make the two at the end.
    FatalMessage("Database %s (version %i) is incompatible with this RTS (version %i).\n", "d", 329,
                 330);
  });
  EXPECT_EQ(o.out, "\nDatabase d (version 329) is incompatible with this RTS (version 330).\n\n");
}

TEST(SystemErrorMessage, ErrorNumberLineFollowsTheTableByNumber) {
  struct Case {
    int e;
    std::string line;
  };
  // The numbers sit on both sides of each change: 14 and 16 have a table line but 15 between them
  // has none, and 34 is followed by 35, which is "Not on PC". Zero and negative numbers add no
  // line at all.
  const Case cases[] = {
      {0, ""},
      {-3, ""},
      {1, test::ErrnoLine(1)},
      {2, test::ErrnoLine(2)},
      {14, test::ErrnoLine(14)},
      {16, test::ErrnoLine(16)},
      {25, test::ErrnoLine(25)},
      {27, test::ErrnoLine(27)},
      {34, test::ErrnoLine(34)},
      {15, "ERROR NUMBER 15 : Not on PC\n"},
      {26, "ERROR NUMBER 26 : Not on PC\n"},
      {35, "ERROR NUMBER 35 : Not on PC\n"},
      {37, "ERROR NUMBER 37 : Not on PC\n"},
      {43, "ERROR NUMBER 43 : Not on PC\n"},
      {1000, "ERROR NUMBER 1000 : Not on PC\n"},
      {36, "ERROR NUMBER 36 : Different error on PC\n"},
      {38, "ERROR NUMBER 38 : Different error on PC\n"},
      {42, "ERROR NUMBER 42 : Different error on PC\n"},
  };
  for (const Case& c : cases) {
    test::Outcome o = test::Capture([&] {
      // Set right before the call, inside the captured code, because the routine takes the number
      // from errno and not from an argument.
      errno = c.e;
      SystemErrorMessage("Can't continue: stat failed on %s", "a");
    });
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.pauses, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "\nCan't continue: stat failed on a\n" + c.line) << "errno " << c.e;
    EXPECT_EQ(errno, c.e) << "the report must leave errno as it found it";
  }
}

TEST(InternalErrorMessage, WritesOnStandardOutputPausesAndAborts) {
  test::Outcome o = test::Capture([] { InternalErrorMessage("Bad pointer 0x%08x", 0x1234u); });
  EXPECT_TRUE(o.ended);
  EXPECT_TRUE(o.aborted);
  // An abort must be distinguishable from the status 1 of the ordinary fatal routines.
  EXPECT_NE(o.status, 1);
  EXPECT_EQ(o.pauses, 1);
  EXPECT_EQ(o.out, "\nBad pointer 0x00001234\n");
  EXPECT_EQ(o.err, "");
}

TEST(Progress, PlainTextOnStandardOutputAndTheRunGoesOn) {
  // Two calls in one capture show that Progress adds no newlines: the texts join exactly as
  // formatted.
  test::Outcome o = test::Capture([] {
    Progress("Renaming %s to %s\n", "a~", "a");
    Progress("Total Objects %6d, Total Shared %6d\n", 12, 3);
  });
  EXPECT_FALSE(o.ended);
  EXPECT_EQ(o.pauses, 0);
  EXPECT_EQ(o.out, "Renaming a~ to a\nTotal Objects     12, Total Shared      3\n");
}

}  // namespace
}  // namespace hs
