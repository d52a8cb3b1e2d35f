// The collection run in the test process: its output line by line, the permission
// mode, and the failures of its own steps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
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

// Runs whole collections inside the test process and checks what they print, what they leave on
// disk and how they end. A test writes a small database into a temporary folder, runs the
// collector on it through RunHoardsift, and compares the captured output, the files and the object
// graphs with what was read before the run. Failures of single system calls are made by putting a
// substitute into the global table g_sys. That table outlives a run, so a test that changes it
// copies kRealSysCalls back right after the run, before its checks.
const std::string kBanner =
    std::string("Database garbage collector version ") + HOARDSIFT_EXPECTED_VERSION + "\n";

// Takes the arguments by value because argv needs writable character pointers: they point into
// these strings, which live until Capture has returned. The settings are global too, so they start
// from defaults here; otherwise an option such as -v would carry over into the next run of the
// same process. A run that returns must return 0, while one that stops early shows in the
// outcome's ended, status and err.
test::Outcome RunHoardsift(std::vector<std::string> args) {
  std::vector<char*> argv;
  static char name[] = "hoardsift";
  argv.push_back(name);
  for (std::string& a : args) argv.push_back(a.data());
  ResetWindow();  // a run leaves its source's header and the parents mapped
  g_settings = RunSettings{};
  return test::Capture([&] {
    StartRun(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(CollectionRun(), 0);
  });
}

// A small database: a root with a string, a mutable cell and some garbage.
std::string WriteSmall(const test::TempDir& dir) {
  // The string is reached both from the root and through the mutable cell, so a graph comparison
  // also meets a shared object. The plain object holding 9 is referred to by nothing, which makes
  // it the garbage.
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
  // Read before the run, because the run puts its result under this same name.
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
  // The two header reports begin with the same "Mapping" line and differ only in the address,
  // 0x04000000 for the source and 0x06400000 for the result, so each search finds its own. A text
  // that is not found gives npos, the largest size_t, so a missing one fails the comparison in
  // which it stands on the left.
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
  // Searched for as one unbroken piece, so a header report or any other line between these would
  // make the test fail.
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
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky: a
  // regular file's 0100640 becomes 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A name that is a symbolic link: the database it leads to is collected beside itself,
// and the link goes on leading to it; the messages name the files actually made.
TEST(Run, LinkedDatabaseIsCollectedWhereItLies) {
  // The name in the messages is the link's folder joined with the link's text, not tidied up:
  // sub/link.db holding ../real/small.db is reported as sub/../real/small.db.
  const struct {
    const char* what;
    std::string link;                                        // the name given, in the folder
    std::vector<std::pair<std::string, std::string>> links;  // name -> text ("@" the folder)
    std::string named;  // how the messages name the real file, in the folder
  } cases[] = {
      {"beside", "link.db", {{"link.db", "real/small.db"}}, "real/small.db"},
      {"absolute", "link.db", {{"link.db", "@/real/small.db"}}, "real/small.db"},
      {"link to a link", "a.db", {{"b.db", "real/small.db"}, {"a.db", "b.db"}}, "real/small.db"},
      {"from a subfolder",
       "sub/link.db",
       {{"sub/link.db", "../real/small.db"}},
       "sub/../real/small.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    ASSERT_EQ(mkdir(dir.File("real").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
    const std::string real = dir.File("real/small.db");
    // Moves the database away from the top folder, so that only the links lead to it from there.
    std::rename(WriteSmall(dir).c_str(), real.c_str());
    const std::vector<tk::DbImage> before = tk::ReadChain(real);
    for (const auto& [name, text] : c.links) {
      // A leading "@" becomes the temporary folder's path, which is known only now:
      // "@/real/small.db" gives an absolute link. Other texts stay relative, and the system
      // resolves them from the folder that holds the link.
      const std::string t = text[0] == '@' ? dir.path() + text.substr(1) : text;
      ASSERT_EQ(symlink(t.c_str(), dir.File(name).c_str()), 0);
    }
    test::Outcome o = RunHoardsift({dir.File(c.link)});
    ASSERT_FALSE(o.ended) << o.out << o.err;
    const std::string named = dir.File(c.named);
    EXPECT_EQ(o.out, kBanner + "Mapping " + named + "\nMapping " + named +
                         "~\nCode segments: SPARC=0, interpretted=0, other=0\n" + named +
                         "~:393216 bytes\nClosing " + named + "~ now\n\nRenaming " + named +
                         "~ to " + named + "\nResetting file permissions on " + named + "\n");
    struct stat st;
    // lstat looks at the link itself where stat would follow it, so a result renamed over the link
    // would show here as a regular file.
    ASSERT_EQ(lstat(dir.File(c.link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_FALSE(test::FileExists(real + "~"));
    EXPECT_EQ(tk::CompareGraphs(before, tk::ReadDatabase(dir.File(c.link)), {.copy_order = true}),
              "");
  }
}

// Refuses only opens that may create a file, so the source can still be opened and the run gets as
// far as making its target.
int FailCreate(const char* path, int flags, mode_t mode) {
  if ((flags & O_CREAT) != 0) {
    errno = EACCES;
    return -1;
  }
  return kRealSysCalls.open(path, flags, mode);
}

TEST(Run, LinkThatLeadsNowhereOrIntoAFolderThatCannotBeWritten) {
  test::TempDir dir;
  const std::string link = dir.File("link.db");
  // The link itself exists but its target does not, so following it gives ENOENT; the message
  // names the link as it was given.
  ASSERT_EQ(symlink("missing.db", link.c_str()), 0);
  test::Outcome o = RunHoardsift({link});
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.err, "\nCan't continue: stat failed on " + link + "\n" + test::ErrnoLine(ENOENT));

  // The target is to be made beside the real file, and it is that name that fails.
  ASSERT_EQ(mkdir(dir.File("real").c_str(), 0755), 0);
  const std::string real = dir.File("real/small.db");
  std::rename(WriteSmall(dir).c_str(), real.c_str());
  ASSERT_EQ(symlink("real/small.db", dir.File("other.db").c_str()), 0);
  g_sys.open = FailCreate;
  o = RunHoardsift({dir.File("other.db")});
  g_sys = kRealSysCalls;
  EXPECT_TRUE(o.ended);
  // Compares from the last blank line to the end, which leaves out the progress lines before the
  // message. This message is expected in the standard output, not in err.
  EXPECT_EQ(o.out.substr(o.out.rfind("\n\n")), "\n\nUnable to create " + real + "~\n");
}

TEST(Run, OtherHardLinksAreNamedAndKeepTheOldDatabase) {
  test::TempDir dir;
  const std::string db = WriteSmall(dir);
  const std::string other = dir.File("other.db");
  // Both names now lead to one inode. The rename at the end of the run gives db a new file, and
  // other.db keeps the old one, byte for byte.
  ASSERT_EQ(link(db.c_str(), other.c_str()), 0);
  const std::vector<uint8_t> source = tk::ReadFileBytes(db);
  test::Outcome o = RunHoardsift({db});
  ASSERT_FALSE(o.ended) << o.out << o.err;
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test: the warning must stand between the banner and the first "Mapping" line.
  EXPECT_EQ(o.out.rfind(kBanner + "Warning: " + db +
                            " has 2 hard links; the other names will keep the old database\n"
                            "Mapping " +
                            db + "\n",
                        0),
            0u)
      << o.out;
  EXPECT_EQ(tk::ReadFileBytes(other), source);
}

// Serves as user and as group number, and appears as "was 65534" in the expected warnings.
constexpr uid_t kNobody = 65534;

// fchown as a user who may not give files away, and who belongs to no group but its
// own when member is false.
bool g_member;
// An id of -1 means "leave as it is", and asking for the id the file already has is allowed too.
// One forbidden id refuses the whole call: for a file of user 0, a request for owner and group
// 65534 together fails even for a member, so the member's case gets its group only by a request
// that does not change the owner.
int FchownAsUser(int fd, uid_t owner, gid_t group) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if ((owner != static_cast<uid_t>(-1) && owner != st.st_uid) ||
      (!g_member && group != static_cast<gid_t>(-1) && group != st.st_gid)) {
    errno = EPERM;
    return -1;
  }
  return kRealSysCalls.fchown(fd, owner, group);
}

TEST(Run, OwnerAndGroupArePutBackWhereTheUserMay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another owner";
  const struct {
    const char* what;
    bool as_root;
    bool member;
    uid_t owner;  // of the result
    gid_t group;
    std::string warnings;  // with %s for the database's name
  } cases[] = {
      {"root", true, false, kNobody, kNobody, ""},
      {"a member of the group", false, true, 0, kNobody,
       "Warning: couldn't reset file owner for %s (was 65534, now 0)\n"},
      {"neither", false, false, 0, 0,
       "Warning: couldn't reset file owner for %s (was 65534, now 0)\n"
       "Warning: couldn't reset file group for %s (was 65534, now 0)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string db = WriteSmall(dir);
    ASSERT_EQ(chown(db.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(db.c_str(), 0660), 0);
    g_member = c.member;
    if (!c.as_root) g_sys.fchown = FchownAsUser;
    test::Outcome o = RunHoardsift({db});
    g_sys = kRealSysCalls;
    ASSERT_FALSE(o.ended) << o.out << o.err;
    std::string warnings = c.warnings;
    // Searches from the start again after each replacement until no "%s" is left, so the
    // database's name must not contain one itself.
    for (size_t at; (at = warnings.find("%s")) != std::string::npos;) warnings.replace(at, 2, db);
    const std::string tail = "Resetting file permissions on " + db + "\n" + warnings;
    // The min keeps the subtraction from wrapping when the output is shorter than the tail; the
    // whole output is then compared. For root the tail has no warnings, so this also shows that
    // none follows.
    EXPECT_EQ(o.out.substr(o.out.size() - std::min(o.out.size(), tail.size())), tail);
    struct stat st;
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
  }
}

// The errno set here matters as much as the result, since the run prints its text and the test
// expects that line.
int FailRename(const char*, const char*) {
  errno = EXDEV;
  return -1;
}
int FailFchmod(int, mode_t) {
  errno = EPERM;
  return -1;
}

// Sets or clears the immutable flag of the file at path; false where it cannot.
bool SetImmutable(const std::string& path, bool on) {
  // Opening for reading is enough for these requests, and a file that is already immutable could
  // not be opened for writing when the flag is to be cleared.
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // Changes the one bit and keeps the file's other flags. If they could not be read, done is false
  // and the next line writes nothing back.
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return done;
}

// A rename that fails, also over a database that the system will not let go, leaves that
// database as it was and the complete result beside it.
TEST(Run, FailedRenameLeavesTheOldDatabaseAndTheCompleteResultBesideIt) {
  // The substitute rename comes first, so it has been checked even where the second round has to
  // skip the test.
  for (bool immutable : {false, true}) {
    SCOPED_TRACE(immutable ? "immutable database" : "failing rename");
    test::TempDir dir;
    const std::string db = WriteSmall(dir);
    const std::vector<uint8_t> source = tk::ReadFileBytes(db);
    const std::vector<tk::DbImage> before = tk::ReadChain(db);
    if (!immutable) {
      g_sys.rename = FailRename;
    } else if (!SetImmutable(db, true)) {
      GTEST_SKIP() << "the file system or the user cannot make files immutable";
    }
    test::Outcome o = RunHoardsift({db});
    g_sys = kRealSysCalls;
    // Cleared before anything else, because an immutable file cannot be removed, not even by root,
    // and the temporary folder has to go at the end of the round.
    if (immutable) SetImmutable(db, false);
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.status, 1);
    // The system itself refuses to rename over an immutable file with EPERM, while EXDEV comes
    // from FailRename.
    EXPECT_EQ(o.err, "\nUnable to rename " + db + "~ to " + db + "\n" +
                         test::ErrnoLine(immutable ? EPERM : EXDEV));
    EXPECT_EQ(tk::ReadFileBytes(db), source);
    EXPECT_EQ(tk::CompareGraphs(before, tk::ReadDatabase(db + "~")), "");
  }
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
  // The target's name is gone although the run ended with status 1: the rename was already done
  // when fchmod failed.
  EXPECT_FALSE(test::FileExists(db + "~"));
  EXPECT_EQ(tk::CompareGraphs(before, tk::ReadDatabase(db)), "");
}

int g_fsyncs;
int CountingFsync(int fd) {
  ++g_fsyncs;
  return kRealSysCalls.fsync(fd);
}
// Tells a folder from a file by its descriptor and fails only for folders, so the flush of the
// target file succeeds and the run stops at the folder.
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
  // The counter is global, so it starts from zero for this run.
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
  // The second source is a copy of the first run's result, itself a complete database.
  tk::WriteFileBytes(db2, source);
  g_settings = RunSettings{};
  g_sys.fsync = FailFolderFsync;
  o = RunHoardsift({db2});
  g_sys = kRealSysCalls;
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.err, "\nUnable to flush the folder of " + db2 + "~\n" + test::ErrnoLine(EIO));
  // The flush fails before the rename, so the source still has its old bytes.
  EXPECT_EQ(tk::ReadFileBytes(db2), source);
}

}  // namespace
}  // namespace hs
