// The target's name in a folder that others may write: whoever may write the folder can
// put another file, or a link to one, in the place of db~ or db at any moment. Each case
// makes that swap at the worst moment, from inside the system-call table, and checks
// that the run never writes, changes the mode of or renames a file other than the one
// it created, and that the other file stays as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "testkit/testkit.h"
#include "tests/support/capture.h"
#include "tests/support/pipeline.h"

namespace hs {
namespace {

// A small database at base: a root with a string and a mutable cell.
void WriteDatabase(const std::string& path, const char* text, tk::Addr base = 0x4000000) {
  tk::DbBuilder b(tk::Layout::New(base));
  const tk::Addr s = b.String(text);
  b.Plain({tk::ShortInt(9)});  // garbage
  b.SetRoot(b.Plain({s, b.Mutable({s, 1})}));
  b.Write(path);
}

enum class Moment {
  kAfterCreate,   // db~ as soon as the run has created it
  kBeforeRename,  // db~ once the result is written, at the flush of its folder
  kAfterRename,   // db as soon as the result has taken its name
};

// The swap to make: the file under name is moved to name + ".taken" and a link to the
// victim, another user's database, put in its place.
struct Swap {
  Moment when;
  std::string name;
  std::string victim;
  bool done = false;

  void Make() {
    if (done) return;
    done = true;
    ASSERT_EQ(std::rename(name.c_str(), (name + ".taken").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
  }
};
Swap g_swap;

int OpenAndSwap(const char* path, int flags, mode_t mode) {
  const int fd = kRealSysCalls.open(path, flags, mode);
  if (fd >= 0 && (flags & O_CREAT) != 0 && g_swap.when == Moment::kAfterCreate) g_swap.Make();
  return fd;
}
int FsyncAndSwap(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && g_swap.when == Moment::kBeforeRename) {
    g_swap.Make();
  }
  return kRealSysCalls.fsync(fd);
}
int RenameAndSwap(const char* from, const char* to) {
  const int r = kRealSysCalls.rename(from, to);
  if (r == 0 && g_swap.when == Moment::kAfterRename) g_swap.Make();
  return r;
}

struct Bytes {
  std::vector<uint8_t> bytes;
  mode_t mode;
};
Bytes Read(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {tk::ReadFileBytes(path), st.st_mode & 07777};
}

TEST(TargetName, AFileSwappedIntoTheTargetsPlaceIsNeverWrittenChangedOrRenamed) {
  const struct {
    const char* what;
    Moment when;
    bool target;     // db~ is swapped, else db
    bool completes;  // else the run ends with the refusal
  } cases[] = {
      {"db~ after its creation", Moment::kAfterCreate, true, false},
      {"db~ before the rename", Moment::kBeforeRename, true, false},
      {"db after the rename", Moment::kAfterRename, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string db = dir.File("db");
    WriteDatabase(db, "collect me");
    ASSERT_EQ(chmod(db.c_str(), 0644), 0);
    const test::Snapshot before = test::TakeSnapshot(db);
    const std::string victim = dir.File("victim.db");
    // Where the run could map it: beside the source and the target.
    WriteDatabase(victim, "not yours", 0x8800000);
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    const Bytes victim_before = Read(victim);

    g_swap = Swap{c.when, c.target ? db + "~" : db, victim};
    g_sys.open = OpenAndSwap;
    g_sys.fsync = FsyncAndSwap;
    g_sys.rename = RenameAndSwap;
    // With -v the result is opened again after the rename, when db may lead elsewhere.
    const test::InProcessRun run = test::RunInProcess({"-v", db});
    g_sys = kRealSysCalls;
    ASSERT_TRUE(g_swap.done);

    const Bytes victim_after = Read(victim);
    EXPECT_TRUE(victim_after.bytes == victim_before.bytes) << "the other file was written";
    EXPECT_EQ(victim_after.mode, 0600u) << "the other file's mode was changed";
    // The file the run created, wherever it went, holds the whole result.
    EXPECT_EQ(test::CheckResultFile(before, g_swap.name + ".taken", test::OptionsFor(false, false)),
              "");
    if (c.completes) {
      EXPECT_TRUE(run.completed) << run.outcome.out << run.outcome.err;
      EXPECT_EQ(Read(g_swap.name + ".taken").mode, 0644u);
      // The report is of the result, not of what db leads to now.
      EXPECT_NE(run.outcome.out.find("Mapping " + db + "\nHeader record at: 0x06400000\n"),
                std::string::npos)
          << run.outcome.out;
    } else {
      EXPECT_FALSE(run.completed);
      EXPECT_EQ(run.outcome.status, 1);
      const std::string ending = "\n\n" + db + "~ is no longer the file this run created\n";
      ASSERT_GE(run.outcome.out.size(), ending.size()) << run.outcome.out;
      EXPECT_EQ(run.outcome.out.substr(run.outcome.out.size() - ending.size()), ending);
      struct stat st;
      ASSERT_EQ(lstat(db.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_TRUE(tk::ReadFileBytes(db) == before.db_bytes);
    }
  }
}

// What others can do to the target while it is made and what stands under db: the
// target is its owner's alone until the run gives it the source's mode, which it has
// before it takes the source's name; and until that rename db is the old database.
struct Seen {
  mode_t created = 0;
  mode_t at_rename = 0;
  bool old_database_at_rename = false;
  std::vector<uint8_t> source;
};
Seen g_seen;

int OpenAndLook(const char* path, int flags, mode_t mode) {
  const int fd = kRealSysCalls.open(path, flags, mode);
  struct stat st;
  if (fd >= 0 && (flags & O_CREAT) != 0 && fstat(fd, &st) == 0) g_seen.created = st.st_mode & 07777;
  return fd;
}
int LookAndRename(const char* from, const char* to) {
  struct stat st;
  if (lstat(from, &st) == 0) g_seen.at_rename = st.st_mode & 07777;
  g_seen.old_database_at_rename = test::FileExists(to) && tk::ReadFileBytes(to) == g_seen.source;
  return kRealSysCalls.rename(from, to);
}

TEST(TargetName, TargetIsTheOwnersAloneUntilItHasTheModeItTakesTheNameWith) {
  test::TempDir dir;
  const std::string db = dir.File("db");
  WriteDatabase(db, "collect me");
  ASSERT_EQ(chmod(db.c_str(), 0640), 0);
  g_seen = Seen{};
  g_seen.source = tk::ReadFileBytes(db);
  const mode_t umask_before = umask(0);
  g_sys.open = OpenAndLook;
  g_sys.rename = LookAndRename;
  const test::InProcessRun run = test::RunInProcess({db});
  g_sys = kRealSysCalls;
  umask(umask_before);
  ASSERT_TRUE(run.completed) << run.outcome.out << run.outcome.err;
  EXPECT_EQ(g_seen.created, 0600u);
  EXPECT_EQ(g_seen.at_rename, 0640u);
  EXPECT_TRUE(g_seen.old_database_at_rename);
  EXPECT_EQ(Read(db).mode, 0640u);
}

}  // namespace
}  // namespace hs
