// The real program, run as a user runs it. Each of these pauses ten seconds, as every
// failure of the program does; they run in parallel under ctest.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "tests/support/capture.h"
#include "tests/support/process.h"

namespace hs {
namespace {

using std::chrono::milliseconds;

const std::string kBanner =
    std::string("Database garbage collector version ") + HOARDSIFT_EXPECTED_VERSION + "\n";

TEST(EndToEnd, UsageErrorPausesTenSecondsAndExitsOne) {
  test::Child run({HOARDSIFT_BINARY, "-v"});
  const int status = run.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_GE(run.seconds(), 9.0);
  EXPECT_EQ(run.out(), kBanner + "\nUsage: hoardsift [-c [-s]] [-v] <dbase>\n");
  EXPECT_EQ(run.err(), "");
}

TEST(EndToEnd, ProgressComesBeforeTheSystemErrorOnOneConsole) {
  test::TempDir dir;
  const std::string missing = dir.File("missing");
  // Standard output is a pipe here, so fully buffered: the banner and the unknown
  // option must still come before the message on the error stream.
  test::Child run({HOARDSIFT_BINARY, "-q", missing}, /*merge_streams=*/true);
  const int status = run.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(run.out(), kBanner + "Unknown option -q\n\nCan't continue: stat failed on " + missing +
                           "\n" + test::ErrnoLine(ENOENT));
}

TEST(EndToEnd, InterruptDuringThePauseQuitsAndASecondOneKillsAtOnce) {
  test::Child run({HOARDSIFT_BINARY});
  ASSERT_TRUE(run.WaitForOutput("<dbase>\n", milliseconds(20000)));
  run.Signal(SIGINT);
  ASSERT_TRUE(run.WaitForOutput("Interrupted. Quitting.\n", milliseconds(20000))) << run.out();
  // The handler is not re-armed: the second interrupt takes the default action.
  run.Signal(SIGINT);
  const int status = run.Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(run.out(),
            kBanner + "\nUsage: hoardsift [-c [-s]] [-v] <dbase>\n\nInterrupted. Quitting.\n");
}

}  // namespace
}  // namespace hs
