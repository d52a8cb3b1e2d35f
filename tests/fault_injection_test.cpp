// Every system call of a whole run made to fail, one at a time.
//
// For each kind of call and each way of failing it, call k fails for k = 1, 2, ... until
// a run no longer reaches call k. Each failure must end the run with the message that
// belongs to the call, on its stream and with its exit status, or, where the program
// is meant to carry on (a retried interruption, a short transfer, a check whose failure
// only means "absent"), the run must complete. Afterwards the files must be as the run
// promises: the source byte for byte (with the complete result beside it as the target
// when the rename itself fails), or the complete result under the source's name once the
// run has renamed it. No file is ever deleted.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/messages.h"
#include "testkit/testkit.h"
#include "tests/support/capture.h"
#include "tests/support/databases.h"
#include "tests/support/fault.h"
#include "tests/support/pipeline.h"

namespace hs {
namespace {

using test::Call;

struct Mode {
  const char* name;
  std::vector<std::string> flags;
};

const Mode kModes[] = {
    {"plain", {}},
    {"share", {"-c"}},
    {"verbose_share_strip", {"-v", "-c", "-s"}},
};

using test::Way;
using test::WayName;
using Failure = test::FailingCall;

// The errno each kind fails with: one that the call can really give.
const Failure kFailures[] = {
    {Call::kOpen, Way::kError, EACCES},
    {Call::kOpen, Way::kError, EMFILE},  // not a missing file: the reason is told
    {Call::kOpen, Way::kInterrupted, EINTR},
    {Call::kClose, Way::kError, EIO},
    {Call::kClose, Way::kInterrupted, EINTR},
    {Call::kRead, Way::kError, EIO},
    {Call::kRead, Way::kInterrupted, EINTR},
    {Call::kRead, Way::kShort, 0},
    {Call::kWrite, Way::kError, ENOSPC},
    {Call::kWrite, Way::kInterrupted, EINTR},
    {Call::kWrite, Way::kShort, 0},
    {Call::kLseek, Way::kError, EINVAL},
    {Call::kFstat, Way::kError, EIO},
    {Call::kDup, Way::kError, EMFILE},
    {Call::kFtruncate, Way::kError, EIO},
    {Call::kFsync, Way::kError, EIO},
    {Call::kFsync, Way::kInterrupted, EINTR},
    {Call::kStat, Way::kError, EACCES},
    {Call::kStat, Way::kInterrupted, EINTR},
    {Call::kLstat, Way::kError, EACCES},
    {Call::kLstat, Way::kInterrupted, EINTR},
    {Call::kReadlink, Way::kError, EIO},
    {Call::kRemove, Way::kError, EACCES},
    {Call::kRename, Way::kError, EXDEV},
    {Call::kFchmod, Way::kError, EPERM},
    {Call::kFchown, Way::kError, EPERM},
    {Call::kMmap, Way::kError, ENOMEM},
    {Call::kCommit, Way::kError, ENOMEM},
    {Call::kMunmap, Way::kError, ENOMEM},
    {Call::kMalloc, Way::kError, ENOMEM},
};

std::string Escape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

struct Names {
  std::string db, target, parent;
};

// The messages a failure of each kind may end the run with, as regular expressions;
// system-error messages are followed by the error-number line of the injected errno.
struct Expected {
  bool system_error;
  std::string pattern;
};

std::vector<Expected> MessagesFor(Call call, int error, const Names& n) {
  const std::string db = Escape(n.db), target = Escape(n.target), parent = Escape(n.parent);
  const std::string any_file = "(" + db + "|" + target + "|" + parent + ")";
  const std::string code = std::to_string(error);
  const std::string unable_to_map = "Unable to map " + any_file +
                                    R"(:\d+ to addr 0x[0-9a-f]{8}, base=0x00000000, code = )" +
                                    code + "\n";
  const std::string flush = "Unable to flush the folder of (" + db + "|" + target + ")";
  switch (call) {
    case Call::kOpen: {
      // A file that is missing or may not be read is named alone; any other reason is
      // told by the system-error message.
      const bool told = error != ENOENT && error != ENOTDIR && error != EACCES && error != EPERM;
      return {{told, "Unable to open (" + db + "|" + parent + ")"},
              {false, "Unable to create " + target},
              {false, "(" + target + "|" + db + ") must be writable"},
              {true, flush}};
    }
    case Call::kClose:
      return {{true, "Close failed on file " + any_file +
                         R"(, at \(closing (newly created database|parent database|)"
                         R"(database in order to overwrite it|database to commit changes)\))"
                         "\n"}};
    case Call::kRead:
      // A copy-on-write view is read from the file when it is made.
      return {{false, any_file + " is too short to be a mapped database"}, {true, unable_to_map}};
    case Call::kWrite:
      return {{true, "Write " + target + R"(:\d+ failed)"}};
    case Call::kLseek:
      return {{true, "SetFilePointerPosn " + any_file + R"(:\d+ failed)"},
              {true, "ftruncate stage1 failed\n"},
              {true, unable_to_map}};
    case Call::kFstat:
      return {{true, unable_to_map},
              {true, "Write " + target + R"(:\d+ failed)"},
              {true, "Can't continue: stat failed on " + target}};
    case Call::kDup:
      return {{true, "Unable to open (" + target + "|" + db + ")"}};
    case Call::kMmap:
      return {{true, unable_to_map}};
    case Call::kFtruncate:
      return {{true, "ftruncate stage2 failed\n"}};
    case Call::kFsync:
      return {{true, "Write " + target + R"(:\d+ failed)"}, {true, flush}};
    case Call::kStat:
    case Call::kReadlink:
      return {{true, "Can't continue: stat failed on " + db}};
    case Call::kLstat:
      return {{true, "Can't continue: stat failed on " + db},
              {true, "Unable to rename " + target + " to " + db}};
    case Call::kRemove:
      return {};  // a run deletes nothing
    case Call::kRename:
      return {{true, "Unable to rename " + target + " to " + db}};
    case Call::kFchmod:
      return {{true, "Warning: couldn't reset file permissions for " + db}};
    case Call::kFchown:
      return {};  // carries on
    case Call::kCommit:
      return {{true, "Cannot map to address [0-9A-F]{8}"}, {true, unable_to_map}};
    case Call::kMunmap:
      return {{true, R"(PCmunmap failure \((VirtualFree|UnmapViewOfFile)\),)"
                     R"((FreeZeroes|CommitSpace|CommitMappedDatabase),addr=[0-9a-f]+, code = )" +
                         code + "\n"}};
    case Call::kMalloc:
      return {{true, R"([mM]alloc failed \(already malloc'ed \d+ bytes, freed \d+ bytes, )"
                     R"(wanted \d+ more\))"}};
    case Call::kOpendir:
    case Call::kReaddir:
    case Call::kGetcwd:
      break;  // hoardsift reads no folder
  }
  return {};
}

// Whether the run is meant to carry on past this failure.
bool CarriesOn(const Failure& f, const std::string& detail, const Names& n) {
  if (f.way == Way::kShort) return true;  // the rest is asked for again
  if (f.way == Way::kInterrupted) {
    switch (f.call) {
      case Call::kOpen:
      case Call::kStat:
      case Call::kLstat:
      case Call::kRead:
      case Call::kWrite:
        return true;  // tried again
      case Call::kFsync:
        return detail == "folder";  // the folder's flush is tried again; the file's is not
      default:
        break;
    }
  }
  // A target that cannot be examined does not exist; a folder opened only to flush it
  // may fail to close; a file length that cannot be asked only changes a warning; an
  // owner and group that cannot be set give warnings of their own, and here, where they
  // are those the creation gave, none.
  if (f.call == Call::kStat && detail == n.target) return true;
  if (f.call == Call::kFchown) return true;
  if (f.call == Call::kClose && detail == "folder") return true;
  if (f.call == Call::kLseek && detail == "end") return true;
  return false;
}

// "" when the run ended with one of the expected messages, on its stream, with its
// status.
std::string CheckEnding(const test::Outcome& o, const std::vector<Expected>& expected, int error) {
  if (!o.ended) return "the run did not end";
  if (o.aborted) return "the run aborted:\n" + o.out;
  if (o.status != 1) return "exit status " + std::to_string(o.status);
  std::string message;
  bool system_error;
  if (!o.err.empty()) {
    system_error = true;
    const std::string line = ErrorNumberLine(error);
    if (o.err.size() < line.size() + 2 || o.err.front() != '\n' ||
        o.err.compare(o.err.size() - line.size() - 1, std::string::npos, "\n" + line) != 0) {
      return "error stream is not a message with the error line of " + std::to_string(error) +
             ":\n" + o.err;
    }
    message = o.err.substr(1, o.err.size() - line.size() - 2);
  } else {
    system_error = false;
    const size_t end = o.out.size() - 1;
    const size_t start = o.out.rfind('\n', end - 1);
    if (o.out.empty() || o.out.back() != '\n' || start == std::string::npos || start == 0 ||
        o.out[start - 1] != '\n') {
      return "standard output does not end with a message:\n" + o.out;
    }
    message = o.out.substr(start + 1, end - start - 1);
  }
  for (const Expected& e : expected) {
    if (e.system_error == system_error && std::regex_match(message, std::regex(e.pattern))) {
      return "";
    }
  }
  return std::string("unexpected ") + (system_error ? "system-error" : "plain") + " message: \"" +
         message + "\"";
}

class FaultMatrix : public ::testing::TestWithParam<const Mode*> {};

TEST_P(FaultMatrix, EveryFailingCallEndsWithItsMessageAndLeavesTheFilesWhole) {
  const Mode& mode = *GetParam();
  test::TempDir dir;
  const std::string db = dir.File("db");
  const Names names{db, db + "~", test::WriteSampleChain(db)};
  const test::Snapshot before = test::TakeSnapshot(names.db, {names.parent});
  const bool c_flag = mode.flags.size() > 1 || (mode.flags.size() == 1 && mode.flags[0] == "-c");
  const bool s_flag = mode.flags.size() == 3;
  const tk::GraphOptions options = test::OptionsFor(c_flag, s_flag);
  std::vector<std::string> args = mode.flags;
  args.push_back(names.db);

  auto restore = [&] {
    tk::WriteFileBytes(names.db, before.db_bytes);
    std::remove(names.target.c_str());
  };

  // The run without failures: every call counted, and where the rename falls.
  const test::InProcessRun clean = test::RunInProcess(args);
  ASSERT_TRUE(clean.completed) << clean.outcome.out << clean.outcome.err;
  ASSERT_TRUE(clean.calls_at_rename.has_value());
  const auto& at_rename = *clean.calls_at_rename;
  // The old database is replaced by the rename alone.
  EXPECT_EQ(clean.calls[static_cast<int>(Call::kRemove)], 0u);
  const test::Aftermath clean_after = test::CheckAftermath(before, options, true);
  ASSERT_EQ(clean_after.error, "");
  ASSERT_EQ(clean_after.standing, test::Standing::kResult);

  std::map<std::string, uint64_t> tried;  // failing calls tried, by kind and way
  uint64_t total = 0;
  for (const Failure& f : kFailures) {
    std::string kind = std::string(test::CallName(f.call)) + "/" + WayName(f.way);
    if (f.way == Way::kError) kind.append(" errno ").append(std::to_string(f.error));
    const int error = f.way == Way::kShort ? 0 : f.error;
    for (uint64_t k = 1;; ++k) {
      SCOPED_TRACE(mode.name + std::string(": ") + kind + " call " + std::to_string(k));
      restore();
      const test::InProcessRun run = test::RunInProcess(args, test::PlanFor(f, k));
      if (!run.fault_hit) {
        EXPECT_TRUE(run.completed) << run.outcome.out << run.outcome.err;
        EXPECT_EQ(k, clean.calls[static_cast<int>(f.call)] + 1);
        break;
      }
      ++tried[kind];
      ++total;
      const test::Aftermath after = test::CheckAftermath(before, options, run.completed);
      EXPECT_EQ(after.error, "") << run.outcome.out << run.outcome.err;
      if (CarriesOn(f, run.fault_detail, names)) {
        EXPECT_TRUE(run.completed) << run.fault_detail << "\n"
                                   << run.outcome.out << run.outcome.err;
        continue;
      }
      EXPECT_FALSE(run.completed) << run.fault_detail;
      EXPECT_EQ(CheckEnding(run.outcome, MessagesFor(f.call, error, names), error), "")
          << run.fault_detail << "\n"
          << run.outcome.out;
      // Where the failure falls decides what stands: before the rename the source, after
      // it the result. A mode that cannot be set is reported once the rename is done.
      const bool after_rename = k > at_rename[static_cast<int>(f.call)] || f.call == Call::kFchmod;
      const test::Standing wanted =
          after_rename ? test::Standing::kResult : test::Standing::kSource;
      EXPECT_EQ(test::StandingName(after.standing), std::string(test::StandingName(wanted)))
          << run.fault_detail;
      // A rename that fails leaves the complete result beside the old database.
      if (f.call == Call::kRename && k == at_rename[static_cast<int>(Call::kRename)]) {
        EXPECT_EQ(test::CheckResultFile(before, names.target, options), "");
      }
    }
  }
  std::string summary;
  for (const auto& [kind, n] : tried) summary += " " + kind + "=" + std::to_string(n);
  std::printf("fault matrix %s: %llu failing calls:%s\n", mode.name,
              static_cast<unsigned long long>(total), summary.c_str());
  RecordProperty("failing_calls", static_cast<int>(total));
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultMatrix, ::testing::Values(&kModes[0], &kModes[1], &kModes[2]),
                         [](const auto& mode_info) { return std::string(mode_info.param->name); });

}  // namespace
}  // namespace hs
