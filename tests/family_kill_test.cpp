// Real interrupts and kills sent to the real hoardsift-family at many moments of a family
// run that takes a measurable time. Whatever the moment, afterwards every member stands
// byte for byte as it was (with nothing beside the members but results and a journal part
// that may be removed), or every member is collected, or the journal stands, and running
// the program again finishes it to the complete result. An interrupt before the journal
// removes every file the run made and ends with status 1; from the journal on it is held
// off and the run completes. Some of the signals of each kind must land before the run
// ends, or the trials would test nothing.
//
// Moments are picked by waiting for a line of the run's output and then a delay drawn from
// a fixed seed (printed with every failure). Trials run in parallel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testkit/testkit.h"
#include "tests/support/databases.h"
#include "tests/support/family_run.h"
#include "tests/support/process.h"

namespace hs {
namespace {

using std::chrono::milliseconds;

constexpr uint32_t kSeed = 20240614;

struct Trial {
  int signal;
  std::string line;  // sent after this output line
  int delay_ms;      // and this long after it
};

struct TrialResult {
  int status = 0;
  std::string out, err;
  test::FamilyAftermath after;
  std::vector<std::string> extra;  // beside the members afterwards
  bool finished = false;           // a second run finished a journal
  std::string finish_error;
};

std::string Describe(const Trial& t) {
  return std::string(t.signal == SIGINT ? "SIGINT" : "SIGKILL") + " after \"" + t.line + "\" + " +
         std::to_string(t.delay_ms) + " ms";
}

TrialResult RunTrial(const Trial& t, const tk::Family& family) {
  auto f = test::WriteTestFamily(family);
  const std::vector<std::string> argv = {HOARDSIFT_FAMILY_BINARY, "-cv", f->paths[0], f->folder};
  TrialResult r;
  {
    test::Child run(argv);
    run.WaitForOutput(t.line, milliseconds(60000));
    std::this_thread::sleep_for(milliseconds(t.delay_ms));
    run.Signal(t.signal);
    r.status = run.Wait();
    r.out = run.out();
    r.err = run.err();
  }
  const bool completed = WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
  const tk::FamilyOptions options = test::FamilyOptionsFor(true, false);
  r.after = test::CheckFamilyAftermath(*f, options, completed);
  r.extra = test::ExtraFiles(*f);
  if (r.after.standing == test::FamilyStanding::kJournal) {
    test::Child finish(argv);
    const int status = finish.Wait();
    r.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.finish_error = test::CheckFamilyCollected(*f, options);
    if (!r.finished) r.finish_error += finish.out() + finish.err();
  }
  return r;
}

std::vector<TrialResult> RunTrials(const std::vector<Trial>& trials, const tk::Family& family,
                                   size_t parallel) {
  std::vector<TrialResult> results(trials.size());
  test::InParallel(trials.size(), parallel,
                   [&](size_t i) { results[i] = RunTrial(trials[i], family); });
  return results;
}

// The moments: lines of a run's output with short delays after them, the first line with
// delays spread over a whole run, and the first rename, after which the renames, the
// flushes of the folders and the removal of the journal take a millisecond or two.
std::vector<Trial> MakeTrials(int signal, int count, std::mt19937& rng, int run_ms) {
  const std::vector<std::string> lines = {
      "== ",    "Sharing ...\n",         "Code segments:",           "Closing ",
      "Wrote ", "child2.db (generation", "grandchild.db (generation"};
  std::vector<Trial> trials;
  for (int i = 0; i < count; ++i) {
    switch (i % 3) {
      case 0:
        trials.push_back({signal, lines[(i / 3) % lines.size()], static_cast<int>(rng() % 30)});
        break;
      case 1:
        trials.push_back(
            {signal, lines[0], static_cast<int>(rng() % static_cast<uint32_t>(run_ms))});
        break;
      default:
        trials.push_back({signal, "Renaming ", static_cast<int>(rng() % 2)});
        break;
    }
  }
  return trials;
}

class FamilyKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    family_ = test::MakeSlowFamily(200, 150000);
    auto f = test::WriteTestFamily(family_);
    const auto start = std::chrono::steady_clock::now();
    test::Child run({HOARDSIFT_FAMILY_BINARY, "-cv", f->paths[0], f->folder});
    ASSERT_EQ(run.Wait(), 0) << run.out() << run.err();
    run_ms_ = std::max<int>(50, static_cast<int>(std::chrono::duration_cast<milliseconds>(
                                                     std::chrono::steady_clock::now() - start)
                                                     .count()));
    ASSERT_EQ(test::CheckFamilyCollected(*f, test::FamilyOptionsFor(true, false)), "");
  }
  tk::Family family_;
  int run_ms_ = 0;
};

TEST_F(FamilyKillTest, KillsLeaveEveryMemberAsItWasOrAJournalThatFinishesTheRun) {
  std::mt19937 rng(kSeed);
  const std::vector<Trial> trials = MakeTrials(SIGKILL, 24, rng, run_ms_);
  const std::vector<TrialResult> results = RunTrials(trials, family_, 8);
  int as_it_was = 0, journal = 0, collected = 0;
  for (size_t i = 0; i < trials.size(); ++i) {
    const TrialResult& r = results[i];
    SCOPED_TRACE(Describe(trials[i]) + ", seed " + std::to_string(kSeed));
    if (WIFSIGNALED(r.status)) {
      EXPECT_EQ(WTERMSIG(r.status), SIGKILL);
    } else {
      EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out << r.err;
    }
    EXPECT_EQ(r.after.error, "") << r.out << r.err;
    switch (r.after.standing) {
      case test::FamilyStanding::kAsItWas:
        ++as_it_was;
        break;
      case test::FamilyStanding::kJournal:
        ++journal;
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.finish_error, "");
        break;
      case test::FamilyStanding::kCollected:
        ++collected;
        break;
    }
  }
  std::printf(
      "%zu kill trials (run of %d ms): %d left every member as it was, %d a journal that "
      "a second run finished, %d the collected family\n",
      trials.size(), run_ms_, as_it_was, journal, collected);
  EXPECT_GT(as_it_was + journal, 0);
}

TEST_F(FamilyKillTest, InterruptsRemoveEveryFileTheRunMadeOrAreHeldOff) {
  std::mt19937 rng(kSeed + 1);
  const std::vector<Trial> trials = MakeTrials(SIGINT, 16, rng, run_ms_);
  const std::vector<TrialResult> results = RunTrials(trials, family_, 8);
  int interrupted = 0, completed = 0;
  for (size_t i = 0; i < trials.size(); ++i) {
    const TrialResult& r = results[i];
    SCOPED_TRACE(Describe(trials[i]) + ", seed " + std::to_string(kSeed + 1));
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status << r.out << r.err;
    EXPECT_EQ(r.after.error, "") << r.out << r.err;
    if (WEXITSTATUS(r.status) == 0) {
      ++completed;
      EXPECT_EQ(test::FamilyStandingName(r.after.standing),
                std::string(test::FamilyStandingName(test::FamilyStanding::kCollected)));
      continue;
    }
    ++interrupted;
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_NE(r.err.find("hoardsift-family: Interrupted. Quitting.\n"), std::string::npos) << r.err;
    EXPECT_EQ(test::FamilyStandingName(r.after.standing),
              std::string(test::FamilyStandingName(test::FamilyStanding::kAsItWas)));
    EXPECT_TRUE(r.extra.empty()) << r.extra.front();
  }
  std::printf("%zu interrupt trials (run of %d ms): %d interrupted, %d completed\n", trials.size(),
              run_ms_, interrupted, completed);
  EXPECT_GT(interrupted, 0);
}

}  // namespace
}  // namespace hs
