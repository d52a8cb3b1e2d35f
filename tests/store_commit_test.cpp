#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/interrupt.h"
#include "driver/settings.h"
#include "store/format.h"
#include "store/primitives.h"
#include "store/store.h"
#include "store/sys.h"
#include "tests/support/capture.h"
#include "tests/support/store_probe.h"

namespace hs {
namespace {

using test::FileBytes;
using test::WordAt;

// A new database at 0x4000000, opened as the collector's target.
DatabaseHeader* NewTarget(const std::string& name) {
  SpaceDescriptor layout;
  SpaceAt(0x4000000, &layout);
  EXPECT_EQ(CreateDatabase(name.c_str(), nullptr, &layout), 1);
  DatabaseHeader* h = nullptr;
  test::Outcome o =
      test::Capture([&] { h = OpenMappedDatabase(name.c_str(), OPEN_GC_TARGET | OPEN_WRITE); });
  EXPECT_FALSE(o.ended) << o.out << o.err;
  ResetAllocation();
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
  test::Outcome o = test::Capture([&] { CommitMappedDatabase(h); });
  g_sys.write = kRealSysCalls.write;
  ASSERT_FALSE(o.ended) << o.out << o.err;
  EXPECT_EQ(o.out, name + ":262144 bytes\nClosing " + name + " now\n\n");
  // Both page tables (two chunks and one) and the header region; no area page.
  EXPECT_EQ(writes, (std::vector<int32_t>{0x10000, 0x10000, 0x10000, 0x10000}));
  const std::vector<unsigned char> after = FileBytes(name);
  ASSERT_EQ(after.size(), 0x40000u);
  EXPECT_EQ(WordAt(after, 16), 0x40000u);
  EXPECT_EQ(WordAt(after, 128), 4u);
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
    AllocImmutable(h, c.new_pages * c.page_size / 4 - 1);
    test::Outcome o = test::Capture([&] { CommitMappedDatabase(h); });
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "\nNo more room for pages\n");
    EXPECT_EQ(FileBytes(name), before);
    EXPECT_EQ(PageEntry(&h->i_area, 0), NO_PAGE);
    ResetWindow();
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
    AllocImmutable(h, 100);
    InstallInterruptHandler();
    g_settings.target_name = name;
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
