// The collection run in the test process: its output line by line, the permission
// mode, and the failures of its own steps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "driver/cmdline.h"
#include "driver/run.h"
#include "driver/settings.h"
#include "platform/sys.h"
#include "platform/window.h"
#include "testkit/testkit.h"
#include "tests/support/capture.h"

namespace hs {
namespace {

const std::string kBanner =
    std::string("Database garbage collector version ") + HOARDSIFT_EXPECTED_VERSION + "\n";

test::Outcome RunHoardsift(std::vector<std::string> args) {
  std::vector<char*> argv;
  static char name[] = "hoardsift";
  argv.push_back(name);
  for (std::string& a : args) argv.push_back(a.data());
  ResetWindow();  // a run leaves its source's header and the parents mapped
  return test::Capture([&] {
    StartRun(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(CollectionRun(), 0);
  });
}

// A small database: a root with a string, a mutable cell and some garbage.
std::string WriteSmall(const test::TempDir& dir) {
  tk::DbBuilder b;
  const tk::Addr s = b.String("hoard");
  b.Plain({tk::ShortInt(9)});  // garbage
  const tk::Addr m = b.Mutable({s, 1});
  b.SetRoot(b.Plain({s, m, tk::ShortInt(4)}));
  const std::string db = dir.File("small.db");
  b.Write(db);
  return db;
}

TEST(Run, OutputOfAPlainRunLineByLine) {
  test::TempDir dir;
  const std::string db = WriteSmall(dir);
  const std::vector<tk::DbImage> before = tk::ReadChain(db);
  test::Outcome o = RunHoardsift({db});
  ASSERT_FALSE(o.ended) << o.out << o.err;
  EXPECT_EQ(o.out, kBanner + "Mapping " + db + "\nMapping " + db +
                       "~\nCode segments: SPARC=0, interpretted=0, other=0\n" + db +
                       "~:393216 bytes\nClosing " + db + "~ now\n\nRenaming " + db + "~ to " + db +
                       "\nResetting file permissions on " + db + "\n");
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(test::FileExists(db + "~"));
  const tk::DbImage result = tk::ReadDatabase(db);
  EXPECT_EQ(tk::CompareGraphs(before, result, {.copy_order = true}), "");
  // The result lives in the first free range beside the source's.
  EXPECT_EQ(result.header.header, 0x6400000u);
}

TEST(Run, VerboseRunReportsBothHeadersAndShareReportsItsTotals) {
  test::TempDir dir;
  const std::string db = WriteSmall(dir);
  test::Outcome o = RunHoardsift({"-v", "-c", db});
  ASSERT_FALSE(o.ended) << o.out << o.err;
  const std::string source_report = "Mapping " + db + "\nHeader record at: 0x04000000\n";
  const std::string sharing = "Sharing ...\n";
  const std::string target = "Mapping " + db + "~\n";
  const std::string result_report = "Mapping " + db + "\nHeader record at: 0x06400000\n";
  const size_t a = o.out.find(source_report), b = o.out.find(sharing), c = o.out.find(target),
               d = o.out.find("Renaming "), e = o.out.find(result_report),
               f = o.out.find("Resetting file permissions on ");
  ASSERT_NE(a, std::string::npos) << o.out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_LT(d, e);
  EXPECT_LT(e, f);
  EXPECT_NE(e, std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Total Objects      2, Total Shared      0\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("malloc space allocated = "), std::string::npos);
}

TEST(Run, ShareWithoutVerbosePrintsOnlyTheTwoSharingLines) {
  test::TempDir dir;
  const std::string db = WriteSmall(dir);
  test::Outcome o = RunHoardsift({"-c", db});
  ASSERT_FALSE(o.ended) << o.out << o.err;
  EXPECT_NE(o.out.find("Mapping " + db +
                       "\nSharing ...\nTotal Objects      2, Total Shared      0\n"
                       "Mapping " +
                       db + "~\n"),
            std::string::npos)
      << o.out;
}

TEST(Run, PermissionModeOfTheSourceIsPutBack) {
  test::TempDir dir;
  const std::string db = WriteSmall(dir);
  ASSERT_EQ(chmod(db.c_str(), 0640), 0);
  test::Outcome o = RunHoardsift({db});
  ASSERT_FALSE(o.ended) << o.out << o.err;
  struct stat st;
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

int FailRename(const char*, const char*) {
  errno = EXDEV;
  return -1;
}
int FailFchmod(int, mode_t) {
  errno = EPERM;
  return -1;
}

TEST(Run, FailedRenameLeavesTheOldDatabaseAndTheCompleteResultBesideIt) {
  test::TempDir dir;
  const std::string db = WriteSmall(dir);
  const std::vector<uint8_t> source = tk::ReadFileBytes(db);
  const std::vector<tk::DbImage> before = tk::ReadChain(db);
  g_sys.rename = FailRename;
  test::Outcome o = RunHoardsift({db});
  g_sys = kRealSysCalls;
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "\nUnable to rename " + db + "~ to " + db + "\n" + test::ErrnoLine(EXDEV));
  EXPECT_EQ(tk::ReadFileBytes(db), source);
  EXPECT_EQ(tk::CompareGraphs(before, tk::ReadDatabase(db + "~")), "");
}

TEST(Run, PermissionFailureComesAfterTheDatabaseIsReplaced) {
  test::TempDir dir;
  const std::string db = WriteSmall(dir);
  const std::vector<tk::DbImage> before = tk::ReadChain(db);
  g_sys.fchmod = FailFchmod;
  test::Outcome o = RunHoardsift({db});
  g_sys = kRealSysCalls;
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "\nWarning: couldn't reset file permissions for " + db + "\n" + test::ErrnoLine(EPERM));
  EXPECT_FALSE(test::FileExists(db + "~"));
  EXPECT_EQ(tk::CompareGraphs(before, tk::ReadDatabase(db)), "");
}

int g_fsyncs;
int CountingFsync(int fd) {
  ++g_fsyncs;
  return kRealSysCalls.fsync(fd);
}
int FailFolderFsync(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return kRealSysCalls.fsync(fd);
}

TEST(Run, FlushesTheFileAndItsFolderBeforeTheOldDatabaseIsReplaced) {
  test::TempDir dir;
  const std::string db = WriteSmall(dir);
  g_fsyncs = 0;
  g_sys.fsync = CountingFsync;
  test::Outcome o = RunHoardsift({db});
  g_sys = kRealSysCalls;
  ASSERT_FALSE(o.ended) << o.out << o.err;
  // The target file at its commit, its folder before the rename, and after it.
  EXPECT_EQ(g_fsyncs, 3);

  // A folder that cannot be flushed stops the run before the source is replaced.
  const std::string db2 = dir.File("second.db");
  const std::vector<uint8_t> source = tk::ReadFileBytes(db);
  tk::WriteFileBytes(db2, source);
  g_settings = RunSettings{};
  g_sys.fsync = FailFolderFsync;
  o = RunHoardsift({db2});
  g_sys = kRealSysCalls;
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.err, "\nUnable to flush the folder of " + db2 + "~\n" + test::ErrnoLine(EIO));
  EXPECT_EQ(tk::ReadFileBytes(db2), source);
}

}  // namespace
}  // namespace hs
