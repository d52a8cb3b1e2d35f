/*
 * Opens database files with OpenMappedDatabase in its three kinds of mode (0, source and target)
 * and checks what it prints, how the run ends, what the headers hold and which views are mapped.
 * The files are built field by field with Crafted, or written as raw bytes, in a temporary
 * directory, and the open runs under test::Capture so that an ended run becomes an Outcome to
 * inspect. Two pieces of state are shared by the whole process: the g_sys table, whose replaced
 * entries must be put back, and the address window, which must be reset before another file is
 * opened at the same address. Cases that could fault, wait for ever or lower a process limit run
 * in a forked child, which reports through its exit status.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "platform/primitives.h"
#include "platform/sys.h"
#include "store/format.h"
#include "store/store.h"
#include "tests/support/capture.h"
#include "tests/support/crafted.h"
#include "tests/support/inspect_run.h"
#include "tests/support/process.h"
#include "tests/support/store_probe.h"

namespace hs {
namespace {

// The allocation of the target that a test copies into.
TargetAllocation g_alloc;

using test::Crafted;
using test::FileBytes;
using test::kPage;
using test::WordAt;

// Runs the open under Capture and hands back the header through a captured local. The result stays
// null when the run ends inside OpenMappedDatabase, because the assignment is then never reached,
// so callers check o->ended before they use it.
DatabaseHeader* Open(const std::string& path, Word mode, test::Outcome* o) {
  DatabaseHeader* h = nullptr;
  *o = test::Capture([&] { h = OpenMappedDatabase(path.c_str(), mode); });
  return h;
}

// Records the system calls that open and close files.
struct FileSpy {
  // The replacement lambdas capture nothing and so reach the lists through these static pointers.
  // Only one spy can be live at a time: a second one would redirect the recording of the first.
  static inline std::vector<int>* opened;
  static inline std::vector<int>* closed;
  std::vector<int> opens, closes;
  FileSpy() {
    opened = &opens;
    closed = &closes;
    g_sys.open = [](const char* p, int f, mode_t m) {
      const int fd = kRealSysCalls.open(p, f, m);
      // A refused open gives no descriptor and is left out, so the size of the list is the number
      // of files really opened.
      if (fd >= 0) opened->push_back(fd);
      return fd;
    };
    g_sys.close = [](int fd) {
      // The descriptor is noted before the real close, so a close that fails is listed as well.
      closed->push_back(fd);
      return kRealSysCalls.close(fd);
    };
  }
  // Both entries must go back before the lists are destroyed; a later call through the spy's
  // lambdas would write through dangling pointers.
  ~FileSpy() {
    g_sys.open = kRealSysCalls.open;
    g_sys.close = kRealSysCalls.close;
  }
};

constexpr int kFaulted = 42;  // exit status of a child whose write faulted

// Makes every read-write open fail with the error given, as for a file that may only
// be read; the entry is put back with g_sys.open = kRealSysCalls.open.
void RefuseReadWriteOpens(int error) {
  // Static because the lambda below has no captures; the value lives on after this function
  // returns.
  static int refusal;
  refusal = error;
  g_sys.open = [](const char* p, int f, mode_t m) {
    // The access mode is a field of two bits and not a set of flags, hence the mask before the
    // comparison. An O_RDONLY open goes through to the real call, so a fallback to reading can
    // still succeed.
    if ((f & O_ACCMODE) == O_RDWR) {
      errno = refusal;
      return -1;
    }
    return kRealSysCalls.open(p, f, m);
  };
}

// F_GETFD changes nothing and fails for a descriptor that is not open, which makes it a plain
// probe.
bool IsOpen(Word fd) {
  return fcntl(static_cast<int>(fd), F_GETFD) != -1;
}

// The files are saved from the oldest to the youngest because each child is given its parent's
// Crafted record. The parent records a length of 0x30000 (196608) while its file has four 64 KB
// pages (262144), and the child names another CPU type; both only produce text and the open goes
// on.
TEST(StoreOpen, ChainOfThreeInTheDescribedOrder) {
  test::TempDir dir;
  const std::string c = dir.File("c.db"), p = dir.File("p.db"), g = dir.File("g.db");
  Crafted gdb(0x8800000);
  gdb.Save(g);
  Crafted pdb(0x6400000);
  pdb.Parent(g, gdb).Pages(4, false).Set(16, 0x30000).Save(p);
  Crafted cdb(0x4000000);
  cdb.Parent(p, pdb).Text(144, "ALPHA", 32).Save(c);

  FileSpy files;
  test::Outcome o;
  DatabaseHeader* h = Open(c, OPEN_GC_SOURCE, &o);
  ASSERT_FALSE(o.ended) << o.out << o.err;
  EXPECT_EQ(o.out, "Mapping " + c +
                       "\n"
                       "Database   CPU type = ALPHA\n"
                       "Executable CPU type = WNT - i386\n"
                       "Ignoring incompatibility!\n"
                       "Mapping " +
                       p + "\n" + p +
                       ":File length 262144 does not agree with recorded length 196608\n"
                       "Mapping " +
                       g + "\n");
  ASSERT_EQ(files.opens.size(), 3u);
  // The grandparent is closed inside the parent's open, then the parent, then the
  // source itself.
  EXPECT_EQ(files.closes, (std::vector<int>{files.opens[2], files.opens[1], files.opens[0]}));

  // Each header is found at the address that its own file names, and parent_header leads from one
  // to the next until it is 0 at the grandparent.
  ASSERT_EQ(AddressOf(h), 0x4000000u);
  DatabaseHeader* ph = HeaderAt(h->parent_header);
  ASSERT_EQ(AddressOf(ph), 0x6400000u);
  DatabaseHeader* gh = HeaderAt(ph->parent_header);
  ASSERT_EQ(AddressOf(gh), 0x8800000u);
  EXPECT_EQ(gh->parent_header, 0u);
  for (DatabaseHeader* d : {h, ph, gh}) EXPECT_EQ(d->file_handle, INVALID_FILE);
  // Only the database that was asked for carries the source mode; its ancestors are opened with
  // mode 0.
  EXPECT_EQ(h->mode, OPEN_GC_SOURCE);
  EXPECT_EQ(ph->mode, 0u);
  EXPECT_EQ(gh->mode, 0u);
  EXPECT_EQ(std::string(DatabasePath(ph)), p);
  // The spaces form a chain of their own: next holds the address of the parent's space record and
  // not of the parent's header.
  EXPECT_EQ(h->space.next, WindowAddr(&ph->space));
  EXPECT_EQ(ph->space.next, WindowAddr(&gh->space));
  EXPECT_EQ(gh->space.next, 0u);
  // No entry was set in either area, so low and high coincide at each bottom: base + 0x400000 for
  // i and base + 0x40000 for m.
  EXPECT_EQ(h->space.base, 0x4000000u);
  EXPECT_EQ(h->space.i_low, 0x4400000u);
  EXPECT_EQ(h->space.i_high, 0x4400000u);
  EXPECT_EQ(h->space.m_low, 0x4040000u);
  EXPECT_EQ(h->space.m_high, 0x4040000u);
}

// Neighbouring entries share one view only if their file pages also follow each other upwards.
// Entries 7, 8, 9 give one view of three pages from file page 7, while 7, 9 and 8, 7 give two
// views each, although their memory pages are adjacent. A NO_PAGE entry takes up a memory page
// without being mapped, so it ends a run.
TEST(StoreOpen, PageRunsMapAsSingleViews) {
  struct View {
    Word page;  // memory page of the area
    Word pages;
    Word file_page;
  };
  const struct Case {
    std::vector<Word> entries;
    std::vector<View> views;
  } cases[] = {
      {{7, 8, 9}, {{0, 3, 7}}},
      {{7, 9}, {{0, 1, 7}, {1, 1, 9}}},
      {{8, 7}, {{0, 1, 8}, {1, 1, 7}}},
      {{7, NO_PAGE, 8}, {{0, 1, 7}, {2, 1, 8}}},
      {{NO_PAGE, 8 | PAGE_DIRTY, 9}, {{1, 2, 8}}},
      {{0xABCD0007, 8}, {{0, 2, 7}}},  // bits other than the page number play no part
      {{}, {}},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string path = dir.File("s.db");
    Crafted db(0x4000000);
    // Ten pages make file pages 0 to 9 exist, which covers the highest entry used in the cases.
    db.Pages(10);
    for (size_t k = 0; k < c.entries.size(); ++k) db.IEntry(k, c.entries[k]);
    db.Save(path);
    test::ViewSpy spy;
    test::Outcome o;
    DatabaseHeader* h = Open(path, OPEN_GC_SOURCE, &o);
    ASSERT_FALSE(o.ended) << o.out << o.err;
    EXPECT_EQ(o.out, "Mapping " + path + "\n");
    // The sizes must agree before the loop below indexes both lists.
    ASSERT_EQ(spy.calls.size(), c.views.size()) << "entries " << c.entries.size();
    for (size_t v = 0; v < c.views.size(); ++v) {
      EXPECT_EQ(spy.calls[v].address, db.i_bottom() + kPage * c.views[v].page);
      EXPECT_EQ(spy.calls[v].length, uint64_t{kPage} * c.views[v].pages);
      EXPECT_EQ(spy.calls[v].offset, int64_t{kPage} * c.views[v].file_page);
      // Each page shows its file page.
      for (Word n = 0; n < c.views[v].pages; ++n) {
        // The pages carry their own file page number: for entries 7, 8, 9 the third memory page
        // must read 0x1000 + 7 + 2 = 0x1009. A view at the wrong offset would show another number.
        EXPECT_EQ(LoadWord(db.i_bottom() + kPage * (c.views[v].page + n) + 0x100),
                  0x1000 + c.views[v].file_page + n);
      }
    }
    // Nothing else of the area is mapped; only the tables and the header were read.
    const size_t mapped = c.views.size();
    EXPECT_EQ(test::UsedRegions(h->i_area.bottom, h->i_area.top).size(), mapped);
    EXPECT_EQ(test::UsedRegions(h->m_area.bottom, h->m_area.top).size(), 0u);
    // The next case uses the address 0x4000000 again and needs it to be free.
    ResetWindow();
  }
}

// The m area is copy-on-write in every case, and the i area is read-only with mode 0 alone. One
// page is set in each area, so exactly two views are expected, i first and m second.
TEST(StoreOpen, ProtectionsOfEachMode) {
  test::TempDir dir;
  const std::string path = dir.File("s.db");
  Crafted db(0x4000000);
  db.Pages(6).IEntry(0, 4).MEntry(0, 5).Save(path);
  // Compared with the file after all three modes have written to their views, to show that no
  // store went through to the disk.
  const std::vector<unsigned char> before = FileBytes(path);
  const struct {
    Word mode;
    bool i_writable;
  } cases[] = {{0, false}, {OPEN_GC_SOURCE, true}, {OPEN_GC_TARGET | OPEN_WRITE, true}};
  for (const auto& c : cases) {
    test::ViewSpy spy;
    test::Outcome o;
    DatabaseHeader* h = Open(path, c.mode, &o);
    ASSERT_FALSE(o.ended) << o.out << o.err;
    EXPECT_EQ(h->i_area.protection, c.i_writable ? PAGE_WRITECOPY : PAGE_READONLY);
    EXPECT_EQ(h->m_area.protection, PAGE_WRITECOPY);
    ASSERT_EQ(spy.calls.size(), 2u);
    EXPECT_EQ(spy.calls[0].writable, c.i_writable);
    EXPECT_TRUE(spy.calls[1].writable);
    // Writes into the copy-on-write views stay in memory.
    StoreWord(db.m_bottom(), 0xFEEDF00D);
    EXPECT_EQ(LoadWord(db.m_bottom()), 0xFEEDF00Du);
    if (c.i_writable) {
      StoreWord(db.i_bottom() + 8, 0xFEEDF00D);
    } else {
      // A write into the read-only view faults, in a child of its own.
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        struct sigaction fault = {};
        // The handler must not return: the faulting store would be run again and fault again. The
        // status 42 tells the fault from the normal exit with 0 below.
        fault.sa_handler = [](int) { _exit(kFaulted); };
        sigaction(SIGSEGV, &fault, nullptr);
        StoreWord(db.i_bottom() + 8, 0xFEEDF00D);
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), kFaulted);
      // The parent's view is untouched: file page 4 still reads 0x1000 + 4.
      EXPECT_EQ(LoadWord(db.i_bottom() + 8), 0x1004u);
    }
    // The target keeps its file open for the commit; the others close theirs.
    const bool target = (c.mode & OPEN_GC_TARGET) != 0;
    // Only the source open leaves INVALID_FILE in its header. With mode 0 the field still holds a
    // handle when the open returns; in the chain test the parents' handles read INVALID_FILE only
    // after the child's open has closed them.
    EXPECT_EQ(h->file_handle != INVALID_FILE, c.mode != OPEN_GC_SOURCE);
    if (target) {
      EXPECT_TRUE(IsOpen(h->file_handle));
    }
    ResetWindow();
  }
  EXPECT_EQ(FileBytes(path), before);
}

// Only a source may be older than the program: 329 opens with a warning under OPEN_GC_SOURCE and
// is refused in the two other modes. A newer file, 331, is refused in all three.
TEST(StoreOpen, VersionsOtherThan330) {
  const struct {
    Word mode;
    int32_t version;
    bool opens;
  } cases[] = {
      {OPEN_GC_SOURCE, 329, true},
      {OPEN_GC_SOURCE, 331, false},
      {0, 329, false},
      {0, 331, false},
      {OPEN_GC_TARGET | OPEN_WRITE, 329, false},
      {OPEN_GC_TARGET | OPEN_WRITE, 331, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const std::string path = dir.File("s.db");
    // The word at offset 740 holds the version of the file.
    Crafted(0x4000000).Set(740, static_cast<Word>(c.version)).Save(path);
    test::Outcome o;
    Open(path, c.mode, &o);
    const std::string v = std::to_string(c.version);
    if (c.opens) {
      EXPECT_FALSE(o.ended) << o.out;
      EXPECT_EQ(o.out, "Mapping " + path + "\nWarning: " + path + " database version = " + v +
                           ", hoardsift version = 330.\n");
    } else {
      EXPECT_TRUE(o.ended);
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, "Mapping " + path + "\n\nDatabase " + path + " (version " + v +
                           ") is incompatible with this RTS (version 330).\n\n");
    }
    ResetWindow();
  }
}

// The leniency towards older files does not reach the parents. The same version 329 that a source
// may have ends the run here, since a parent is opened with mode 0.
TEST(StoreOpen, ParentOfAnOlderVersionEndsTheRun) {
  test::TempDir dir;
  const std::string c = dir.File("c.db"), p = dir.File("p.db");
  Crafted pdb(0x6400000);
  pdb.Set(740, 329).Save(p);
  Crafted(0x4000000).Parent(p, pdb).Save(c);
  test::Outcome o;
  Open(c, OPEN_GC_SOURCE, &o);
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.out, "Mapping " + c + "\nMapping " + p + "\n\nDatabase " + p +
                       " (version 329) is incompatible with this RTS (version 330).\n\n");
}

// A refused read-write open is followed by one for reading, which succeeds and lets the header be
// read. Only then does the target mode end the run, so the two warnings and the mapping line come
// before the final message.
TEST(StoreOpen, TargetThatCanOnlyBeRead) {
  test::TempDir dir;
  const std::string path = dir.File("t.db");
  Crafted db(0x4000000);
  db.Pages(5).IEntry(0, 4).Save(path);
  RefuseReadWriteOpens(EACCES);
  test::ViewSpy spy;
  test::Outcome o;
  Open(path, OPEN_GC_TARGET | OPEN_WRITE, &o);
  // Put back before the first check, so that the refusal cannot reach later tests whatever the
  // checks find.
  g_sys.open = kRealSysCalls.open;
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "WARNING:" + path + ": Write permission denied.\nWARNING:" + path +
                       ": Opened for reading only.\nMapping " + path + "\n\n" + path +
                       " must be writable\n");
  // The header was read, nothing was mapped.
  EXPECT_TRUE(spy.calls.empty());
  // The header stays in the window after the run has ended. Its word at offset 4 is the address it
  // asks for, so it must equal the place where it is found.
  EXPECT_EQ(LoadWord(0x4000000 + 4), 0x4000000u);
  // The range starts right after the 64 KB granule of the header and ends where the i area would
  // end, so it takes in the page tables and both areas.
  EXPECT_TRUE(test::UsedRegions(0x4010000, 0x6400000).empty());
}

// OPEN_WRITE without OPEN_GC_TARGET is a wish and not a demand: the same refusal that ends the run
// for a target lets this open go on for reading.
TEST(StoreOpen, SourceThatCanOnlyBeReadWithWriteAsked) {
  test::TempDir dir;
  const std::string path = dir.File("s.db");
  Crafted(0x4000000).Save(path);
  RefuseReadWriteOpens(EROFS);
  test::Outcome o;
  DatabaseHeader* h = Open(path, OPEN_WRITE, &o);
  g_sys.open = kRealSysCalls.open;
  ASSERT_FALSE(o.ended) << o.out;
  EXPECT_EQ(h->mode, 0u);  // write access is dropped from the effective mode
}

TEST(StoreOpen, TargetModeLeavesParentsAndLengthAlone) {
  test::TempDir dir;
  const std::string t = dir.File("t.db");
  Crafted parent(0x6400000);
  // The parent named does not even exist: a target never opens it.
  Crafted(0x4000000).Parent(dir.File("missing.db"), parent).Set(16, 12345).Save(t);
  test::Outcome o;
  DatabaseHeader* h = Open(t, OPEN_GC_TARGET | OPEN_WRITE, &o);
  ASSERT_FALSE(o.ended) << o.out;
  // The file records a length of 12345 but has 0x40000 bytes. For a target no disagreement is
  // printed, and file_length in memory is the real length.
  EXPECT_EQ(o.out, "Mapping " + t + "\n");
  EXPECT_EQ(h->file_length, 0x40000);
  EXPECT_EQ(h->parent_header, 0u);
  EXPECT_EQ(h->space.next, 0u);
  EXPECT_EQ(h->mode, OPEN_GC_TARGET | OPEN_WRITE);
  EXPECT_TRUE(IsOpen(h->file_handle));
}

// A missing file is reported on standard output with status 1, unlike the other failures to open,
// which go to standard error with the system's reason.
TEST(StoreOpen, MissingParent) {
  test::TempDir dir;
  const std::string c = dir.File("c.db"), p = dir.File("gone.db");
  Crafted(0x4000000).Parent(p, Crafted(0x6400000)).Save(c);
  test::Outcome o;
  Open(c, OPEN_GC_SOURCE, &o);
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "Mapping " + c + "\n\nUnable to open " + p + "\n");
}

// An open that fails for another reason than a missing file, here for want of
// descriptors in a long chain (each file stays open until the chain is open), says why.
TEST(StoreOpen, AnOpenThatFailsForAnotherReasonTellsIt) {
  test::TempDir dir;
  auto name = [&](int k) { return dir.File("c" + std::to_string(k) + ".db"); };
  Crafted older(0x10000000);
  older.Save(name(0));
  for (int k = 1; k < 50; ++k) {
    // Databases placed DATABASE_SPAN apart do not overlap, so the chain of 50 can fail only for
    // want of descriptors.
    Crafted db(0x10000000 + static_cast<Addr>(k) * DATABASE_SPAN);
    db.Parent(name(k - 1), older).Save(name(k));
    // The next file needs this one as its parent record, so the copy is kept for one more turn.
    older = db;
  }
  // The limit is lowered for the child alone; an unprivileged process could not raise its hard
  // limit again.
  const test::Forked f = test::RunForked([&] {
    const auto fds = std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                   std::filesystem::directory_iterator());
    // Leaves room for about 20 more files than are open now, well short of the 50 in the chain.
    // The link at which the open fails depends on what the process already holds, which is why the
    // check below accepts any number in the file name.
    const rlimit limit{static_cast<rlim_t>(fds + 20), static_cast<rlim_t>(fds + 20)};
    setrlimit(RLIMIT_NOFILE, &limit);
    OpenMappedDatabase(name(49).c_str(), OPEN_GC_SOURCE);
  });
  ASSERT_TRUE(WIFEXITED(f.status)) << f.status;
  EXPECT_EQ(WEXITSTATUS(f.status), 1);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The mapping lines after the first two depend on where the descriptors run out and are not
  // compared.
  EXPECT_EQ(f.out.rfind("Mapping " + name(49) + "\nMapping " + name(48) + "\n", 0), 0u) << f.out;
  EXPECT_TRUE(std::regex_match(f.err, std::regex("\nUnable to open " + dir.path() +
                                                 "/c[0-9]+\\.db\n" + test::ErrnoLine(EMFILE))))
      << f.err;
}

// A parent named by a file may be no file at all: a pipe that nobody writes, or a
// terminal. The open must end with a message instead of waiting for data that may
// never come. Each case runs in a child with an alarm set, so that waiting fails the
// test instead of stopping it.
TEST(StoreOpen, ParentThatIsAPipeEndsWithoutWaiting) {
  test::TempDir dir;
  const std::string c = dir.File("c.db"), fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Crafted(0x4000000).Parent(fifo, Crafted(0x6400000)).Save(c);
  for (bool writer_waits : {false, true}) {
    // With a writer that keeps the pipe open and writes nothing, the open of the pipe
    // succeeds and its read would wait; without one, the open itself would.
    const int writer = writer_waits ? ::open(fifo.c_str(), O_RDWR | O_NONBLOCK) : -1;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // If the open waits, the alarm's signal kills the child, WIFEXITED is false and the test
      // fails after 20 seconds.
      alarm(20);
      test::Outcome o;
      Open(c, OPEN_GC_SOURCE, &o);
      // The Outcome exists only in the child, so the comparison is made there and only its result
      // crosses over as the exit status.
      const bool as_expected = o.ended && o.status == 1 &&
                               o.out == "Mapping " + c + "\nMapping " + fifo + "\n\n" + fifo +
                                            " is too short to be a mapped database\n";
      _exit(as_expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (writer >= 0) ::close(writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "writer " << writer_waits << ", status " << status;
  }
}

TEST(StoreOpen, TimestampMismatchIsAnInternalError) {
  test::TempDir dir;
  const std::string c = dir.File("c.db"), p = dir.File("p.db");
  Crafted pdb(0x6400000);
  pdb.Save(p);
  // The product is 630720000, which fits in int32_t. It is set after Parent so that it replaces
  // the creation time taken from the parent and the two files disagree.
  const int32_t wanted = 86400 * 365 * 20;
  Crafted(0x4000000).Parent(p, pdb).Set(732, static_cast<Word>(wanted)).Save(c);
  test::Outcome o;
  Open(c, OPEN_GC_SOURCE, &o);
  EXPECT_TRUE(o.ended);
  // This mismatch aborts the run, while a malformed file ends it with exit status 1.
  EXPECT_TRUE(o.aborted);
  // The date texts keep their newline and give the day of the month as two digits.
  auto date = [](time_t t) {
    char text[64];
    std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y\n", std::localtime(&t));
    return std::string(text);
  };
  const std::string required = date(wanted);
  const std::string actual = date(pdb.created());
  EXPECT_EQ(o.out, "Mapping " + c + "\nMapping " + p + "\n\nDatabase timestamp mismatch:\n" + c +
                       " requires parent created at " + required + p + " actually created at " +
                       actual + "\n");
}

// Opening a source with one parent closes two files in a fixed order, the parent first and the
// source second. Failing the first or the second close therefore selects which path and which
// context the message must name.
TEST(StoreOpen, FailingClosesEndTheRun) {
  test::TempDir dir;
  const std::string c = dir.File("c.db"), p = dir.File("p.db");
  Crafted pdb(0x6400000);
  pdb.Save(p);
  Crafted(0x4000000).Parent(p, pdb).Save(c);
  // Static so that the lambda without captures can reach them; both are set again for each case.
  static int closes, failing;
  const struct {
    int fail;  // the n-th close fails
    std::string path;
    const char* context;
  } cases[] = {{1, p, "(closing parent database)"},
               {2, c, "(closing database in order to overwrite it)"}};
  for (const auto& k : cases) {
    closes = 0;
    failing = k.fail;
    g_sys.close = [](int fd) {
      // The descriptor is really closed before a failure is reported, so the test leaks none. Only
      // the result and errno are made up.
      kRealSysCalls.close(fd);
      if (++closes != failing) return 0;
      errno = EBADF;
      return -1;
    };
    test::Outcome o;
    Open(c, OPEN_GC_SOURCE, &o);
    g_sys = kRealSysCalls;
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.err.rfind("\nClose failed on file " + k.path + ", at " + k.context + "\n", 0), 0u)
        << o.err;
    ResetWindow();
  }
}

// Three bytes are too few to hold the four-byte mark, and the mark is compared with regard to
// case, so MM17 is refused. The last case has the right mark and an address but stops after 8
// bytes; its explicit length is needed because the literal contains NUL bytes.
TEST(StoreOpen, NotADatabase) {
  test::TempDir dir;
  const std::string path = dir.File("x.db");
  const struct {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"", " is too short to be a mapped database"},
      {"mm1", " is too short to be a mapped database"},
      {"mm18xxxxxxxx", " is not a mapped database"},
      {"MM17xxxxxxxx", " is not a mapped database"},
      {std::string("mm17\0\0\0\x04", 8), " is too short to be a mapped database"},
  };
  for (const auto& c : cases) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes; }
    test::Outcome o;
    Open(path, OPEN_GC_SOURCE, &o);
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.out, "Mapping " + path + "\n\n" + path + c.message + "\n");
  }
}

// Hostile files: each ends the run with a message, never a crash or an access outside
// what was mapped. %s in a message stands for the path.
TEST(StoreOpen, MalformedFilesEndWithAMessage) {
  constexpr Addr B = 0x4000000;
  constexpr size_t kM = 32, kI = 80;  // area descriptors
  constexpr size_t kMaxPages = 0, kPageOffset = 4, kTableLength = 8, kPageTable = 24, kTop = 32,
                   kPointer = 36;
  const std::string kNotDb = "%s is not a mapped database";
  const std::string kShort = "%s is too short to be a mapped database";
  // Some of the numbers follow from 64 KB pages and entries of 4 bytes. Entry 200 lies at file
  // offset 200 * 65536 = 13107200. Entry 0x9000 would lie at 2415919104, above the signed limit of
  // 2147483647. A table length of 0x7FC holds 511 entries, one fewer than the 512 pages of the i
  // area. Header length 743 is one byte less than the record of 186 words.
  const struct Case {
    const char* what;
    // Applied to a good file of six pages before it is saved, so each case differs from a file
    // that would open only by its own change.
    std::function<void(Crafted&)> edit;
    // Selects the stream and how strictly it is compared: messages on standard output must match
    // in full, those on standard error only at the start, since more text may follow.
    bool on_stderr;
    std::string message;
  } cases[] = {
      {"header region shorter than the record", [](Crafted& d) { d.Set(8, 743); }, false, kShort},
      {"header region of length 0", [](Crafted& d) { d.Set(8, 0); }, false, kShort},
      {"header region past the end of the file", [](Crafted& d) { d.Set(8, 0x80000); }, false,
       kShort},
      {"header off a granule boundary", [](Crafted& d) { d.Set(4, B + 0x100); }, true,
       "Cannot map to address 04000100"},
      {"header region past 4 GiB", [](Crafted& d) { d.Set(4, 0xFFFF0000).Set(8, 0x20000); }, true,
       "Cannot map to address FFFF0000"},
      {"header at address 0", [](Crafted& d) { d.Set(4, 0); }, true,
       "Cannot map to address 00000000"},
      {"header region of length 0xFFFFFFFF", [](Crafted& d) { d.Set(8, 0xFFFFFFFF); }, false,
       kShort},
      {"header region of 2 GB", [](Crafted& d) { d.Set(8, 0x7FFFFFFF); }, false, kShort},
      {"header in the first 64 KB", [](Crafted& d) { d.Set(4, 0x8000); }, true,
       "Cannot map to address 00008000"},
      {"page table in the first 64 KB", [](Crafted& d) { d.Set(kI + kPageTable, 0x8000); }, true,
       "Cannot map to address 00008000"},
      {"page table wrapping past 4 GiB",
       [](Crafted& d) { d.Set(kI + kPageTable, 0xFFFF0000).Set(kI + kTableLength, 0x20000); }, true,
       "Cannot map to address FFFF0000"},
      {"page table over the header region", [](Crafted& d) { d.Set(kI + kPageTable, B); }, true,
       "Cannot map to address 04000000"},
      {"page tables over each other",
       [](Crafted& d) { d.Set(kI + kPageTable, B + 0x30000).Set(kI + kTableLength, 0x10000); },
       true, "Cannot map to address 04030000"},
      {"page table past the end of the file", [](Crafted& d) { d.Set(kI + kPageOffset, 0x5F000); },
       false, kShort},
      {"page table at a negative offset", [](Crafted& d) { d.Set(kM + kPageOffset, 0x80000000); },
       true, "SetFilePointerPosn %s:-2147483648 failed"},
      {"entry past the end of the file", [](Crafted& d) { d.IEntry(0, 200); }, true,
       "Unable to map %s:13107200 to addr 0x04400000, base=0x00000000, code = 6\n"},
      {"entry whose offset passes 2 GB", [](Crafted& d) { d.IEntry(3, 0x9000); }, false, kNotDb},
      {"entries past the page table", [](Crafted& d) { d.Set(kI + kTableLength, 0x7FC); }, false,
       kNotDb},
      {"page table of length 0", [](Crafted& d) { d.Set(kM + kTableLength, 0); }, false, kNotDb},
      {"area longer than its pages", [](Crafted& d) { d.Set(kI + kTop, B + 0x2400000 + 0x10000); },
       false, kNotDb},
      {"pointer above top", [](Crafted& d) { d.Set(kM + kPointer, B + 0x410000); }, false, kNotDb},
      {"pointer below bottom", [](Crafted& d) { d.Set(kM + kPointer, B + 0x3FFFC); }, false,
       kNotDb},
      {"negative page count", [](Crafted& d) { d.Set(kI + kMaxPages, 0xFFFFFFFF); }, false, kNotDb},
      {"negative page size", [](Crafted& d) { d.Set(736, 0xFFFF0000); }, false, kNotDb},
      {"page size 1", [](Crafted& d) { d.Set(736, 1); }, false, kNotDb},
      {"page size 4096 for areas of 64 KB pages", [](Crafted& d) { d.Set(736, 4096); }, false,
       kNotDb},
      {"odd page size above 64 KB: the areas' pages overlap",
       [](Crafted& d) { d.Set(736, 0x10001).IEntry(0, 4); }, false, kNotDb},
      {"area past 4 GiB", [](Crafted& d) { d.Bounds(kI, 0xFFF00000, 0xFFF00000, 0xFFF00000); },
       false, kNotDb},
      {"area over the header region", [](Crafted& d) { d.Bounds(kM, B, B + 0x10000, B); }, false,
       kNotDb},
      {"area over a page table",
       [](Crafted& d) { d.Bounds(kM, B + 0x20000, B + 0x20000, B + 0x20000); }, false, kNotDb},
      {"areas over each other",
       [](Crafted& d) { d.Bounds(kM, B + 0x3F0000, B + 0x410000, B + 0x3F0000); }, false, kNotDb},
      {"parent without its NUL", [](Crafted& d) { d.Text(176, std::string(512, 'a'), 512); }, false,
       kNotDb},
      {"two entries naming one file page", [](Crafted& d) { d.IEntry(0, 4).IEntry(5, 4); }, false,
       kNotDb},
      {"an m entry naming the file page of an i entry",
       [](Crafted& d) { d.IEntry(0, 4).MEntry(0, 5).MEntry(1, 4); }, false, kNotDb},
      {"a dirty entry naming the file page of another",
       [](Crafted& d) { d.IEntry(0, 4).IEntry(1, 5).IEntry(2, PAGE_DIRTY | 4); }, false, kNotDb},
      {"I/O area over the i area",
       [](Crafted& d) { d.Set(696, B + 0x400000).Set(700, B + 0x402000); }, false, kNotDb},
      {"I/O area over the last page of the m area",
       [](Crafted& d) { d.Set(696, B + 0x3FF000).Set(700, B + 0x401000); }, false, kNotDb},
      {"odd page size, two pages sharing a granule",
       [](Crafted& d) {
         // Both tops are lowered so that the areas keep their 512 and 60 pages at the new page
         // size of 3 bytes, and the test for an area longer than its pages does not refuse the
         // file first.
         d.Set(736, 3).Set(kI + kTop, B + 0x400000 + 3 * 512).Set(kM + kTop, B + 0x40000 + 3 * 60);
         // File pages 4 and 9 do not follow each other, so they need two views. The second one
         // belongs at 0x04400000 + 3, from file offset 9 * 3 = 27, inside the granule that the
         // first view already occupies.
         d.IEntry(0, 4).IEntry(1, 9);
       },
       true, "Unable to map %s:27 to addr 0x04400003, base=0x00000000, code = 98\n"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string path = dir.File("bad.db");
    Crafted db(B);
    db.Pages(6);
    c.edit(db);
    db.Save(path);
    test::Outcome o;
    Open(path, OPEN_GC_SOURCE, &o);
    EXPECT_TRUE(o.ended) << c.what;
    // Bad input must end the run in the ordinary way, with status 1, and not as an internal error.
    EXPECT_FALSE(o.aborted) << c.what;
    EXPECT_EQ(o.status, 1) << c.what;
    std::string message = c.message;
    if (size_t at = message.find("%s"); at != std::string::npos) message.replace(at, 2, path);
    if (c.on_stderr) {
      EXPECT_EQ(o.out, "Mapping " + path + "\n") << c.what;
      EXPECT_EQ(o.err.rfind("\n" + message + "\n", 0), 0u) << c.what << ": " << o.err;
    } else {
      EXPECT_EQ(o.out, "Mapping " + path + "\n\n" + message + "\n") << c.what << o.err;
    }
    ResetWindow();
  }
}

// I/O areas apart from the areas of the chain: a value in an I/O area that overlaps
// objects would be taken for an I/O entry. Refused as well, for a collection only, is a
// parent whose areas cover the I/O area that the collection gives its result. The
// inspector reads such files as the open does.
TEST(StoreOpen, IoAreasApartFromTheAreasOfTheChain) {
  test::TempDir dir;
  const std::string child = dir.File("child.db"), parent = dir.File("parent.db");
  constexpr Addr kElsewhere = 0x70000000;  // an I/O area apart from everything
  const struct {
    const char* what;
    std::function<void(Crafted&, Crafted&)> edit;
    bool refused_as_parent;  // also when opened as a parent is, not only for a collection
  } cases[] = {
      {"child's I/O area over the parent's i area",
       [](Crafted& c, Crafted& p) { c.Set(696, p.i_bottom()).Set(700, p.i_bottom() + 0x2000); },
       true},
      {"parent's areas over the I/O area of a new database",
       [](Crafted& c, Crafted& p) {
         p = Crafted(0x0C000000);  // its i area runs from 0x0C400000 to 0x0E400000
         // Both files get an I/O area far from everything, so neither overlaps the chain with its
         // own. What remains is the conflict with the I/O area of the collection's result.
         c.Set(696, kElsewhere).Set(700, kElsewhere + 0x2000);
         p.Set(696, kElsewhere).Set(700, kElsewhere + 0x2000);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Crafted cdb(0x4000000), pdb(0x6400000);
    // The edit comes before both saves and before Parent, because it may replace the parent by one
    // at another address, which the child must then record.
    c.edit(cdb, pdb);
    pdb.Save(parent);
    cdb.Parent(parent, pdb).Save(child);
    test::Outcome o;
    Open(child, OPEN_GC_SOURCE, &o);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Mapping " + child + "\nMapping " + parent + "\n\n" + child +
                         " is not a mapped database\n");
    ResetWindow();
    ForgetDatabasePaths();
    // Mode 0 is how a parent is opened. It still refuses an I/O area lying over objects, but
    // accepts the case that concerns only the result of a collection.
    Open(child, 0, &o);
    EXPECT_EQ(o.ended, c.refused_as_parent) << o.out;
    ResetWindow();
    ForgetDatabasePaths();
    // The inspector refuses both cases, including the one that mode 0 accepts, so it applies the
    // stricter rule of a source.
    const test::Ran ran = test::Inspect({"check", child});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "hoardsift-inspect: " + child + " is not a mapped database\n");
  }
}

// A cycle ends because the file met for the second time asks for an address that its first header
// still occupies. For a and b that happens at the third mapping, back at 0x4000000; for the file
// that is its own parent, at the second.
TEST(StoreOpen, ParentChainBackToAnOpenDatabaseEnds) {
  test::TempDir dir;
  const std::string a = dir.File("a.db"), b = dir.File("b.db"), self = dir.File("self.db");
  Crafted adb(0x4000000), bdb(0x6400000);
  // The records refer to each other, and each names the other's path, so the loop is closed once
  // both files are saved.
  adb.Parent(b, bdb).Save(a);
  bdb.Parent(a, adb).Save(b);
  Crafted sdb(0x8800000);
  sdb.Parent(self, sdb).Save(self);
  const struct {
    std::string path;
    std::string mappings;
    const char* address;
  } cases[] = {
      {self, "Mapping " + self + "\nMapping " + self + "\n", "08800000"},
      {a, "Mapping " + a + "\nMapping " + b + "\nMapping " + a + "\n", "04000000"},
  };
  for (const auto& c : cases) {
    test::Outcome o;
    Open(c.path, OPEN_GC_SOURCE, &o);
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.out, c.mappings);
    EXPECT_EQ(o.err.rfind(std::string("\nCannot map to address ") + c.address + "\n", 0), 0u)
        << o.err;
    ResetWindow();
  }
}

// Files with a few header fields or page-table entries changed at random (fixed seeds)
// are opened, filled and committed or released in a child each: every one ends with a
// message or completes, none crashes.
TEST(StoreOpen, MutatedFilesNeverCrash) {
  for (uint32_t seed = 0; seed < 250; ++seed) {
    // The seed alone decides the edits and the mode, so the seed printed on a failure is enough to
    // repeat it.
    std::mt19937 rng(seed);
    test::TempDir dir;
    const std::string path = dir.File("f.db");
    Crafted db(0x4000000);
    db.Pages(8).IEntry(0, 4).IEntry(1, 5).MEntry(0, 6).Set(128, 7);
    // Offsets 116 and 68 are the pointer fields of the i and m descriptors (80 + 36 and 32 + 36).
    // They are set just past the two i pages and the one m page in use, so the file is consistent
    // before the random edits.
    db.Set(116, db.i_bottom() + 2 * kPage).Set(68, db.m_bottom() + kPage);
    for (uint32_t edits = 1 + rng() % 4; edits > 0; --edits) {
      const uint32_t where = rng() % 3;
      // Picks a word of the 744-byte header record (186 words), one of the first eight i entries
      // or one of the first four m entries.
      const size_t offset = where == 0   ? 4 * (rng() % 186)
                            : where == 1 ? test::kITable + 4 * (rng() % 8)
                                         : test::kMTable + 4 * (rng() % 4);
      // Candidates meant to pass some checks and fail others: any word, a small number, an address
      // within this database's span, a value just below 4 GiB, and the present word with one bit
      // flipped. All are computed on every turn, in order from left to right, so each edit draws
      // the same count of random numbers.
      const Word values[] = {static_cast<Word>(rng()), static_cast<Word>(rng() % 16),
                             static_cast<Word>(0x4000000 + rng() % 0x2400000),
                             static_cast<Word>(0xFFFFFFFF - rng() % 0x20000),
                             WordAt(db.bytes, offset) ^ (1u << (rng() % 32))};
      db.Set(offset, values[rng() % 5]);
    }
    db.Save(path);
    const Word modes[] = {0, OPEN_GC_SOURCE, OPEN_GC_TARGET | OPEN_WRITE};
    const Word mode = modes[rng() % 3];
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Capture also returns when the run is ended by a message, so the child reaches its exit
      // with 0 either way. Only a crash or an unexpected exit gives another status.
      test::Capture([&] {
        DatabaseHeader* h = OpenMappedDatabase(path.c_str(), mode);
        if ((mode & OPEN_GC_TARGET) != 0) {
          // The allocation is global, so it is cleared before it is tied to the header just
          // opened.
          g_alloc = TargetAllocation{};
          g_alloc.AllocImmutable(h, 100);
          g_alloc.AllocMutable(h, 20000);
          CommitMappedDatabase(h);
        } else {
          // A source or a parent takes no allocations; committing both areas exercises their
          // ranges and entries as the edits left them.
          CommitSpace(h, &h->i_area);
          CommitSpace(h, &h->m_area);
        }
      });
      // Leaves without running destructors, so the child does not clean up objects that the parent
      // still uses, and does not go on with the remaining seeds.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "seed " << seed << ", status " << status;
  }
}

}  // namespace
}  // namespace hs
