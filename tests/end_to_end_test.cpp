// The real program, run as a user runs it. Each of these pauses ten seconds, as every
// failure of the program does; they run in parallel under ctest.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testkit/shapes.h"
#include "testkit/testkit.h"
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

// An address space just short of what a run needs (ulimit -v): the run ends as a failing
// system call ends, with its message, the error line of ENOMEM and the pause, not by an
// abort. The limit at which the run completes is found first, to 4 KB; the runs just
// below it fail in the last allocations that a run makes.
TEST(EndToEnd, AnAddressSpaceJustShortOfWhatTheRunNeedsEndsWithENOMEM) {
  if (test::kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory needs more";
  test::TempDir dir;
  tk::Shape shape = tk::MakeShape("deep", 0.0625);
  const std::string source = dir.File("source");
  tk::WriteShape(shape, source);
  const std::vector<uint8_t> bytes = tk::ReadFileBytes(source);

  struct Probe {
    uint64_t kb;
    std::string db;
    std::unique_ptr<test::Child> run;
  };
  int runs = 0;
  // A run under a limit of kb kilobytes, on a copy of the source in a folder of its own.
  auto start = [&](uint64_t kb) {
    const std::string folder = dir.File("run" + std::to_string(runs++));
    mkdir(folder.c_str(), 0700);
    Probe p{kb, folder + "/db", nullptr};
    tk::WriteFileBytes(p.db, bytes);
    p.run = std::make_unique<test::Child>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "ulimit -v " + std::to_string(kb) + " && exec \"$0\" \"$@\"",
                                 HOARDSIFT_BINARY, p.db},
        /*merge_streams=*/true);
    return p;
  };

  // low fails (the 4 GiB window alone does not fit), high completes.
  uint64_t low = (uint64_t{1} << 32) / 1024;
  uint64_t high = low + 64 * 1024;
  while (high - low > 4) {
    constexpr uint64_t kProbes = 31;
    std::vector<Probe> probes;
    for (uint64_t i = 1; i <= kProbes; ++i)
      probes.push_back(start(low + (high - low) * i / (kProbes + 1)));
    // A complete run takes a moment; a failing one waits in its pause until it is killed.
    // What a run that is over wrote is read even after the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    uint64_t completes = high;
    for (Probe& p : probes) {
      const auto left = std::max(
          milliseconds(100),
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (p.run->WaitForOutput("Resetting file permissions", left) && p.run->Wait() == 0) {
        completes = std::min(completes, p.kb);
      }
    }
    for (const Probe& p : probes) {
      if (p.kb < completes) low = p.kb;
    }
    high = completes;
  }

  std::vector<Probe> short_runs;
  for (uint64_t kb = 8; kb <= 72; kb += 16) short_runs.push_back(start(high - kb));
  const std::string line = test::ErrnoLine(ENOMEM);
  for (Probe& p : short_runs) {
    SCOPED_TRACE("limit " + std::to_string(p.kb) + " KB");
    const int status = p.run->Wait();
    const std::string& out = p.run->out();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << out;
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_GE(p.run->seconds(), 9.0);
    EXPECT_TRUE(out.size() > line.size() &&
                out.compare(out.size() - line.size(), line.size(), line) == 0)
        << out;
    EXPECT_EQ(tk::ReadFileBytes(p.db), bytes);
  }
}

}  // namespace
}  // namespace hs
