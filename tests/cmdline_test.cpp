/*
 * Calls the start-up and ending code of the driver inside the test process and compares the
 * captured output, exit status and global settings with exact expectations. Most tests go through
 * the fixture's Start, which turns a word list into an argument vector for StartRun; the others
 * call OnTerminate, StatRetry or OnInterrupt directly. All of them share the globals g_settings,
 * g_target_exists and g_sys, which the fixture resets before each test. The interrupt tests also
 * need MakeTarget to run before OnInterrupt, since the handler removes only the file that was
 * noted there.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "driver/cmdline.h"
#include "driver/settings.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/sys.h"
#include "tests/support/capture.h"

namespace hs {
namespace {

const std::string kBanner =
    std::string("Database garbage collector version ") + HOARDSIFT_EXPECTED_VERSION + "\n";
// Has no newline at its end, because the usage stands alone in one expected output and is followed
// by the -s warning in another.
const std::string kUsage = "Usage: hoardsift [-c [-s]] [-v] <dbase>";

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// contents are written before the caller goes on.
void Touch(const std::string& path, const std::string& contents = "x") {
  std::ofstream(path, std::ios::binary) << contents;
}

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    g_settings = RunSettings{};
    g_target_exists = 0;
    // Tests put their own functions into this table; the real calls must be back before the next
    // test uses files.
    g_sys = kRealSysCalls;
    a_ = dir_.File("a");
    b_ = dir_.File("b");
    Touch(a_);
    Touch(b_);
    // Set explicitly, so that the mode expected later does not depend on the umask.
    chmod(a_.c_str(), 0640);
  }
  void TearDown() override { g_sys = kRealSysCalls; }

  // StartRun with the words after the program name; "A" and "B" stand for the files.
  test::Outcome Start(std::vector<std::string> words) {
    for (std::string& w : words) {
      if (w == "A") w = a_;
      if (w == "B") w = b_;
    }
    // Must come before the pointers are taken: an insertion moves the strings and would leave argv
    // pointing at the wrong memory.
    words.insert(words.begin(), "hoardsift");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    // The closing null is not counted in the argument count, as for main.
    argv.push_back(nullptr);
    return test::Capture([&] { StartRun(static_cast<int>(words.size()), argv.data()); });
  }

  test::TempDir dir_;
  std::string a_, b_;
};

TEST_F(CommandLine, WithoutADatabaseNameTheUsageEndsTheRun) {
  const std::vector<std::vector<std::string>> cases = {{}, {"-v"}, {"-s"}, {"-c", "-s", "-v"}};
  for (const auto& words : cases) {
    // SetUp runs once for the whole test, not once per case, so the settings are reset here.
    g_settings = RunSettings{};
    test::Outcome o = Start(words);
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.status, 1);
    EXPECT_FALSE(o.aborted);
    EXPECT_EQ(o.pauses, 1);
    // The usage ends the run before the -s warning would be printed.
    EXPECT_EQ(o.out, kBanner + "\n" + kUsage + "\n");
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(CommandLine, ArgumentWalk) {
  struct Case {
    std::vector<std::string> words;
    std::string dbase;  // "A" or "B"
    bool c, s, v;
    std::string progress;  // after the banner
  };
  // The warning comes after the usage, and unlike a missing name it does not end the run.
  const std::string warning = kUsage + "\nIgnoring -s flag because -c flag is absent\n";
  // The last name wins, so A B gives B, and options may follow the name. An option is matched as a
  // whole and by case: -cs is one unknown option, not -c and -s. Unknown options are reported in
  // their order and skipped; the -s warning follows them all, as it depends on the complete line.
  const std::vector<Case> cases = {
      {{"A"}, "A", false, false, false, ""},
      {{"A", "B"}, "B", false, false, false, ""},
      {{"-v", "A", "-c"}, "A", true, false, true, ""},
      {{"-c", "-s", "A", "-c"}, "A", true, true, false, ""},
      {{"-x", "A"}, "A", false, false, false, "Unknown option -x\n"},
      {{"-cs", "A"}, "A", false, false, false, "Unknown option -cs\n"},
      {{"A", "-", "-V", "--v"},
       "A",
       false,
       false,
       false,
       "Unknown option -\nUnknown option -V\nUnknown option --v\n"},
      {{"-s", "A"}, "A", false, true, false, warning},
      {{"-x", "-s", "B", "-v"}, "B", false, true, true, "Unknown option -x\n" + warning},
  };
  for (const Case& c : cases) {
    g_settings = RunSettings{};
    test::Outcome o = Start(c.words);
    const std::string& dbase = c.dbase == "A" ? a_ : b_;
    SCOPED_TRACE(c.words.size() > 0 ? c.words[0] : "");
    EXPECT_FALSE(o.ended) << o.out << o.err;
    EXPECT_EQ(o.out, kBanner + c.progress);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(g_settings.dbase, dbase);
    EXPECT_EQ(g_settings.target_name, dbase + "~");
    EXPECT_EQ(g_settings.c_flag, c.c);
    EXPECT_EQ(g_settings.s_flag, c.s);
    EXPECT_EQ(g_settings.v_flag, c.v);
  }
}

TEST_F(CommandLine, RemembersThePermissionModeOfTheDatabase) {
  test::Outcome o = Start({"A"});
  ASSERT_FALSE(o.ended);
  // The mask drops the file type bits, which the next line checks.
  EXPECT_EQ(g_settings.source_mode & 07777, 0640u);
  EXPECT_TRUE(S_ISREG(g_settings.source_mode));
}

TEST_F(CommandLine, MissingDatabaseEndsWithTheStatFailure) {
  const std::string missing = dir_.File("missing");
  test::Outcome o = Start({missing});
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, kBanner);
  EXPECT_EQ(o.err, "\nCan't continue: stat failed on " + missing + "\n" + test::ErrnoLine(ENOENT));

  // An empty word is a name too.
  o = Start({"A", ""});
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(g_settings.dbase, "");
  // A search backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the errno text open.
  EXPECT_EQ(o.err.rfind("\nCan't continue: stat failed on \n", 0), 0u) << o.err;
}

// Host memory that runs out ends the run with a message, not by an abort.
TEST_F(CommandLine, MemoryThatRunsOutEndsTheRunWithAMessage) {
  const test::Outcome o = test::Capture([] {
    try {
      throw std::bad_alloc();
    } catch (...) {
      // Called inside the handler, so that bad_alloc is the current exception, as it is when
      // terminate runs for an uncaught one.
      OnTerminate();
    }
  });
  EXPECT_TRUE(o.ended);
  EXPECT_FALSE(o.aborted);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "\nOut of memory\n" + test::ErrnoLine(ENOMEM));
}

TEST_F(CommandLine, LeftoverTargetEndsTheRunAndTouchesNeitherFile) {
  Touch(a_ + "~", "old target");
  test::Outcome o = Start({"A"});
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("\nCan't continue: " + a_ + "~ already exists\n", 0), 0u) << o.err;
  EXPECT_EQ(test::FileContents(a_), "x");
  EXPECT_EQ(test::FileContents(a_ + "~"), "old target");
}

TEST_F(CommandLine, StatIsTriedAgainWhileInterrupted) {
  // Static, so that the lambda can use it without a capture. Three calls fail with EINTR and the
  // fourth reaches the real stat, which leaves the count at 0.
  static int interrupted;
  interrupted = 3;
  g_sys.stat = [](const char* path, struct stat* st) {
    if (interrupted > 0) {
      --interrupted;
      errno = EINTR;
      return -1;
    }
    return kRealSysCalls.stat(path, st);
  };
  struct stat st;
  EXPECT_EQ(StatRetry(a_.c_str(), &st), 0);
  EXPECT_EQ(interrupted, 0);
  errno = 0;
  EXPECT_EQ(StatRetry(dir_.File("none").c_str(), &st), -1);
  // Any error but an interruption must come back to the caller with errno intact; here it is
  // ENOENT.
  EXPECT_EQ(errno, ENOENT);
}

// Makes path, created now, the target that the run created.
void MakeTarget(const std::string& path) {
  Touch(path);
  g_settings.target_name = path;
  struct stat st;
  const int file = open(path.c_str(), O_RDONLY);
  // Takes the descriptor, so what is noted belongs to this file and not to whatever bears the name
  // later. Callers set g_target_exists themselves.
  ASSERT_TRUE(NoteTargetFile(file, &st));
  close(file);
}

TEST_F(CommandLine, InterruptRemovesTheTargetOnlyWhileItExists) {
  MakeTarget(a_ + "~");

  // Before the target is made: nothing is removed.
  test::Outcome o = test::Capture([] { OnInterrupt(2); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.pauses, 1);
  EXPECT_EQ(o.out, "\nInterrupted. Quitting.\n");
  EXPECT_TRUE(test::FileExists(g_settings.target_name));

  // While it exists: it is removed.
  g_target_exists = 1;
  o = test::Capture([] { OnInterrupt(2); });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "\nInterrupted. Quitting.\n");
  EXPECT_FALSE(test::FileExists(g_settings.target_name));
  EXPECT_EQ(g_target_exists, 0);
}

// Another file or a link put in the target's place since the run created it is not the
// run's to remove.
TEST_F(CommandLine, InterruptLeavesAFileThatTookTheTargetsName) {
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "file");
    const std::string target = a_ + "~";
    MakeTarget(target);
    // The noted file lives on under another name, so its inode number cannot pass to the file made
    // next. The link leads to that same file, so a check that followed links would take it for the
    // target.
    ASSERT_EQ(rename(target.c_str(), (target + ".moved").c_str()), 0);
    if (link) {
      ASSERT_EQ(symlink((target + ".moved").c_str(), target.c_str()), 0);
    } else {
      Touch(target, "someone else's");
    }
    g_target_exists = 1;
    test::Outcome o = test::Capture([] { OnInterrupt(2); });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "\nInterrupted. Quitting. Warning: unable to remove " + target + "\n");
    EXPECT_TRUE(test::FileExists(target));
    EXPECT_TRUE(test::FileExists(target + ".moved"));
    std::remove(target.c_str());
    std::remove((target + ".moved").c_str());
  }
}

TEST_F(CommandLine, InterruptThatCannotRemoveTheTargetSaysSo) {
  MakeTarget(a_ + "~");
  g_target_exists = 1;
  g_sys.remove = [](const char*) {
    errno = EBUSY;
    return -1;
  };
  test::Outcome o = test::Capture([] { OnInterrupt(2); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "\nInterrupted. Quitting. Warning: unable to remove " + a_ + "~\n");
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(test::FileExists(a_ + "~"));
  // The flag stays set because the file is still there; after a successful removal it is 0.
  EXPECT_NE(g_target_exists, 0);
}

}  // namespace
}  // namespace hs
