// Real interrupts and kills sent to the real program at many moments of a run that takes
// a measurable time. Whatever the moment, afterwards the source stands byte for byte, or
// the complete collected database stands under the source's name; never a partial file,
// and never no file, under the source's name. An interrupt ends the run with
// "Interrupted. Quitting." and status 1, or is held off and the run completes; a kill
// ends it at once. Some of the signals of each kind must land before the run ends, or
// the trials would test nothing.
//
// Moments are picked by waiting for a line of the run's output and then a delay drawn
// from a fixed seed (printed with every failure). Trials run in parallel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testkit/testkit.h"
#include "tests/support/capture.h"
#include "tests/support/databases.h"
#include "tests/support/pipeline.h"
#include "tests/support/process.h"

namespace hs {
namespace {

using std::chrono::milliseconds;

constexpr uint32_t kSeed = 20240611;

struct Trial {
  int signal;
  bool share;        // with -c
  std::string line;  // sent after this output line (with the database's name for %s)
  int delay_ms;      // and this long after it
};

struct TrialResult {
  int status = 0;
  std::string out, err;
  test::Aftermath after;
  bool target_left = false;     // db~ stands after the run
  std::vector<uint8_t> target;  // its bytes
};

std::string Describe(const Trial& t) {
  return std::string(t.signal == SIGINT ? "SIGINT" : "SIGKILL") + (t.share ? " -c" : "") +
         " after \"" + t.line + "\" + " + std::to_string(t.delay_ms) + " ms";
}

std::string Expand(const std::string& line, const std::string& db) {
  std::string out = line;
  if (size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, db);
  return out;
}

TrialResult RunTrial(const Trial& t, const std::vector<uint8_t>& source) {
  test::TempDir dir;
  const std::string db = dir.File("db");
  tk::WriteFileBytes(db, source);
  test::Snapshot before;
  before.db = db;
  before.db_bytes = source;
  std::vector<std::string> argv = {HOARDSIFT_BINARY};
  if (t.share) argv.push_back("-c");
  argv.push_back(db);
  TrialResult r;
  {
    test::Child run(argv);
    run.WaitForOutput(Expand(t.line, db), milliseconds(60000));
    std::this_thread::sleep_for(milliseconds(t.delay_ms));
    run.Signal(t.signal);
    r.status = run.Wait();
    r.out = run.out();
    r.err = run.err();
  }
  const bool completed = WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
  r.target_left = test::FileExists(db + "~");
  if (r.target_left) r.target = tk::ReadFileBytes(db + "~");
  r.after = test::CheckAftermath(before, test::OptionsFor(t.share, false), completed);
  return r;
}

// Runs the trials, at most `parallel` at a time, and returns their results in order.
std::vector<TrialResult> RunTrials(const std::vector<Trial>& trials,
                                   const std::vector<uint8_t>& source, size_t parallel) {
  std::vector<TrialResult> results(trials.size());
  test::InParallel(trials.size(), parallel,
                   [&](size_t i) { results[i] = RunTrial(trials[i], source); });
  return results;
}

// The moments: each line of a run's output, with short delays after it, and the banner
// with delays spread over a whole run.
std::vector<Trial> MakeTrials(int signal, int per_mode, std::mt19937& rng, int run_ms) {
  const std::vector<std::string> lines = {"Database garbage collector version",
                                          "Mapping %s\n",
                                          "Sharing ...\n",
                                          "Mapping %s~\n",
                                          "Code segments:",
                                          "Closing ",
                                          "Renaming ",
                                          "Resetting file permissions"};
  std::vector<Trial> trials;
  for (bool share : {false, true}) {
    for (int i = 0; i < per_mode; ++i) {
      Trial t{signal, share, "", 0};
      if (i % 2 == 0) {
        t.line = lines[(i / 2) % lines.size()];
        if (!share && t.line == "Sharing ...\n") t.line = "Mapping %s~\n";
        t.delay_ms = static_cast<int>(rng() % 40);
      } else {
        t.line = lines[0];
        t.delay_ms = static_cast<int>(rng() % static_cast<uint32_t>(run_ms));
      }
      trials.push_back(t);
    }
  }
  return trials;
}

class KillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TempDir dir;
    const std::string db = dir.File("db");
    test::WriteSlowDatabase(db, 250, 60000);
    source_ = tk::ReadFileBytes(db);
    // One run without a signal: how long a run takes, and that it completes.
    tk::WriteFileBytes(db, source_);
    const auto start = std::chrono::steady_clock::now();
    test::Child run({HOARDSIFT_BINARY, "-c", db});
    ASSERT_EQ(run.Wait(), 0) << run.out() << run.err();
    run_ms_ = std::max<int>(50, static_cast<int>(std::chrono::duration_cast<milliseconds>(
                                                     std::chrono::steady_clock::now() - start)
                                                     .count()));
  }
  std::vector<uint8_t> source_;
  int run_ms_ = 0;
};

TEST_F(KillTest, KillsAtManyMomentsLeaveTheSourceOrTheWholeResult) {
  std::mt19937 rng(kSeed);
  const std::vector<Trial> trials = MakeTrials(SIGKILL, 16, rng, run_ms_);
  const std::vector<TrialResult> results = RunTrials(trials, source_, 8);
  int killed = 0, completed = 0;
  for (size_t i = 0; i < trials.size(); ++i) {
    const Trial& t = trials[i];
    const TrialResult& r = results[i];
    SCOPED_TRACE(Describe(t) + ", seed " + std::to_string(kSeed));
    if (WIFSIGNALED(r.status)) {
      EXPECT_EQ(WTERMSIG(r.status), SIGKILL);
      ++killed;
    } else {
      EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << r.out << r.err;
      ++completed;
    }
    EXPECT_EQ(r.after.error, "") << r.out << r.err;
  }
  std::printf("%zu kill trials: %d killed, %d completed first (run of %d ms)\n", trials.size(),
              killed, completed, run_ms_);
  EXPECT_GT(killed, 0);
}

TEST_F(KillTest, InterruptsAtManyMomentsRemoveOnlyTheUnfinishedTarget) {
  std::mt19937 rng(kSeed + 1);
  const std::vector<Trial> trials = MakeTrials(SIGINT, 12, rng, run_ms_);
  // Interrupted runs pause ten seconds before they end: all run at once.
  const std::vector<TrialResult> results = RunTrials(trials, source_, trials.size());
  int interrupted = 0, completed = 0;
  for (size_t i = 0; i < trials.size(); ++i) {
    const Trial& t = trials[i];
    const TrialResult& r = results[i];
    SCOPED_TRACE(Describe(t) + ", seed " + std::to_string(kSeed + 1));
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status << r.out << r.err;
    if (WEXITSTATUS(r.status) == 0) {
      // Held off during the commit or the rename, or too late: the run completed.
      ++completed;
      EXPECT_EQ(r.after.standing, test::Standing::kResult);
    } else {
      ++interrupted;
      EXPECT_EQ(WEXITSTATUS(r.status), 1);
      EXPECT_NE(r.out.find("\nInterrupted. Quitting.\n"), std::string::npos) << r.out;
      // The handler removes the target it knows of. An interrupt that comes just as the
      // target has been created, before the run notes it, leaves it as created: the
      // initial file, or part of it; the run, which goes on meanwhile, cannot write it
      // again, since its commit waits for the handler.
      if (r.target_left) {
        EXPECT_LE(r.target.size(), 0x40000u);
        if (r.target.size() >= 744) {
          EXPECT_EQ(tk::Header::Decode(r.target).root, 0u);
          EXPECT_EQ(tk::Header::Decode(r.target).next_page, 4);
        }
      }
      // Before the rename the source stands; after it, the result.
      if (r.after.standing != test::Standing::kSource) {
        EXPECT_EQ(r.after.standing, test::Standing::kResult);
        EXPECT_NE(r.out.find("Renaming "), std::string::npos) << r.out;
      }
    }
    EXPECT_EQ(r.after.error, "") << r.out << r.err;
  }
  std::printf("%zu interrupt trials: %d interrupted, %d completed (run of %d ms)\n", trials.size(),
              interrupted, completed, run_ms_);
  EXPECT_GT(interrupted, 0);
}

// The real program on a database, in a child whose standard output is out (which the
// child takes over); setup runs in the child before the program starts. The error
// stream is read back.
class SignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tk::Shape shape = tk::MakeShape("mixed", 1, 2);
    tk::WriteShape(shape, db_);
    before_ = test::TakeSnapshot(db_);
  }
  int Run(int out, void (*setup)()) {
    int err[2];
    EXPECT_EQ(pipe(err), 0);
    const pid_t child = fork();
    if (child == 0) {
      if (setup != nullptr) setup();
      dup2(out, 1);
      dup2(err[1], 2);
      execl(HOARDSIFT_BINARY, HOARDSIFT_BINARY, db_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out);
    close(err[1]);
    char buffer[4096];
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) err_.append(buffer, n);
    close(err[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return status;
  }
  test::TempDir dir_;
  const std::string db_ = dir_.File("db");
  test::Snapshot before_;
  std::string err_;
};

// A reader of the output that goes away: the output is lost, the run completes.
TEST_F(SignalTest, OutputToAPipeWithoutReaderDoesNotEndTheRun) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  const int status = Run(fds[1], nullptr);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << err_;
  const test::Aftermath after = test::CheckAftermath(before_, test::OptionsFor(false, false), true);
  EXPECT_EQ(after.error, "");
  EXPECT_EQ(after.standing, test::Standing::kResult);
}

// A file-size limit too small for the result: the write fails with its message.
TEST_F(SignalTest, FileSizeLimitEndsTheRunWithTheWriteMessage) {
  const int status = Run(open("/dev/null", O_WRONLY), [] {
    const rlimit limit{0x50000, 0x50000};  // room for the target's initial file only
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(err_.rfind("\nWrite " + db_ + "~:", 0), 0u) << err_;
  EXPECT_NE(err_.find(test::ErrnoLine(EFBIG)), std::string::npos) << err_;
  const test::Aftermath after = test::CheckAftermath(before_, {}, false);
  EXPECT_EQ(after.error, "");
  EXPECT_EQ(after.standing, test::Standing::kSource);
}

}  // namespace
}  // namespace hs
