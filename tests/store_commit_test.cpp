#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "base/messages.h"
#include "driver/cmdline.h"
#include "driver/settings.h"
#include "platform/interrupt.h"
#include "platform/primitives.h"
#include "platform/sys.h"
#include "platform/threads.h"
#include "store/format.h"
#include "store/store.h"
#include "testkit/reader.h"
#include "tests/support/capture.h"
#include "tests/support/crafted.h"
#include "tests/support/store_probe.h"

namespace hs {
namespace {

// The allocation of the target that a test copies into.
TargetAllocation g_alloc;

using test::Crafted;
using test::FileBytes;
using test::kPage;
using test::WordAt;

// A new database at 0x4000000, opened as the collector's target.
DatabaseHeader* NewTarget(const std::string& name) {
  SpaceDescriptor layout;
  SpaceAt(0x4000000, &layout);
  const File file = CreateDatabase(name.c_str(), nullptr, &layout);
  EXPECT_GE(file, 0);
  DatabaseHeader* h = nullptr;
  test::Outcome o = test::Capture(
      [&] { h = OpenMappedDatabaseOn(name.c_str(), file, OPEN_GC_TARGET | OPEN_WRITE); });
  EXPECT_FALSE(o.ended) << o.out << o.err;
  close(file);
  g_alloc = TargetAllocation{};
  return h;
}

TEST(StoreCommit, RefusesSourcesAndReadOnlyDatabases) {
  const struct {
    Word mode;
    const char* message;
  } cases[] = {
      {OPEN_GC_SOURCE, "Bad hoardsift mode in commit."},
      {OPEN_GC_SOURCE | OPEN_WRITE, "Bad hoardsift mode in commit."},
      {OPEN_GC_SOURCE | OPEN_GC_TARGET | OPEN_WRITE, "Bad hoardsift mode in commit."},
      {OPEN_GC_TARGET, "Bad flags in commit."},
      {0, "Bad flags in commit."},
  };
  for (const auto& c : cases) {
    DatabaseHeader* h = test::ScratchHeader();
    h->mode = c.mode;
    test::Outcome o = test::Capture([&] { CommitMappedDatabase(h); });
    EXPECT_TRUE(o.ended);
    EXPECT_TRUE(o.aborted);
    EXPECT_EQ(o.out, std::string("\n") + c.message + "\n");
  }
}

TEST(StoreCommit, EmptyTargetWritesTablesAndHeaderOnly) {
  test::TempDir dir;
  const std::string name = dir.File("t.db");
  DatabaseHeader* h = NewTarget(name);
  const std::vector<unsigned char> before = FileBytes(name);
  std::vector<int32_t> writes;
  static std::vector<int32_t>* sizes;
  sizes = &writes;
  g_sys.write = [](int fd, const void* b, size_t n) {
    sizes->push_back(static_cast<int32_t>(n));
    return kRealSysCalls.write(fd, b, n);
  };
  const int32_t t0 = static_cast<int32_t>(std::time(nullptr));
  test::Outcome o = test::Capture([&] { CommitMappedDatabase(h); });
  const int32_t t1 = static_cast<int32_t>(std::time(nullptr));
  g_sys.write = kRealSysCalls.write;
  ASSERT_FALSE(o.ended) << o.out << o.err;
  EXPECT_EQ(o.out, name + ":262144 bytes\nClosing " + name + " now\n\n");
  // Both page tables (two chunks and one) and the header region; no area page.
  EXPECT_EQ(writes, (std::vector<int32_t>{0x10000, 0x10000, 0x10000, 0x10000}));
  const tk::DbImage image = tk::ReadDatabase(name);
  EXPECT_EQ(tk::CheckCommitted(image), "");
  const std::vector<unsigned char>& after = image.bytes;
  ASSERT_EQ(after.size(), 0x40000u);
  EXPECT_EQ(image.header.file_length, 0x40000);
  EXPECT_EQ(image.header.next_page, 4);
  EXPECT_LE(t0, image.header.modified_date);
  EXPECT_LE(image.header.modified_date, t1);
  // Outside the run-time words and the modification time nothing has changed.
  for (size_t i = 0; i < after.size(); ++i) {
    const bool runtime = (i >= 20 && i < 32) || (i >= 140 && i < 144) || (i >= 688 && i < 692) ||
                         (i >= 708 && i < 732) || (i >= 48 && i < 56) || (i >= 96 && i < 104);
    if (!runtime) {
      ASSERT_EQ(after[i], before[i]) << "byte " << i;
    }
  }
  // Everything of the database is released, the header region last.
  EXPECT_TRUE(test::UsedRegions(0x4000000, 0x6400000).empty());
}

TEST(StoreCommit, FailedSyncEndsBeforeTheClose) {
  test::TempDir dir;
  const std::string name = dir.File("t.db");
  DatabaseHeader* h = NewTarget(name);
  static int syncs;
  syncs = 0;
  g_sys.fsync = [](int) {
    ++syncs;
    errno = EIO;
    return -1;
  };
  test::Outcome o = test::Capture([&] { CommitMappedDatabase(h); });
  g_sys.fsync = kRealSysCalls.fsync;
  EXPECT_EQ(syncs, 1);
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, name + ":262144 bytes\n");
  EXPECT_EQ(o.err, "\nWrite " + name + ":262144 failed\nInput/output error: Input/output error\n");
}

// Failures of the file calls of a commit, each injected in turn.
TEST(StoreCommit, FailingFileCallsEndTheRun) {
  enum Call { kWrite, kTruncate, kClose, kSeek, kCutSeek, kUnmap };
  static Call failing;
  const struct {
    Call call;
    std::string message;  // %s: the path
  } cases[] = {
      {kWrite, "Write %s:65536 failed"},
      {kTruncate, "ftruncate stage2 failed\n"},
      {kClose, "Close failed on file %s, at (closing database to commit changes)\n"},
      {kSeek, "SetFilePointerPosn %s:65536 failed"},
      {kCutSeek, "ftruncate stage1 failed\n"},
      {kUnmap, "PCmunmap failure (VirtualFree),CommitSpace,addr=4010000, code = 5\n"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const std::string name = dir.File("t.db");
    DatabaseHeader* h = NewTarget(name);
    h->file_length = 0x50000;  // so that the commit cuts the file
    failing = c.call;
    g_sys.write = [](int fd, const void* b, size_t n) -> ssize_t {
      if (failing == kWrite) return errno = ENOSPC, -1;
      return kRealSysCalls.write(fd, b, n);
    };
    g_sys.ftruncate = [](int fd, off_t n) {
      if (failing == kTruncate) return errno = EIO, -1;
      return kRealSysCalls.ftruncate(fd, n);
    };
    g_sys.close = [](int fd) {
      const int r = kRealSysCalls.close(fd);
      if (failing == kClose) return errno = EIO, -1;
      return r;
    };
    g_sys.lseek = [](int fd, off_t offset, int whence) -> off_t {
      if (whence == SEEK_SET &&
          ((failing == kSeek && offset == 0x10000) || (failing == kCutSeek && offset == 0x40000))) {
        return errno = EIO, -1;
      }
      return kRealSysCalls.lseek(fd, offset, whence);
    };
    g_sys.munmap = [](void* a, size_t n) {
      if (failing == kUnmap) return errno = EIO, -1;
      return kRealSysCalls.munmap(a, n);
    };
    test::Outcome o = test::Capture([&] { CommitMappedDatabase(h); });
    g_sys = kRealSysCalls;
    std::string message = c.message;
    if (size_t at = message.find("%s"); at != std::string::npos) message.replace(at, 2, name);
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("\n" + message + "\n", 0), 0u) << o.err;
    ResetWindow();
  }
}

TEST(StoreCommit, SyncsTheFileBeforeClosingIt) {
  test::TempDir dir;
  const std::string name = dir.File("t.db");
  DatabaseHeader* h = NewTarget(name);
  static std::vector<std::string>* calls;
  std::vector<std::string> seen;
  calls = &seen;
  g_sys.fsync = [](int fd) {
    calls->push_back("fsync");
    return kRealSysCalls.fsync(fd);
  };
  g_sys.close = [](int fd) {
    calls->push_back("close");
    return kRealSysCalls.close(fd);
  };
  g_sys.write = [](int fd, const void* b, size_t n) {
    if (calls->empty() || calls->back() != "write") calls->push_back("write");
    return kRealSysCalls.write(fd, b, n);
  };
  test::Outcome o = test::Capture([&] { CommitMappedDatabase(h); });
  g_sys = kRealSysCalls;
  ASSERT_FALSE(o.ended) << o.out << o.err;
  EXPECT_EQ(seen, (std::vector<std::string>{"write", "fsync", "close"}));
}

// After its flush the commit holds the file's size against the one it predicted: a file
// that came out otherwise fails as a write does, before the run can replace the source.
TEST(StoreCommit, AFileOfAnotherSizeThanPredictedFailsAsAWrite) {
  test::TempDir dir;
  const std::string name = dir.File("t.db");
  DatabaseHeader* h = NewTarget(name);
  g_sys.fstat = [](int fd, struct stat* st) {
    const int r = kRealSysCalls.fstat(fd, st);
    st->st_size -= 4096;  // as if the last write had been lost
    return r;
  };
  test::Outcome o = test::Capture([&] { CommitMappedDatabase(h); });
  g_sys = kRealSysCalls;
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "\nWrite " + name + ":262144 failed\n" + ErrorNumberLine(EIO)) << o.err;
  EXPECT_EQ(o.out.find("Closing"), std::string::npos) << o.out;
}

TEST(StoreCommit, PageNumbersThatWouldPassTheLimitEndBeforeAnyWrite) {
  const struct {
    int32_t page_size;  // set after the open: only the commit's numbering uses it
    int32_t next_page;
    int32_t new_pages;
  } cases[] = {
      {0x10000, 32767, 1},  // the file would end at 2 GB
      {0x1000, 65535, 2},   // page number 65,536
      {0x1000, -1, 1},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const std::string name = dir.File("t.db");
    DatabaseHeader* h = NewTarget(name);
    const std::vector<unsigned char> before = FileBytes(name);
    h->page_size = c.page_size;
    h->next_page = c.next_page;
    g_alloc.AllocImmutable(h, c.new_pages * c.page_size / 4 - 1);
    test::Outcome o = test::Capture([&] { CommitMappedDatabase(h); });
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "\nNo more room for pages\n");
    EXPECT_EQ(FileBytes(name), before);
    EXPECT_EQ(PageEntry(&h->i_area, 0), NO_PAGE);
    ResetWindow();
  }
}

// A target with pages already in its file: i pages 0 and 1 at file pages 4 and 5 (the
// second dirty, with a high bit of its own), m page 0 at file page 6, next_page 7, and
// a file of 12 pages, longer than the 10 the commit leaves.
TEST(StoreCommit, NewPagesNumberedInAddressOrderAndDirtyPagesWrittenBack) {
  test::TempDir dir;
  const std::string name = dir.File("t.db");
  Crafted db(0x4000000);
  db.Pages(12).IEntry(0, 4).IEntry(1, 0x00A50005 | PAGE_DIRTY).MEntry(0, 6).Set(128, 7);
  db.Set(116, db.i_bottom() + 2 * kPage).Set(68, db.m_bottom() + kPage).Save(name);
  DatabaseHeader* h = nullptr;
  test::Outcome o =
      test::Capture([&] { h = OpenMappedDatabase(name.c_str(), OPEN_GC_TARGET | OPEN_WRITE); });
  ASSERT_FALSE(o.ended) << o.out << o.err;
  g_alloc = TargetAllocation{};
  StoreWord(db.i_bottom() + 8, 0xC1EA4);              // a clean page: not written
  StoreWord(db.i_bottom() + kPage + 8, 0xD1471);      // the dirty one: written back
  const Addr i_new = g_alloc.AllocImmutable(h, 3);    // i page 2
  const Addr m_new = g_alloc.AllocMutable(h, 20000);  // m pages 1 and 2
  StoreWord(i_new, 0x11);
  StoreWord(m_new, 0x22);
  StoreWord(m_new + 4 * 19999, 0x33);

  std::vector<int64_t> page_writes;
  static std::vector<int64_t>* offsets;
  offsets = &page_writes;
  g_sys.lseek = [](int fd, off_t offset, int whence) {
    if (whence == SEEK_SET) offsets->push_back(offset);
    return kRealSysCalls.lseek(fd, offset, whence);
  };
  o = test::Capture([&] { CommitMappedDatabase(h); });
  g_sys.lseek = kRealSysCalls.lseek;
  ASSERT_FALSE(o.ended) << o.out << o.err;
  EXPECT_EQ(o.out, name + ":655360 bytes\nClosing " + name + " now\n\n");
  // New pages, i area first, then the dirty page, the i table; the same for m; then
  // the cut of the file and the header region.
  EXPECT_EQ(page_writes, (std::vector<int64_t>{7 * kPage, 5 * kPage, 0x10000, 8 * kPage, 9 * kPage,
                                               0x30000, 10 * kPage, 0}));

  const tk::DbImage image = tk::ReadDatabase(name);
  EXPECT_EQ(tk::CheckCommitted(image, false), "");
  EXPECT_EQ(image.bytes.size(), 10u * kPage);  // cut to ps x next_page
  EXPECT_EQ(image.header.file_length, 10 * 0x10000);
  EXPECT_EQ(image.header.next_page, 10);
  const Word i_entries[] = {4, 0x00A50005, 7, NO_PAGE, NO_PAGE};
  for (size_t k = 0; k < 5; ++k) EXPECT_EQ(image.i_table[k], i_entries[k]) << k;
  EXPECT_EQ(image.i_table[511], NO_PAGE);
  const Word m_entries[] = {6, 8, 9, NO_PAGE};
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(image.m_table[k], m_entries[k]) << k;
  EXPECT_EQ(image.WordAt(db.i_bottom() + 8), 0x1004u);           // clean page left as it was
  EXPECT_EQ(image.WordAt(db.i_bottom() + kPage + 8), 0xD1471u);  // the dirty page
  EXPECT_EQ(image.WordAt(db.i_bottom() + kPage + 12), 0x1005u);
  EXPECT_EQ(image.WordAt(i_new - 4), 0u);  // the new objects, length words not yet set
  EXPECT_EQ(image.WordAt(i_new), 0x11u);
  EXPECT_EQ(image.WordAt(m_new), 0x22u);
  EXPECT_EQ(image.WordAt(m_new + 4 * 19999), 0x33u);
  EXPECT_EQ(image.WordAt(db.m_bottom() + 8), 0x1006u);
  EXPECT_EQ(image.header.i_area.pointer, db.i_bottom() + 3 * kPage);  // as they stood
  EXPECT_EQ(image.header.m_area.pointer, db.m_bottom() + 3 * kPage);
  EXPECT_TRUE(test::UsedRegions(0x4000000, 0x6400000).empty());
}

TEST(StoreCommit, CommitSpaceReleasesViewsAndCommittedMemory) {
  test::TempDir dir;
  const std::string name = dir.File("t.db");
  Crafted db(0x4000000);
  db.Pages(7).IEntry(0, 4).IEntry(1, 6).IEntry(2, 5).Set(128, 7);
  db.Set(116, db.i_bottom() + 3 * kPage).Save(name);
  DatabaseHeader* h = nullptr;
  test::Outcome o =
      test::Capture([&] { h = OpenMappedDatabase(name.c_str(), OPEN_GC_TARGET | OPEN_WRITE); });
  ASSERT_FALSE(o.ended) << o.out << o.err;
  g_alloc = TargetAllocation{};
  g_alloc.AllocImmutable(h, 40000);  // three granules after the three views (4; 6; 5)
  // Give the new pages entries, as the commit would, so that one release run spans
  // views and granules.
  for (int32_t k = 3; k < 6; ++k) SetPageEntry(&h->i_area, k, static_cast<Word>(k + 4));
  ASSERT_EQ(test::UsedRegions(h->i_area.bottom, h->i_area.top).size(), 6u);
  o = test::Capture([&] {
    CommitSpace(h, &h->i_area);
    CommitSpace(h, &h->m_area);  // all NO_PAGE: only its table
  });
  ASSERT_FALSE(o.ended) << o.out << o.err;
  EXPECT_TRUE(test::UsedRegions(h->i_area.bottom, h->i_area.top).empty());
  // Only the header region is left of the database; its file is still open.
  const std::vector<test::UsedRegion> left = test::UsedRegions(0x4000000, 0x6400000);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].base, 0x4000000u);
  EXPECT_EQ(left[0].size, 0x10000u);
}

TEST(StoreCommit, CreatedTargetFilledAndCommittedReadsBack) {
  test::TempDir dir;
  const std::string name = dir.File("t.db");
  DatabaseHeader* h = NewTarget(name);
  std::vector<std::pair<Addr, Word>> written;
  std::vector<Addr> objects[2];  // word 0 of each object, i area and m area
  for (int32_t i = 0; i < 3000; ++i) {
    const bool mutable_object = i % 3 == 0;
    const int32_t n = 1 + i % 37;
    const Addr a = mutable_object ? g_alloc.AllocMutable(h, n) : g_alloc.AllocImmutable(h, n);
    objects[mutable_object ? 1 : 0].push_back(a);
    StoreWord(a - 4, static_cast<Word>(n));
    for (int32_t w = 0; w < n; ++w) {
      const Word value = static_cast<Word>(i * 64 + w) * 2 + 1;
      StoreWord(a + 4 * static_cast<Word>(w), value);
      written.emplace_back(a + 4 * static_cast<Word>(w), value);
    }
  }
  SetRoot(h, written.front().first);
  const Addr i_pointer = h->i_area.pointer, m_pointer = h->m_area.pointer;
  test::Outcome o = test::Capture([&] { CommitMappedDatabase(h); });
  ASSERT_FALSE(o.ended) << o.out << o.err;

  // Numbered in address order from page 4, the i area first; the file as long as they.
  const tk::DbImage image = tk::ReadDatabase(name);
  EXPECT_EQ(tk::CheckCommitted(image), "");
  EXPECT_EQ(image.header.i_area.pointer, i_pointer);
  EXPECT_EQ(image.header.m_area.pointer, m_pointer);
  EXPECT_EQ(image.root(), written.front().first);
  for (const auto& [a, value] : written) ASSERT_EQ(image.WordAt(a), value) << std::hex << a;
  EXPECT_EQ(image.Objects(tk::Area::kI), objects[0]);
  EXPECT_EQ(image.Objects(tk::Area::kM), objects[1]);

  // Opened again, it maps what was written.
  DatabaseHeader* again = nullptr;
  o = test::Capture([&] { again = OpenMappedDatabase(name.c_str(), OPEN_GC_SOURCE); });
  ASSERT_FALSE(o.ended) << o.out << o.err;
  EXPECT_EQ(o.out, "Mapping " + name + "\n");
  EXPECT_EQ(GetRoot(again), written.front().first);
  for (const auto& [a, value] : written) ASSERT_EQ(LoadWord(a), value) << std::hex << a;
}

// The writing of new pages to disk is started as they are written, a megabyte at a time;
// that is a hint, and a commit whose hints fail is complete all the same.
TEST(StoreCommit, WriteBehindHintsThatFailChangeNothing) {
  test::TempDir dir;
  const std::string name = dir.File("t.db");
  DatabaseHeader* h = NewTarget(name);
  for (Word i = 0; i < 40; ++i) {
    const Addr a = g_alloc.AllocImmutable(h, 0x4000 - 1);  // one page each
    StoreWord(a - 4, 0x4000 - 1);
    StoreWord(a, 2 * i + 1);
  }
  SetRoot(h, h->i_area.bottom + 4);
  static std::vector<std::pair<off_t, off_t>> hints;
  hints.clear();
  g_sys.sync_range = [](int, off_t offset, off_t n, unsigned) {
    hints.emplace_back(offset, n);
    errno = EIO;
    return -1;
  };
  test::Outcome o = test::Capture([&] { CommitMappedDatabase(h); });
  g_sys = kRealSysCalls;
  ASSERT_FALSE(o.ended) << o.out << o.err;
  // Pages 4 to 43: two hints of 16 pages each, from page 4 on.
  const std::vector<std::pair<off_t, off_t>> expected = {{4 * kPage, 16 * kPage},
                                                         {20 * kPage, 16 * kPage}};
  EXPECT_EQ(hints, expected);
  const tk::DbImage image = tk::ReadDatabase(name);
  EXPECT_EQ(tk::CheckCommitted(image), "");
  for (Word i = 0; i < 40; ++i) {
    EXPECT_EQ(image.WordAt(image.header.i_area.bottom + kPage * i + 4), 2 * i + 1) << i;
  }
}

// The i area's pages can go to the file while the copy goes on. What the thread wrote
// and was not changed since is not written again; whatever the thread could not write
// (its writes failing from some page on, one processor to run on) the commit writes.
// Each way the file comes out as the commit alone makes it.
namespace behind {
std::vector<off_t> g_offsets;  // of the thread's writes that were made
int g_fail_from = -1;          // the thread's writes from this one on fail (-1: none)
ssize_t Pwrite(int fd, const void* buffer, size_t n, off_t offset) {
  if (g_fail_from >= 0 && static_cast<int>(g_offsets.size()) >= g_fail_from) {
    errno = ENOSPC;
    return -1;
  }
  g_offsets.push_back(offset);
  return kRealSysCalls.pwrite(fd, buffer, n, offset);
}
std::vector<off_t> g_commit_writes;  // the commit's writes of pages, by offset
off_t Lseek(int fd, off_t offset, int whence) {
  if (whence == SEEK_SET) g_commit_writes.push_back(offset);
  return kRealSysCalls.lseek(fd, offset, whence);
}
}  // namespace behind

TEST(StoreCommit, PagesWrittenWhileTheCopyGoesOnComeOutAsTheCommitAloneWritesThem) {
  if (!SeveralProcessors()) GTEST_SKIP() << "needs two processors";
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const struct {
    const char* name;
    int fail_from;  // the thread's writes from this one on fail
    bool one_processor;
    int32_t thread_pages;  // the pages that the thread writes
  } cases[] = {
      {"all written ahead", -1, false, 30},
      {"the first write fails", 0, false, 0},
      {"a write part way fails", 1, false, 16},
      {"one processor", -1, true, 0},
  };
  constexpr int32_t kPages = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string name = dir.File("t.db");
    DatabaseHeader* h = NewTarget(name);
    behind::g_offsets.clear();
    behind::g_commit_writes.clear();
    behind::g_fail_from = c.fail_from;
    g_sys.pwrite = behind::Pwrite;
    if (c.one_processor) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(sched_getcpu(), &one);
      ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    }
    WriteBehind ahead(h);
    std::vector<Addr> objects;
    for (Word i = 0; i < kPages; ++i) {
      const Addr a = g_alloc.AllocImmutable(h, 0x4000 - 1);  // one page each
      objects.push_back(a);
      StoreWord(a - 4, 0x4000 - 1);
      StoreWord(a, 2 * i + 1);
      StoreWord(a + 0x100, 2 * i + 1);
      if (i == 31) ahead.Seal(objects[30] - 4);  // pages 0 to 29
    }
    // Pages 3 and 17 change after they were sealed.
    ahead.Reopen(objects[3] + 0x100);
    StoreWord(objects[3] + 0x100, 7);
    ahead.Reopen(objects[17] + 0x100);
    StoreWord(objects[17] + 0x100, 9);
    SetRoot(h, objects[0]);
    g_sys.lseek = behind::Lseek;
    test::Outcome o = test::Capture([&] { CommitMappedDatabase(h, &ahead); });
    g_sys = kRealSysCalls;
    sched_setaffinity(0, sizeof all, &all);
    ASSERT_FALSE(o.ended) << o.out << o.err;

    // The thread wrote from page 4 of the file on, a megabyte (16 pages) at a time.
    int32_t thread_pages = 0;
    for (const off_t offset : behind::g_offsets) {
      EXPECT_EQ(offset, (4 + thread_pages) * off_t{kPage});
      thread_pages += std::min<int32_t>(16, 30 - thread_pages);
    }
    EXPECT_EQ(thread_pages, c.thread_pages);
    // The commit wrote every page but those, and the two changed among them again.
    for (int32_t k = 0; k < kPages; ++k) {
      const bool again = k >= c.thread_pages || k == 3 || k == 17;
      const off_t offset = (4 + k) * off_t{kPage};
      EXPECT_EQ(std::count(behind::g_commit_writes.begin(), behind::g_commit_writes.end(), offset),
                again ? 1 : 0)
          << k;
    }
    const tk::DbImage image = tk::ReadDatabase(name);
    EXPECT_EQ(tk::CheckCommitted(image), "");
    EXPECT_EQ(tk::ReadFileBytes(name).size(), size_t{4 + kPages} * kPage);
    for (Word i = 0; i < kPages; ++i) {
      EXPECT_EQ(image.WordAt(objects[i]), 2 * i + 1) << i;
      EXPECT_EQ(image.WordAt(objects[i] + 0x100), i == 3 ? 7 : i == 17 ? 9 : 2 * i + 1) << i;
    }
  }
}

// An interrupt that arrives while the commit writes is dropped: the target is neither
// removed nor is the commit cut short. Run in a child with the real interrupt handler.
TEST(StoreCommit, InterruptsAreHeldOffThroughTheCommit) {
  test::TempDir dir;
  const std::string name = dir.File("t.db~");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DatabaseHeader* h = NewTarget(name);
    g_alloc.AllocImmutable(h, 100);
    InstallInterruptHandler(OnInterrupt);
    g_settings.target_name = name;
    struct stat st;
    const int file = open(name.c_str(), O_RDONLY);
    if (!NoteTargetFile(file, &st)) _exit(3);
    close(file);
    g_target_exists = 1;
    g_sys.write = [](int fd, const void* b, size_t n) {
      static bool sent = false;
      if (!sent) {
        sent = true;
        kill(getpid(), SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      return kRealSysCalls.write(fd, b, n);
    };
    CommitMappedDatabase(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    _exit(FileBytes(name).size() == 0x50000 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace hs
