// The memory and file primitives on the real address window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/primitives.h"
#include "platform/sys.h"
#include "platform/threads.h"
#include "platform/window.h"
#include "store/format.h"
#include "tests/support/capture.h"

namespace hs {
namespace {

constexpr Addr G = ALLOC_GRANULE;
constexpr Addr B = 0x0B000000;  // where the tests place their memory

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251 + 1) & 0xFF);
  return s;
}

std::string Memory(Addr a, size_t n) {
  return std::string(At<char>(a), n);
}

RegionInfo Query(Addr a) {
  RegionInfo info{};
  EXPECT_TRUE(VmQuery(a, &info));
  return info;
}

bool IsFree(Addr a) {
  return Query(a).state == RegionState::kFree;
}

// A granule committed as an allocation of its own.
bool IsOwnGranule(Addr a) {
  const RegionInfo r = Query(a);
  return r.state == RegionState::kCommitted && r.type == RegionType::kPrivate &&
         r.allocation_base == a && r.size == G;
}

class Primitives : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sys = kRealSysCalls;
    EnsureWindow();
    ResetWindow();
  }
  void TearDown() override {
    g_sys = kRealSysCalls;
    for (File f : open_) close(f);
    ResetWindow();
  }

  // A file of the given bytes, opened for reading; its path in path_.
  File FileOf(const std::string& bytes, const char* name = "db") {
    path_ = dir_.File(name);
    std::ofstream(path_, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
    const File f = ::open(path_.c_str(), O_RDONLY);
    open_.push_back(f);
    return f;
  }
  File ReadWrite(const std::string& bytes) {
    FileOf(bytes);
    const File f = ::open(path_.c_str(), O_RDWR);
    open_.push_back(f);
    return f;
  }

  test::TempDir dir_;
  std::string path_;
  std::vector<File> open_;
};

TEST_F(Primitives, MapZeroesCommitsWholeGranulesOneByOne) {
  struct Case {
    int32_t length;
    Addr granules;
  };
  const Case cases[] = {{0, 0}, {-5, 0}, {1, 1}, {0x10000, 1}, {0x10001, 2}, {0x30000, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    ASSERT_EQ(MapZeroes(B, c.length), 0);
    for (Addr i = 0; i < c.granules; ++i) EXPECT_TRUE(IsOwnGranule(B + i * G)) << i;
    EXPECT_TRUE(IsFree(B + c.granules * G));
    if (c.granules > 0) {
      const Addr n = c.granules * G;
      EXPECT_TRUE(Accessible(B, n, true));
      EXPECT_EQ(Memory(B, n), std::string(n, '\0'));
    }
    ResetWindow();
  }
}

TEST_F(Primitives, MapZeroesThatFailsPartWayReleasesWhatItCommitted) {
  ASSERT_TRUE(VmAllocCommit(B + 2 * G, G));  // the third granule is in use
  StoreWord(B + 2 * G, 0x12345678);
  errno = 0;
  EXPECT_EQ(MapZeroes(B, 3 * G), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_TRUE(IsFree(B));
  EXPECT_TRUE(IsFree(B + G));
  EXPECT_EQ(LoadWord(B + 2 * G), 0x12345678u) << "memory that was in use stays as it was";
  EXPECT_EQ(MapZeroes(B, 2 * G), 0);
  EXPECT_TRUE(IsOwnGranule(B) && IsOwnGranule(B + G));

  // Off a granule boundary nothing lands.
  EXPECT_EQ(MapZeroes(B + 3 * G + 0x1000, 1), -1);
  EXPECT_TRUE(IsFree(B + 3 * G));
}

TEST_F(Primitives, ChooseAddressFindsFreeRoomAndHoldsNothing) {
  const Addr a = ChooseAddress(0x2400000);
  EXPECT_NE(a, 0u);
  EXPECT_EQ(a % G, 0u);
  const RegionInfo r = Query(a);
  EXPECT_EQ(r.state, RegionState::kFree);
  EXPECT_GE(r.size, 0x2400000u);
  EXPECT_EQ(MapZeroes(a, 0x2400000), 0);
}

TEST_F(Primitives, AllocZeroesAndFreeZeroesOfLessThanAGranule) {
  const Addr a = AllocZeroes(64792);
  EXPECT_EQ(a % G, 0u);
  EXPECT_TRUE(IsOwnGranule(a));
  EXPECT_TRUE(Accessible(a, G, true));
  EXPECT_EQ(Memory(a, G), std::string(G, '\0'));
  std::memset(At<char>(a), 0x5A, G);

  FreeZeroes(a, 64792);
  const RegionInfo r = Query(a);
  EXPECT_EQ(r.state, RegionState::kFree);
  EXPECT_GE(r.size, G);
  EXPECT_FALSE(Accessible(a + 64792, 1, false)) << "the whole granule is released";
  // Fresh memory there reads zero again.
  ASSERT_EQ(MapZeroes(a, G), 0);
  EXPECT_EQ(LoadWord(a + G - 4), 0u);
}

TEST_F(Primitives, AllocationFailuresEndTheRunWithTheFailingCallsError) {
  test::Outcome o = test::Capture([] { ChooseAddress(0); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "\nVirtualAlloc failed in ChooseAddress, bytes_to_allocate = 0\n\n" +
                       test::ErrnoLine(EINVAL));

  g_sys.commit = [](void*, size_t) -> void* {
    errno = ENOMEM;
    return reinterpret_cast<void*>(-1);
  };
  Addr where = 0;
  o = test::Capture([&] { where = AllocZeroes(100); });
  EXPECT_TRUE(o.ended);
  char expected[64];
  std::snprintf(expected, sizeof expected, "\nCannot map to address %08X\n", ChooseAddress(100));
  EXPECT_EQ(o.err, expected + test::ErrnoLine(ENOMEM));
}

// The layouts of a release: each kind of segment, in every order.
enum class Piece { kGap, kGranules, kReadOnlyView, kCopyView, kPartlyDecommitted };

TEST_F(Primitives, PCmunmapLeavesAnyMixOfGapsGranulesAndViewsFree) {
  const File f = FileOf(Pattern(4 * G));
  std::array<Piece, 5> order = {Piece::kGap, Piece::kGranules, Piece::kReadOnlyView,
                                Piece::kCopyView, Piece::kPartlyDecommitted};
  int layouts = 0;
  do {
    Addr a = B;
    for (Piece p : order) {
      switch (p) {
        case Piece::kGap:
          a += G;
          break;
        case Piece::kGranules:
          ASSERT_EQ(MapZeroes(a, 2 * G), 0);
          a += 2 * G;
          break;
        case Piece::kReadOnlyView:
          MapIn2(path_.c_str(), a, 2 * G, PAGE_READONLY, f, 0);
          a += 2 * G;
          break;
        case Piece::kCopyView:
          MapIn2(path_.c_str(), a, G, PAGE_WRITECOPY, f, 2 * G);
          StoreWord(a, 1);
          a += G;
          break;
        case Piece::kPartlyDecommitted:
          ASSERT_TRUE(VmAllocCommit(a, 3 * G));
          ASSERT_TRUE(VmDecommit(a + G, kHostPage));
          a += 3 * G;
          break;
      }
    }
    const Addr length = a - B;
    ASSERT_EQ(MapZeroes(a, G), 0);  // just past the range: must stay

    test::Outcome o = test::Capture([&] { PCmunmap(B, static_cast<int32_t>(length), "Test"); });
    ASSERT_FALSE(o.ended) << o.err;
    const RegionInfo r = Query(B);
    EXPECT_EQ(r.state, RegionState::kFree);
    EXPECT_EQ(r.size, length) << "layout " << layouts;
    for (Addr g = B; g < a; g += kHostPage) ASSERT_FALSE(Accessible(g, 1, false)) << std::hex << g;
    EXPECT_TRUE(IsOwnGranule(a));
    EXPECT_EQ(MapZeroes(B, static_cast<int32_t>(length)), 0) << "nothing of the range is held";
    ResetWindow();
    ++layouts;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(layouts, 120);
  EXPECT_EQ(test::FileContents(path_), Pattern(4 * G));
}

// A range that starts inside a host page, as a page of a size that is no multiple of the
// host page does, across two granules: each region is taken from that address on. The
// first granule loses its last host page, the second, met at its base, is released.
TEST_F(Primitives, PCmunmapFromInsideAHostPage) {
  ASSERT_EQ(MapZeroes(B, 2 * G), 0);
  test::Outcome o = test::Capture([] { PCmunmap(B + G - 0x800, 0x3000, "CommitSpace"); });
  ASSERT_FALSE(o.ended) << o.err;
  EXPECT_TRUE(Accessible(B, G - kHostPage, true));
  EXPECT_FALSE(Accessible(B + G - kHostPage, kHostPage, false));
  RegionInfo info;
  ASSERT_TRUE(VmQuery(B + G, &info));
  EXPECT_EQ(info.state, RegionState::kFree);
}

// Granules back to back go with one call to the system (a database's pages are granules
// of their own). One whose base lies in the range is released whole, as VirtualFree at its
// base would; the one after the range stays.
TEST_F(Primitives, PCmunmapReleasesGranulesBackToBackWithOneCall) {
  ASSERT_EQ(MapZeroes(B, 5 * G), 0);
  static int calls;
  calls = 0;
  g_sys.munmap = [](void* a, size_t n) {
    ++calls;
    return kRealSysCalls.munmap(a, n);
  };
  test::Outcome o = test::Capture([] { PCmunmap(B, 3 * G + kHostPage, "Test"); });
  ASSERT_FALSE(o.ended) << o.err;
  EXPECT_EQ(calls, 1);
  const RegionInfo r = Query(B);
  EXPECT_EQ(r.state, RegionState::kFree);
  EXPECT_EQ(r.size, 4 * G);
  EXPECT_FALSE(Accessible(B, 4 * G, false));
  EXPECT_TRUE(IsOwnGranule(B + 4 * G));
}

TEST_F(Primitives, PCmunmapOfNoLengthDoesNothing) {
  ASSERT_EQ(MapZeroes(B, G), 0);
  PCmunmap(B, 0, "Test");
  PCmunmap(B, -1, "Test");
  EXPECT_TRUE(IsOwnGranule(B));
}

TEST_F(Primitives, PCmunmapFailuresNameTheStepTheLabelAndTheCode) {
  const File f = FileOf(Pattern(G));
  MapIn2(path_.c_str(), B, G, PAGE_READONLY, f, 0);
  ASSERT_EQ(MapZeroes(B + 2 * G, G), 0);
  g_sys.munmap = [](void*, size_t) {
    errno = EBUSY;
    return -1;
  };
  test::Outcome o = test::Capture([] { PCmunmap(B, G, "CommitSpace"); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.err, "\nPCmunmap failure (UnmapViewOfFile),CommitSpace,addr=b000000, code = 16\n\n" +
                       test::ErrnoLine(EBUSY));
  o = test::Capture([] { FreeZeroes(B + 2 * G, G); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.err, "\nPCmunmap failure (VirtualFree),FreeZeroes,addr=b020000, code = 16\n\n" +
                       test::ErrnoLine(EBUSY));
}

TEST_F(Primitives, ViewPastTheEndOfTheFileFailsAtTheMappingCall) {
  const File f = FileOf(Pattern(G));
  struct Case {
    int32_t length, offset;
  };
  // Aligned ranges are refused by the view, unaligned ones by the fallback's read.
  for (const Case& c : {Case{2 * G, 0}, Case{G, G}, Case{G, 0x100}}) {
    test::Outcome o =
        test::Capture([&] { MapIn2(path_.c_str(), B, c.length, PAGE_READONLY, f, c.offset); });
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.err, "\nUnable to map " + path_ + ":" + std::to_string(c.offset) +
                         " to addr 0x0b000000, base=0x00000000, code = 6\n\n" +
                         test::ErrnoLine(ENXIO));
    ResetWindow();
  }
  EXPECT_TRUE(IsFree(B));
}

// The error code that MapIn2 reports is that of the step that failed: the mapping, or
// the read that fills a copy-on-write view (which is private memory read from the file).
TEST_F(Primitives, MapIn2ReportsTheErrorOfTheFailingStep) {
  const File f = FileOf(Pattern(2 * G));
  struct Case {
    void (*fail)();
    int error;
  };
  const Case cases[] = {
      {[] {
         g_sys.mmap = [](void*, size_t, int, int, int, off_t) -> void* {
           errno = ENOMEM;
           return reinterpret_cast<void*>(-1);
         };
       },
       ENOMEM},
      {[] {
         g_sys.read = [](int, void*, size_t) -> ssize_t {
           errno = EIO;
           return -1;
         };
       },
       EIO},
  };
  for (const Case& c : cases) {
    c.fail();
    test::Outcome o = test::Capture([&] { MapIn2(path_.c_str(), B, G, PAGE_WRITECOPY, f, G); });
    g_sys = kRealSysCalls;
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.err, "\nUnable to map " + path_ +
                         ":65536 to addr 0x0b000000, base=0x00000000, code = " +
                         std::to_string(c.error) + "\n\n" + test::ErrnoLine(c.error));
    EXPECT_TRUE(IsFree(B));
    EXPECT_EQ(MapZeroes(B, G), 0) << "a failed view leaves the window's reservation in place";
    ResetWindow();
  }
}

int g_commits = 0;
void* CountingCommit(void* address, size_t length) {
  ++g_commits;
  return kRealSysCalls.commit(address, length);
}

// Commitments in a 2 MB block that nothing else uses share one mapping of the block;
// memory handed out again after a release reads as zero, however it was written.
TEST_F(Primitives, CommitmentsInAFreeBlockShareItsMappingAndStartAtZero) {
  constexpr Addr kBlock = 0x200000;
  static_assert(B % kBlock == 0);
  g_sys.commit = CountingCommit;
  g_commits = 0;
  ASSERT_EQ(MapZeroes(B, 3 * G), 0);
  EXPECT_EQ(g_commits, 1) << "one mapping of the block";
  for (Addr i = 0; i < 3; ++i) EXPECT_TRUE(IsOwnGranule(B + i * G)) << i;
  EXPECT_TRUE(IsFree(B + 3 * G));
  EXPECT_FALSE(Accessible(B + 3 * G, 1, false)) << "the rest of the block is not committed";
  EXPECT_EQ(Memory(B, 3 * G), std::string(3 * G, '\0'));
  StoreWord(B + G + 8, 0xFEEDF00D);
  ASSERT_EQ(MapZeroes(B + 3 * G, G), 0);
  EXPECT_EQ(g_commits, 1) << "later granules of the block need no call";
  EXPECT_EQ(Memory(B + 3 * G, G), std::string(G, '\0'));

  // A release ends the block's sharing: each commitment there is then mapped by itself,
  // the released granule too.
  FreeZeroes(B + G, G);
  EXPECT_TRUE(IsFree(B + G));
  ASSERT_EQ(MapZeroes(B + G, G), 0);
  EXPECT_EQ(g_commits, 2);
  EXPECT_EQ(Memory(B + G, G), std::string(G, '\0'));
  ASSERT_EQ(MapZeroes(B + 4 * G, G), 0);
  EXPECT_EQ(g_commits, 3);

  // The first commitment anywhere in the next block maps it; after a reset the block is
  // mapped anew.
  ASSERT_EQ(MapZeroes(B + kBlock + G, G), 0);
  EXPECT_EQ(g_commits, 4);
  StoreWord(B + kBlock + G, 0xFEEDF00D);
  ASSERT_EQ(MapZeroes(B + kBlock, G), 0);
  EXPECT_EQ(g_commits, 4);
  ResetWindow();
  ASSERT_EQ(MapZeroes(B + kBlock, 2 * G), 0);
  EXPECT_EQ(g_commits, 5);
  EXPECT_EQ(Memory(B + kBlock, 2 * G), std::string(2 * G, '\0'));
}

std::vector<Addr> g_provided;  // the blocks asked for ahead, refused ones too
bool g_provide_fails = false;
void* RecordingProvide(void* address, size_t length) {
  g_provided.push_back(static_cast<Addr>(static_cast<unsigned char*>(address) - g_window));
  EXPECT_EQ(length, 0x200000u);
  if (!g_provide_fails) return kRealSysCalls.provide(address, length);
  errno = ENOMEM;
  return MAP_FAILED;
}

// An area that grows granule by granule, saying so after each commitment, gets the block
// after it mapped ahead once it has grown by a quarter block, and its commitments there
// need no call of their own; where that mapping fails, each block is mapped by its first
// commitment as before. Either way every granule reads as zero when it is handed out and
// keeps what is written.
TEST_F(Primitives, AnAreaGrowingThroughItsBlocksHasTheNextOneMappedAhead) {
  constexpr Addr kBlock = 0x200000;
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the mapping ahead fails" : "the mapping ahead succeeds");
    g_sys.commit = CountingCommit;
    g_sys.provide = RecordingProvide;
    g_commits = 0;
    g_provided.clear();
    g_provide_fails = fails;
    errno = 0;
    for (Addr a = B; a < B + 2 * kBlock + G; a += G) {
      ASSERT_EQ(MapZeroes(a, G), 0) << std::hex << a;
      VmProvideAfter(a + G);
      ASSERT_EQ(Memory(a, G), std::string(G, '\0')) << std::hex << a;
      StoreWord(a, a);
    }
    EXPECT_EQ(errno, 0) << "a refused mapping ahead is no failure";
    for (Addr a = B; a < B + 2 * kBlock + G; a += G) ASSERT_EQ(LoadWord(a), a);
    const std::vector<Addr> each_once = {B + kBlock, B + 2 * kBlock, B + 3 * kBlock};
    EXPECT_EQ(g_provided, each_once);
    EXPECT_EQ(g_commits, fails ? 3 : 1);
    EXPECT_TRUE(IsFree(B + 2 * kBlock + G));
    EXPECT_FALSE(Accessible(B + 2 * kBlock + G, 1, false)) << "what is ahead is not committed";
    g_sys = kRealSysCalls;
    ResetWindow();
  }
  // Commitments alone get nothing mapped ahead, however long (a region committed whole
  // and read from a file, which may be shorter than the region), and neither does an
  // area that has not grown by a quarter block (a header and its tables).
  g_sys.provide = RecordingProvide;
  g_provided.clear();
  g_provide_fails = false;
  ASSERT_EQ(MapZeroes(B, static_cast<int32_t>(3 * kBlock)), 0);
  ASSERT_EQ(MapZeroes(B + 4 * kBlock, 2 * G), 0);
  VmProvideAfter(B + 4 * kBlock + 2 * G);
  EXPECT_TRUE(g_provided.empty());
  g_sys = kRealSysCalls;
}

// The populations that the provider makes, recorded as they come (and made, so that the
// memory is what a run would meet).
std::mutex g_populated_lock;
std::vector<std::pair<Addr, size_t>> g_populated;
int RecordingPopulate(void* address, size_t length) {
  {
    std::lock_guard<std::mutex> held(g_populated_lock);
    g_populated.emplace_back(static_cast<Addr>(static_cast<unsigned char*>(address) - g_window),
                             length);
  }
  return kRealSysCalls.populate(address, length);
}

// The block that an area begins in is mapped by its first commitment, in small pages:
// once the area has grown by a quarter block, the rest of that block is backed by the
// provider, once, and what the area then commits there reads as zero and keeps what is
// written.
TEST_F(Primitives, AnAreaGrowingInItsFirstBlockHasTheRestOfItBackedAhead) {
  if (!SeveralProcessors()) GTEST_SKIP() << "one processor: nothing is provided";
  constexpr Addr kBlock = 0x200000;
  g_sys.populate = RecordingPopulate;
  g_sys.provide = [](void*, size_t) -> void* {  // no block ahead: only the first one
    errno = ENOMEM;
    return MAP_FAILED;
  };
  {
    std::lock_guard<std::mutex> held(g_populated_lock);
    g_populated.clear();
  }
  for (Addr a = B; a < B + kBlock / 2; a += G) {
    ASSERT_EQ(MapZeroes(a, G), 0) << std::hex << a;
    VmProvideAfter(a + G);
    ASSERT_EQ(Memory(a, G), std::string(G, '\0')) << std::hex << a;
    StoreWord(a, a);
  }
  const std::pair<Addr, size_t> rest{B + kBlock / 4, kBlock - kBlock / 4};
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> held(g_populated_lock);
      if (!g_populated.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // nothing more comes
  {
    std::lock_guard<std::mutex> held(g_populated_lock);
    const std::vector<std::pair<Addr, size_t>> once = {rest};
    EXPECT_EQ(g_populated, once);
  }
  for (Addr a = B + kBlock / 2; a < B + kBlock; a += G) {
    ASSERT_EQ(MapZeroes(a, G), 0) << std::hex << a;
    ASSERT_EQ(Memory(a, G), std::string(G, '\0')) << std::hex << a;
    StoreWord(a, a);
  }
  for (Addr a = B; a < B + kBlock; a += G) ASSERT_EQ(LoadWord(a), a);
  g_sys = kRealSysCalls;
}

TEST_F(Primitives, ViewThatCannotBePlacedIsReadIntoPrivateMemory) {
  const std::string bytes = Pattern(4 * G);
  const File f = FileOf(bytes);
  struct Case {
    Addr address;
    int32_t length, offset;
    Word protection;
  };
  const Case cases[] = {
      {B + 0x100, 0x1000, 0x10000, PAGE_READONLY},    // address off a page
      {B, 0x20000, 0x123, PAGE_READONLY},             // offset off a page
      {B + 0xF000, 0x3000, 0x2100, PAGE_WRITECOPY},   // straddles two granules
      {B + 0x1000, 0x12345, 0x10000, PAGE_WRITECOPY}  // length off a page
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    errno = 0;
    ASSERT_EQ(PCmmap(c.address, c.length, c.protection, f, c.offset), c.address);
    EXPECT_EQ(Memory(c.address, static_cast<size_t>(c.length)),
              bytes.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.length)));
    const RegionInfo r = Query(c.address);
    EXPECT_EQ(r.type, RegionType::kPrivate);
    const Addr low = c.address / G * G;
    const Addr high = (c.address + static_cast<Addr>(c.length) + G - 1) / G * G;
    for (Addr g = low; g < high; g += G) EXPECT_TRUE(IsOwnGranule(g));
    EXPECT_TRUE(IsFree(high));
    EXPECT_TRUE(Accessible(low, high - low, true)) << "fallback memory is read-write";
    std::memset(At<char>(c.address), 0, static_cast<size_t>(c.length));
    PCmunmap(low, static_cast<int32_t>(high - low), "Test");
    for (Addr g = low; g < high; g += G) EXPECT_TRUE(IsFree(g));
  }
  EXPECT_EQ(test::FileContents(path_), bytes) << "nothing written to the memory reaches the file";
}

TEST_F(Primitives, RangesThatLeaveTheWindowAreRefused) {
  // Addresses come from database files: a range running past 4 GiB, or into the first
  // granule, must fail like any other unavailable range.
  constexpr Addr kLast = 0xFFFF0000;
  EXPECT_EQ(MapZeroes(kLast, 0x20000), -1);
  EXPECT_TRUE(IsFree(kLast));
  EXPECT_EQ(MapZeroes(0, 1), -1);
  EXPECT_EQ(MapZeroes(kLast, 0x10000), 0);
  ResetWindow();

  const File f = FileOf(Pattern(3 * G));
  const std::string p = path_;
  test::Outcome o = test::Capture([&] { ReadIn(p.c_str(), kLast, 0x20000, f, 0); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.err, "\nCannot map to address FFFF0000\n" + test::ErrnoLine(EINVAL));
  ResetWindow();

  o = test::Capture([&] { MapIn2(p.c_str(), kLast, 0x20000, PAGE_READONLY, f, 0); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.err, "\nUnable to map " + p +
                       ":0 to addr 0xffff0000, base=0x00000000, code = 22\n\n" +
                       test::ErrnoLine(EINVAL));
  o = test::Capture([&] { PCmunmap(kLast, 0x20000, "Test"); });
  EXPECT_FALSE(o.ended) << o.err;
  EXPECT_TRUE(IsFree(kLast));
}

TEST_F(Primitives, CopyOnWriteViewNeverChangesTheFile) {
  const std::string bytes = Pattern(3 * G);
  const File f = ReadWrite(bytes);
  MapIn2(path_.c_str(), B, 2 * G, PAGE_WRITECOPY, f, G);
  EXPECT_EQ(Query(B).type, RegionType::kMapped);
  EXPECT_EQ(Memory(B, 2 * G), bytes.substr(G, 2 * G));
  EXPECT_TRUE(Accessible(B, 2 * G, true));
  std::memset(At<char>(B), 0xAB, 2 * G);
  EXPECT_EQ(LoadWord(B + 8), 0xABABABABu);
  fsync(f);
  EXPECT_EQ(test::FileContents(path_), bytes);
  PCmunmap(B, 2 * G, "Test");
  EXPECT_TRUE(IsFree(B));
  EXPECT_EQ(test::FileContents(path_), bytes);
}

TEST_F(Primitives, ReadOnlyViewFaultsOnWrite) {
  const std::string bytes = Pattern(G);
  const File f = FileOf(bytes);
  MapIn2(path_.c_str(), B, G, PAGE_READONLY, f, 0);
  EXPECT_TRUE(Accessible(B, G, false));
  EXPECT_FALSE(Accessible(B, 1, true));
  EXPECT_EQ(Memory(B, G), bytes);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGSEGV, SIG_DFL);
    signal(SIGBUS, SIG_DFL);
    if (*At<volatile char>(B + 5) != bytes[5]) _exit(2);
    *At<volatile char>(B + 5) = 0;
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2))
      << status;
  if (WIFSIGNALED(status)) {
    EXPECT_TRUE(WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGBUS);
  }
}

TEST_F(Primitives, ReadInLeavesTheRestOfTheLastGranuleZero) {
  const std::string bytes = Pattern(3 * G);
  const File f = FileOf(bytes);
  struct Case {
    int32_t length, offset;
  };
  for (const Case& c : {Case{100, 0}, Case{0x10064, 0x100}, Case{2 * G, G}}) {
    SCOPED_TRACE(c.length);
    test::Outcome o = test::Capture([&] { ReadIn(path_.c_str(), B, c.length, f, c.offset); });
    ASSERT_FALSE(o.ended) << o.out << o.err;
    const Addr n = static_cast<Addr>(c.length);
    const Addr end = (n + G - 1) / G * G;
    EXPECT_EQ(Memory(B, n), bytes.substr(static_cast<size_t>(c.offset), n));
    EXPECT_EQ(Memory(B + n, end - n), std::string(end - n, '\0'));
    EXPECT_TRUE(Accessible(B, end, true));
    EXPECT_TRUE(IsFree(B + end));
    ResetWindow();
  }
}

TEST_F(Primitives, ReadInFailures) {
  const File f = FileOf(Pattern(G));
  const std::string p = path_;

  // The file is shorter than asked.
  test::Outcome o = test::Capture([&] { ReadIn(p.c_str(), B, G + 1, f, 0); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.out, "\n" + p + " is too short to be a mapped database\n");
  ResetWindow();

  // The memory is in use.
  ASSERT_EQ(MapZeroes(B + G, G), 0);
  o = test::Capture([&] { ReadIn(p.c_str(), B, 2 * G, f, 0); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.err, "\nCannot map to address 0B000000\nERROR NUMBER 98 : Not on PC\n");
  EXPECT_TRUE(IsFree(B));
  ResetWindow();

  // The file cannot be positioned.
  g_sys.lseek = [](int, off_t, int) -> off_t {
    errno = ESPIPE;
    return -1;
  };
  o = test::Capture([&] { ReadIn(p.c_str(), B, 16, f, 256); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.err, "\nSetFilePointerPosn " + p + ":256 failed\n" + test::ErrnoLine(ESPIPE));
}

TEST_F(Primitives, ReadExactOfAnEmptyOrFailingFileIsTooShort) {
  const File f = FileOf("", "empty");
  char buffer[4];
  test::Outcome o = test::Capture([&] { ReadExact(f, buffer, 4, path_.c_str()); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "\n" + path_ + " is too short to be a mapped database\n");
  EXPECT_EQ(o.err, "");

  const File g = FileOf("0123", "full");
  g_sys.read = [](int, void*, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  o = test::Capture([&] { ReadExact(g, buffer, 4, path_.c_str()); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.out, "\n" + path_ + " is too short to be a mapped database\n");
}

// Every write call of a WriteAt: its size, and whether its buffer lay in the window.
struct WriteCall {
  size_t size;
  bool from_window;
};
std::vector<WriteCall> g_writes;

ssize_t CountingWrite(int fd, const void* buffer, size_t n) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  g_writes.push_back({n, p >= g_window && p < g_window + kWindowSize});
  return kRealSysCalls.write(fd, buffer, n);
}

TEST_F(Primitives, WriteAtGoesThroughItsBufferInChunksOfAGranule) {
  const File f = ReadWrite(std::string(0x10, 'x'));
  const std::string bytes = Pattern(2 * G);
  ASSERT_EQ(MapZeroes(B, 2 * G), 0);
  std::memcpy(At<char>(B), bytes.data(), bytes.size());
  g_sys.write = CountingWrite;

  struct Case {
    int32_t length, offset;
    std::vector<size_t> writes;
  };
  const std::vector<Case> cases = {
      {0, 0x30000, {}},
      {0x10001, 0x10, {0x10000, 1}},
      {0x20000, 0x8, {0x10000, 0x10000}},
      {5, 0, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    g_writes.clear();
    test::Outcome o = test::Capture([&] { WriteAt(path_.c_str(), B, c.length, f, c.offset); });
    ASSERT_FALSE(o.ended) << o.err;
    std::vector<size_t> sizes;
    for (const WriteCall& w : g_writes) {
      sizes.push_back(w.size);
      EXPECT_FALSE(w.from_window) << "the caller's memory is never handed to the write call";
    }
    EXPECT_EQ(sizes, c.writes);
    EXPECT_EQ(lseek(f, 0, SEEK_CUR), c.offset + c.length);
    if (c.length == 0) continue;
    const std::string file = test::FileContents(path_);
    ASSERT_GE(file.size(), static_cast<size_t>(c.offset + c.length));
    EXPECT_EQ(file.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.length)),
              bytes.substr(0, static_cast<size_t>(c.length)));
  }
}

TEST_F(Primitives, WriteFailuresEndTheRun) {
  const File f = ReadWrite("");
  ASSERT_EQ(MapZeroes(B, G), 0);
  const std::string p = path_;
  g_sys.write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  test::Outcome o = test::Capture([&] { WriteAt(p.c_str(), B, G, f, 0); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.err, "\nWrite " + p + ":65536 failed\n" + test::ErrnoLine(ENOSPC));

  g_sys = kRealSysCalls;
  o = test::Capture([&] { WriteAt(p.c_str(), B, 4, f, -1); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.err, "\nSetFilePointerPosn " + p + ":-1 failed\n" + test::ErrnoLine(EINVAL));
}

TEST_F(Primitives, FtruncateSetsTheEndEitherWay) {
  const File f = ReadWrite("0123456789");
  struct stat st;
  TruncateFile(f, 0x30000);
  ASSERT_EQ(fstat(f, &st), 0);
  EXPECT_EQ(st.st_size, 0x30000);
  EXPECT_EQ(lseek(f, 0, SEEK_CUR), 0x30000);
  EXPECT_EQ(test::FileContents(path_), "0123456789" + std::string(0x30000 - 10, '\0'));
  TruncateFile(f, 4);
  EXPECT_EQ(test::FileContents(path_), "0123");

  g_sys.lseek = [](int, off_t, int) -> off_t {
    errno = EBADF;
    return -1;
  };
  test::Outcome o = test::Capture([&] { TruncateFile(f, 8); });
  EXPECT_EQ(o.err, "\nftruncate stage1 failed\n\n" + test::ErrnoLine(EBADF));
  g_sys = kRealSysCalls;
  g_sys.ftruncate = [](int, off_t) {
    errno = EFBIG;
    return -1;
  };
  o = test::Capture([&] { TruncateFile(f, 8); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.err, "\nftruncate stage2 failed\n\n" + test::ErrnoLine(EFBIG));
}

TEST_F(Primitives, CloseFailureNamesTheFileAndTheOccasion) {
  g_sys.close = [](int) {
    errno = EIO;
    return -1;
  };
  test::Outcome o = test::Capture([] { CloseFile(99, "a.db", "(closing parent database)"); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.err,
            "\nClose failed on file a.db, at (closing parent database)\n\n" + test::ErrnoLine(EIO));
}

TEST_F(Primitives, OpenForReading) {
  const std::string missing = dir_.File("missing");
  test::Outcome o = test::Capture([&] { OpenForReading(missing.c_str(), nullptr); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "\nUnable to open " + missing + "\n");
  EXPECT_EQ(o.err, "");

  FileOf("abc");
  static int interrupted;
  interrupted = 2;
  g_sys.open = [](const char* path, int flags, mode_t mode) {
    if (interrupted-- > 0) {
      errno = EINTR;
      return -1;
    }
    return kRealSysCalls.open(path, flags, mode);
  };
  File f = -1;
  o = test::Capture([&] { f = OpenForReading(path_.c_str(), "Write permission denied"); });
  EXPECT_FALSE(o.ended);
  open_.push_back(f);
  EXPECT_EQ(o.out, "WARNING:" + path_ + ": Write permission denied.\nWARNING:" + path_ +
                       ": Opened for reading only.\n");
  char buffer[3];
  EXPECT_EQ(read(f, buffer, 3), 3);
  EXPECT_EQ(write(f, "x", 1), -1) << "opened for reading only";
}

}  // namespace
}  // namespace hs
