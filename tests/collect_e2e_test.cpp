// Whole collections by the real program on generated databases: each result is read
// back with the test kit and held against the source as it was before the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "tests/support/capture.h"
#include "tests/support/databases.h"
#include "tests/support/pipeline.h"
#include "tests/support/process.h"

namespace hs {
namespace {

using std::chrono::milliseconds;

struct Mode {
  const char* name;
  std::vector<std::string> flags;
};

const Mode kPlain{"plain", {}};
const Mode kShare{"share", {"-c"}};
const Mode kShareStrip{"share_strip", {"-c", "-s"}};

struct Finished {
  int status;
  std::string out;
  std::string err;
};

Finished Collect(const std::vector<std::string>& flags, const std::string& db) {
  std::vector<std::string> argv = {HOARDSIFT_BINARY};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back(db);
  test::Child run(argv);
  const int status = run.Wait();
  return {status, run.out(), run.err()};
}

bool Contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

class Collection : public ::testing::TestWithParam<std::tuple<const char*, const Mode*>> {};

TEST_P(Collection, ResultHoldsTheSourcesGraph) {
  const auto [shape_name, mode] = GetParam();
  test::TempDir dir;
  const std::string db = dir.File("db");
  tk::Shape shape = tk::MakeShape(shape_name, 1, 7);
  tk::WriteShape(shape, db);
  SCOPED_TRACE(std::string(shape_name) + " seed 7, " + mode->name);
  const std::vector<tk::DbImage> before = tk::ReadChain(db);
  const std::vector<uint8_t> parent_bytes =
      shape.parent ? tk::ReadFileBytes(tk::ParentPathFor(db)) : std::vector<uint8_t>{};

  const Finished run = Collect(mode->flags, db);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << "\n"
                                                                     << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(Contains(run.out, "Renaming " + db + "~ to " + db + "\n"));
  EXPECT_TRUE(Contains(run.out, "Resetting file permissions on " + db + "\n"));
  EXPECT_EQ(Contains(run.out, "Sharing ...\n"), !mode->flags.empty());
  EXPECT_FALSE(test::FileExists(db + "~"));
  if (shape.parent) {
    EXPECT_EQ(tk::ReadFileBytes(tk::ParentPathFor(db)), parent_bytes);
  }

  const tk::DbImage result = tk::ReadDatabase(db);
  EXPECT_EQ(tk::CheckCommitted(result, true), "");
  EXPECT_EQ(result.header.ParentText(), before[0].header.ParentText());
  tk::GraphOptions options;
  // The layout is exactly the depth-first copy order, with sharing too: the copy follows
  // each merged object to its representative and copies that one when it is reached.
  options.copy_order = true;
  if (!mode->flags.empty()) {
    options.shared = true;
    // Merging is complete only where no cycle gives identical objects different levels.
    options.no_duplicates = mode->flags.size() == 1 && std::string(shape_name) != "cycles" &&
                            std::string(shape_name) != "mixed";
    if (mode->flags.size() == 2) options.tolerate = tk::AllowStrippedCodeWords();
  }
  EXPECT_EQ(tk::CompareGraphs(before, result, options), "");
}

std::string CaseName(
    const ::testing::TestParamInfo<std::tuple<const char*, const Mode*>>& case_info) {
  std::string name =
      std::string(std::get<0>(case_info.param)) + "_" + std::get<1>(case_info.param)->name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

const char* const kShapes[] = {
    "demo",   "lists",      "trees",      "dags",      "cycles",   "strings",    "code",
    "stacks", "mutable",    "io",         "parent",    "garbage",  "dups",       "mixed",
    "full",   "full-lists", "full-trees", "full-dups", "used-dag", "used-lists", "used-dups"};

INSTANTIATE_TEST_SUITE_P(Shapes, Collection,
                         ::testing::Combine(::testing::ValuesIn(kShapes),
                                            ::testing::Values(&kPlain, &kShare, &kShareStrip)),
                         CaseName);

// A list of four million cells nests four million levels of the copy and of the level
// walk; neither may need the native stack for it.
INSTANTIATE_TEST_SUITE_P(Deepest, Collection,
                         ::testing::Combine(::testing::Values("deep"),
                                            ::testing::Values(&kPlain, &kShare)),
                         CaseName);

TEST(CollectionInterrupt, DuringTheCopyRemovesTheTargetAndLeavesTheSource) {
  test::TempDir dir;
  const std::string db = dir.File("db");
  test::WriteSlowDatabase(db);
  const std::vector<uint8_t> source = tk::ReadFileBytes(db);
  test::Child run({HOARDSIFT_BINARY, db});
  ASSERT_TRUE(run.WaitForOutput("Mapping " + db + "~\n", milliseconds(20000))) << run.out();
  run.Signal(SIGINT);
  const int status = run.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(Contains(run.out(), "\nInterrupted. Quitting.\n")) << run.out();
  EXPECT_FALSE(Contains(run.out(), "Closing")) << run.out();
  EXPECT_FALSE(test::FileExists(db + "~"));
  EXPECT_EQ(tk::ReadFileBytes(db), source);
}

TEST(CollectionInterrupt, AfterTheRenameRemovesNothing) {
  test::TempDir dir;
  const std::string db = dir.File("db");
  tk::Shape shape = tk::MakeShape("demo", 1, 3);
  tk::WriteShape(shape, db);
  const std::vector<tk::DbImage> before = tk::ReadChain(db);
  test::Child run({HOARDSIFT_BINARY, "-v", db});
  ASSERT_TRUE(run.WaitForOutput("Resetting file permissions on " + db + "\n", milliseconds(20000)))
      << run.out();
  run.Signal(SIGINT);
  const int status = run.Wait();
  // The run may have ended before the interrupt came; either way the collected
  // database stands under its name and nothing was removed.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) != 0) {
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(Contains(run.out(), "\nInterrupted. Quitting.\n")) << run.out();
  }
  EXPECT_FALSE(test::FileExists(db + "~"));
  EXPECT_EQ(tk::CompareGraphs(before, tk::ReadDatabase(db)), "");
}

// The real program with some of its standard descriptors closed. Those left open lead
// to /dev/null, but for the error stream, which is read back.
struct ClosedRun {
  int status = 0;
  std::string err;
};
ClosedRun RunWithClosed(const std::vector<std::string>& argv, const std::vector<int>& closed) {
  int err[2];
  EXPECT_EQ(pipe(err), 0);
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err[1], 2);
    close(null);
    close(err[0]);
    close(err[1]);
    for (int fd : closed) close(fd);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(err[1]);
  ClosedRun r;
  char buffer[4096];
  for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) r.err.append(buffer, n);
  close(err[0]);
  EXPECT_EQ(waitpid(child, &r.status, 0), child);
  return r;
}

// A file opened while a standard descriptor is closed would take its number, and the
// output meant for that stream would go into the file: into the new database, for
// hoardsift's progress lines.
TEST(StandardStreams, ClosedOnesNeverBecomeAFileOfTheRun) {
  for (const std::vector<int>& closed : {std::vector<int>{1}, {0, 2}, {0, 1, 2}}) {
    SCOPED_TRACE("closed: " + std::to_string(closed.size()) + " from " + std::to_string(closed[0]));
    test::TempDir dir;
    const std::string db = dir.File("closed.db");
    tk::Shape shape = tk::MakeShape("mixed", 1, 2);
    tk::WriteShape(shape, db);
    const test::Snapshot before = test::TakeSnapshot(db);
    const ClosedRun run = RunWithClosed({HOARDSIFT_BINARY, db}, closed);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << run.err;
    const test::Aftermath after =
        test::CheckAftermath(before, test::OptionsFor(false, false), true);
    EXPECT_EQ(after.error, "");
    EXPECT_EQ(after.standing, test::Standing::kResult);
    const std::vector<uint8_t> bytes = tk::ReadFileBytes(db);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.find("Mapping"), std::string::npos);
    EXPECT_EQ(text.find("Database garbage collector"), std::string::npos);
    EXPECT_EQ(run.err, "");

    // The inspector writes its output at the end: to /dev/null, not into a closed stream.
    const ClosedRun check = RunWithClosed({HOARDSIFT_INSPECT_BINARY, "check", db}, closed);
    EXPECT_TRUE(WIFEXITED(check.status) && WEXITSTATUS(check.status) == 0) << check.status;
    EXPECT_EQ(check.err, "");
  }
}

}  // namespace
}  // namespace hs
