// Every system call of a whole family run made to fail, one at a time, and the journal
// finished afterwards.
//
// For each kind of call and each way of failing it, call k fails for k = 1, 2, ... until a
// run no longer reaches call k. Whatever fails, the run ends through a fatal message (or
// carries on), and afterwards either every member is byte for byte as it was, with nothing
// beside them but results and a journal part that may be removed, or every member is
// replaced by a correct family collection, or the journal stands, and a second run, which
// finishes it, leaves every member replaced by a correct family collection.
//
// The run is given its names as a user in the family's directory would give them: the top
// by a symbolic link there, the folder by a relative name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "tests/support/family_run.h"
#include "tests/support/fault.h"

namespace hs {
namespace {

using test::Call;

using test::Way;
using test::WayName;
using Failure = test::FailingCall;

const Failure kFailures[] = {
    {Call::kOpen, Way::kError, EACCES},      {Call::kOpen, Way::kInterrupted, EINTR},
    {Call::kClose, Way::kError, EIO},        {Call::kRead, Way::kError, EIO},
    {Call::kRead, Way::kInterrupted, EINTR}, {Call::kRead, Way::kShort, 0},
    {Call::kWrite, Way::kError, ENOSPC},     {Call::kWrite, Way::kShort, 0},
    {Call::kLseek, Way::kError, EINVAL},     {Call::kFstat, Way::kError, EIO},
    {Call::kDup, Way::kError, EMFILE},       {Call::kFsync, Way::kError, EIO},
    {Call::kStat, Way::kError, EACCES},      {Call::kStat, Way::kInterrupted, EINTR},
    {Call::kLstat, Way::kError, EACCES},     {Call::kReadlink, Way::kError, EIO},
    {Call::kRemove, Way::kError, EACCES},    {Call::kRename, Way::kError, EXDEV},
    {Call::kFchmod, Way::kError, EPERM},     {Call::kFchown, Way::kError, EPERM},
    {Call::kMmap, Way::kError, ENOMEM},      {Call::kCommit, Way::kError, ENOMEM},
    {Call::kMunmap, Way::kError, ENOMEM},    {Call::kMalloc, Way::kError, ENOMEM},
    {Call::kOpendir, Way::kError, EACCES},   {Call::kReaddir, Way::kError, EIO},
    {Call::kGetcwd, Way::kError, EACCES},
};

class FamilyFault : public ::testing::TestWithParam<Failure> {};

TEST_P(FamilyFault, EveryFailingCallLeavesTheFamilyWholeOrAJournalThatFinishesIt) {
  const Failure& f = GetParam();
  const tk::Family family = tk::MakeFamily("family");
  const tk::FamilyOptions options = test::FamilyOptionsFor(true, false);
  const std::vector<std::string> flags = {"-cv"};
  uint64_t runs = 0, as_it_was = 0, collected = 0, journal = 0;
  for (uint64_t k = 1;; ++k) {
    SCOPED_TRACE(std::string(test::CallName(f.call)) + "/" + WayName(f.way) + " call " +
                 std::to_string(k));
    auto written = test::WriteTestFamily(family);
    std::filesystem::create_symlink("family/parent.db", written->dir.File("top.db"));
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(written->dir.path());
    const std::vector<std::string> args = {flags[0], "top.db", "family"};
    const test::InProcessRun run = test::RunFamilyInProcess(args, test::PlanFor(f, k));
    if (!run.fault_hit) {
      EXPECT_TRUE(run.completed) << run.outcome.out << run.outcome.err;
      std::filesystem::current_path(here);
      break;
    }
    ++runs;
    if (!run.completed) {
      EXPECT_TRUE(run.outcome.ended) << run.outcome.out << run.outcome.err;
      EXPECT_FALSE(run.outcome.aborted) << run.outcome.out;
    }
    const test::FamilyAftermath after =
        test::CheckFamilyAftermath(*written, options, run.completed);
    EXPECT_EQ(after.error, "") << run.fault_detail << "\n" << run.outcome.out << run.outcome.err;
    switch (after.standing) {
      case test::FamilyStanding::kAsItWas:
        ++as_it_was;
        break;
      case test::FamilyStanding::kCollected:
        ++collected;
        break;
      case test::FamilyStanding::kJournal: {
        ++journal;
        const test::InProcessRun finish = test::RunFamilyInProcess(args);
        EXPECT_TRUE(finish.completed) << finish.outcome.out << finish.outcome.err;
        EXPECT_NE(finish.outcome.out.find("finishing the renames it lists"), std::string::npos);
        EXPECT_EQ(test::CheckFamilyCollected(*written, options), "");
        break;
      }
    }
    std::filesystem::current_path(here);
  }
  std::printf(
      "%s/%s: %llu failing calls: %llu left the family as it was, %llu collected it, "
      "%llu left a journal\n",
      test::CallName(f.call), WayName(f.way), static_cast<unsigned long long>(runs),
      static_cast<unsigned long long>(as_it_was), static_cast<unsigned long long>(collected),
      static_cast<unsigned long long>(journal));
  EXPECT_GT(runs, 0u) << "a family run makes no such call";
}

INSTANTIATE_TEST_SUITE_P(Calls, FamilyFault, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<Failure>& param) {
                           return std::string(test::CallName(param.param.call)) + "_" +
                                  WayName(param.param.way);
                         });

}  // namespace
}  // namespace hs
