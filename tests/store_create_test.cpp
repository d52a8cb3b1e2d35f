/*
 * Checks how a new database gets its address range, its initial contents and its file. Range
 * selection is tried on hand-made descriptor chains first, then through CreateTargetDatabase on a
 * source header made in memory or opened from crafted files; CreateDatabase is also called
 * directly with a layout from SpaceAt. Calls that may end the run go through test::Capture, which
 * hands back the exit status and the printed text for checking. Tests that replace an entry of the
 * shared g_sys table put the real calls back before they check results, so that later file access
 * is not affected.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/primitives.h"
#include "platform/sys.h"
#include "store/format.h"
#include "store/store.h"
#include "testkit/builder.h"
#include "testkit/reader.h"
#include "tests/support/capture.h"
#include "tests/support/crafted.h"
#include "tests/support/store_probe.h"

namespace hs {
namespace {

using test::FileBytes;
using test::WordAt;

// A chain of space descriptors in window memory, one per base, linked through next.
SpaceDescriptor* Chain(const std::vector<Addr>& bases) {
  if (bases.empty()) return nullptr;
  // The descriptors are laid over the memory of a scratch header because next holds a window
  // address, not a C++ pointer, so the chain must lie where WindowAddr can express its position.
  DatabaseHeader* scratch = test::ScratchHeader();
  SpaceDescriptor* d = SpaceAtAddress(AddressOf(scratch));
  for (size_t i = 0; i < bases.size(); ++i) {
    // The fields run base, i_low, i_high, m_low, m_high, next. These ranges end 0x500000 above the
    // base, far short of a full database span, so a candidate is judged by the bases in it. The
    // last next stays 0 and ends the chain.
    d[i] = SpaceDescriptor{bases[i],           bases[i] + 0x400000, bases[i] + 0x500000,
                           bases[i] + 0x40000, bases[i] + 0x400000, 0};
    if (i > 0) d[i - 1].next = WindowAddr(&d[i]);
  }
  return d;
}

TEST(StoreCreate, SpaceAtLaysOutTheRange) {
  SpaceDescriptor layout;
  // The i area ends 0x2400000 above the base, which is where the next candidate starts: 0x8800000
  // + 0x2400000 = 0xAC00000. The m area ends exactly where the i area begins.
  SpaceAt(0x8800000, &layout);
  EXPECT_EQ(layout.base, 0x8800000u);
  EXPECT_EQ(layout.i_low, 0x8C00000u);
  EXPECT_EQ(layout.i_high, 0xAC00000u);
  EXPECT_EQ(layout.m_low, 0x8840000u);
  EXPECT_EQ(layout.m_high, 0x8C00000u);
  EXPECT_EQ(layout.next, 0u);
}

// Candidates are taken in ascending order, whatever the order of the chain. With bases 0x6400000
// and 0x4000000 the first two are occupied, so 0x8800000 is chosen; a base of 0x5000000 rules out
// just the first, which covers 0x4000000 up to but not including 0x6400000.
TEST(StoreCreate, FindFreeSpaceSkipsCandidatesHoldingABase) {
  struct Case {
    std::vector<Addr> chain;
    Addr chosen;  // 0: none
  };
  const Case cases[] = {
      {{}, 0x4000000},
      {{0x4000000}, 0x6400000},
      {{0x4000000, 0x6400000}, 0x8800000},
      {{0x6400000, 0x4000000}, 0x8800000},
      {{0x5000000}, 0x6400000},  // a base inside the first candidate's range
      {{0x3000000}, 0x4000000},  // below it, whatever its extent
      {{0x63FFFFF}, 0x6400000},  // the range is half-open
      {{0x4000000, 0x6400000, 0x8800000}, 0xAC00000},
      {{0x4000000, 0x6400000, 0x8800000, 0xAC00000}, 0},
      {{0xD000000, 0x4000000}, 0x6400000},
  };
  for (const Case& c : cases) {
    SpaceDescriptor layout{};
    // On success the result is the caller's own layout, filled in; null means that no candidate
    // was free.
    SpaceDescriptor* got = FindFreeSpace(Chain(c.chain), &layout);
    if (c.chosen == 0) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_EQ(got, &layout);
      EXPECT_EQ(layout.base, c.chosen)
          << "first base " << std::hex << (c.chain.empty() ? 0 : c.chain[0]);
      EXPECT_EQ(layout.i_high, c.chosen + DATABASE_SPAN);
    }
  }
}

// A hand-made opened source whose space chain has the given bases.
DatabaseHeader* Source(const std::vector<Addr>& bases) {
  // Needs at least one base: the first goes into the header's own space descriptor and the others
  // form the chain behind it. With a single base, Chain returns null and next becomes 0.
  DatabaseHeader* h = test::ScratchHeader();
  SpaceDescriptor* rest = Chain(std::vector<Addr>(bases.begin() + 1, bases.end()));
  h->space = SpaceDescriptor{
      bases[0],           bases[0] + 0x400000, bases[0] + 0x500000,
      bases[0] + 0x40000, bases[0] + 0x400000, rest != nullptr ? WindowAddr(rest) : 0};
  return h;
}

TEST(StoreCreate, ChainAtAllFourCandidatesEndsTheRun) {
  test::TempDir dir;
  DatabaseHeader* source = Source({0x4000000, 0x6400000, 0x8800000, 0xAC00000});
  const std::string name = dir.File("db~");
  test::Outcome o = test::Capture([&] { CreateTargetDatabase(name.c_str(), source); });
  EXPECT_TRUE(o.ended);
  EXPECT_TRUE(o.aborted);
  EXPECT_EQ(o.out, "\nNot enough address spaces\n");
  // The range is settled before the file is made, so a run that ends here leaves no target behind.
  struct stat st;
  EXPECT_NE(stat(name.c_str(), &st), 0);
}

// Real chains opened from files: the source and its ancestors at the given bases.
TEST(StoreCreate, TargetRangeAvoidsTheOpenedChain) {
  const struct {
    std::vector<Addr> bases;
    Addr chosen;  // 0: none
  } cases[] = {
      {{0x4000000}, 0x6400000},
      {{0x4000000, 0x6400000}, 0x8800000},
      {{0x6400000, 0xAC00000, 0x4000000}, 0x8800000},
      {{0x4000000, 0x6400000, 0x8800000, 0xAC00000}, 0},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    std::vector<test::Crafted> dbs;
    for (Addr b : c.bases) dbs.emplace_back(b);
    // Goes from the oldest ancestor to the source, file 0. As k is unsigned, it is compared before
    // it is decremented: three databases give 2, 1, 0.
    for (size_t k = dbs.size(); k-- > 0;) {
      if (k + 1 < dbs.size()) dbs[k].Parent(dir.File(std::to_string(k + 1)), dbs[k + 1]);
      dbs[k].Save(dir.File(std::to_string(k)));
    }
    const std::string name = dir.File("0~");
    test::Outcome o = test::Capture([&] {
      CreateTargetDatabase(name.c_str(), OpenMappedDatabase(dir.File("0").c_str(), OPEN_GC_SOURCE));
    });
    if (c.chosen == 0) {
      EXPECT_TRUE(o.aborted);
      // Opening the source prints its own lines first, so just the last 27 characters, the length
      // of this message, are compared.
      EXPECT_EQ(o.out.substr(o.out.size() - 27), "\nNot enough address spaces\n");
    } else {
      ASSERT_FALSE(o.ended) << o.out << o.err;
      const tk::DbImage image = tk::ReadDatabase(name);
      EXPECT_EQ(image.header.header, c.chosen);
      // The target inherits the source's parent, file 1, and that parent's creation date; it does
      // not become a child of the source. A source without a parent gives an empty name and date
      // 0.
      EXPECT_EQ(image.header.ParentText(), c.bases.size() > 1 ? dir.File("1") : "");
      EXPECT_EQ(image.header.parent_created, c.bases.size() > 1 ? dbs[1].created() : 0);
    }
    // The next case uses the same bases again, so they must be free by then.
    ResetWindow();
  }
}

TEST(StoreCreate, InitialFileByteForByte) {
  test::TempDir dir;
  const std::string name = dir.File("db~");
  DatabaseHeader* source = Source({0x4000000});
  const int32_t before = static_cast<int32_t>(std::time(nullptr));
  // Counted after the source is made, so that its scratch memory is in both counts and a
  // difference can come from the creation alone.
  const size_t regions = test::UsedRegions().size();
  test::Outcome o = test::Capture([&] { CreateTargetDatabase(name.c_str(), source); });
  const int32_t after = static_cast<int32_t>(std::time(nullptr));
  ASSERT_FALSE(o.ended) << o.out << o.err;
  EXPECT_EQ(o.out, "");
  // Every buffer used while writing is released again.
  EXPECT_EQ(test::UsedRegions().size(), regions);

  const std::vector<unsigned char> b = FileBytes(name);
  ASSERT_EQ(b.size(), 0x40000u);
  const int32_t created = static_cast<int32_t>(WordAt(b, 136));
  const int32_t modified = static_cast<int32_t>(WordAt(b, 140));
  EXPECT_LE(before, created);
  EXPECT_LE(created, modified);
  EXPECT_LE(modified, after);
  // The file is the empty database that testkit lays out at the base chosen, but for
  // the run-time word file_handle, which holds what it held, and the modification time.
  std::vector<unsigned char> want =
      tk::DbBuilder(tk::Layout::New(0x6400000), created).Image().Bytes();
  ASSERT_EQ(want.size(), b.size());
  std::copy(b.begin() + 20, b.begin() + 24, want.begin() + 20);
  std::copy(b.begin() + 140, b.begin() + 144, want.begin() + 140);
  EXPECT_TRUE(want == b);
  EXPECT_EQ(tk::CheckCommitted(tk::ParseDatabase(b, name)), "");
  // The i area spans 0x2000000 bytes, which is 512 pages of 0x10000, so 512 entries start as
  // NO_PAGE and the rest of the 0x20000-byte table is zero.
  for (size_t k = 0; k < 0x8000; ++k) {
    ASSERT_EQ(WordAt(b, 0x10000 + 4 * k), k < 512 ? NO_PAGE : 0u) << "i entry " << k;
  }
  // The m area spans 0x3C0000 bytes, hence 60 entries in a table of 0x10000 bytes that runs to the
  // end of the file.
  for (size_t k = 0; k < 0x4000; ++k) {
    ASSERT_EQ(WordAt(b, 0x30000 + 4 * k), k < 60 ? NO_PAGE : 0u) << "m entry " << k;
  }
}

TEST(StoreCreate, TargetGetsTheSourcesParent) {
  test::TempDir dir;
  const std::string name = dir.File("child~");
  const std::string parent_path = dir.File("parent.db");
  DatabaseHeader* parent = test::ScratchHeader();
  // The test writes no parent.db, so the name and date found in the target must come from this
  // header in memory.
  parent->created_date = 123456789;
  SetDatabasePath(parent, parent_path.c_str());
  DatabaseHeader* source = Source({0x4000000, 0x6400000});
  source->parent_header = AddressOf(parent);
  test::Outcome o = test::Capture([&] { CreateTargetDatabase(name.c_str(), source); });
  ASSERT_FALSE(o.ended) << o.out << o.err;
  const tk::DbImage image = tk::ReadDatabase(name);
  EXPECT_EQ(image.bytes.size(), 0x40000u);
  EXPECT_EQ(image.header.header, 0x8800000u);
  EXPECT_EQ(image.header.ParentText(), parent_path);
  // The rest of the 512-byte name field must be zero, so no leftover bytes reach the file.
  for (size_t i = parent_path.size(); i < 512; ++i) ASSERT_EQ(image.header.parent[i], 0) << i;
  EXPECT_EQ(image.header.parent_created, 123456789);
}

TEST(StoreCreate, ExistingTargetIsLeftAlone) {
  test::TempDir dir;
  const std::string name = dir.File("db~");
  { std::ofstream(name) << "precious"; }
  SpaceDescriptor layout;
  SpaceAt(0x4000000, &layout);
  // CreateDatabase reports an existing name by returning -1, while CreateTargetDatabase turns the
  // same condition into a message and exit status 1, without an abort.
  EXPECT_EQ(CreateDatabase(name.c_str(), nullptr, &layout), -1);
  DatabaseHeader* source = Source({0x6400000});
  test::Outcome o = test::Capture([&] { CreateTargetDatabase(name.c_str(), source); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.status, 1);
  EXPECT_FALSE(o.aborted);
  EXPECT_EQ(o.out, "\nUnable to create " + name + "\n");
  const std::vector<unsigned char> b = FileBytes(name);
  EXPECT_EQ(std::string(b.begin(), b.end()), "precious");
}

TEST(StoreCreate, FailingWriteEndsTheRun) {
  test::TempDir dir;
  const std::string name = dir.File("db~");
  g_sys.write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  SpaceDescriptor layout;
  SpaceAt(0x4000000, &layout);
  test::Outcome o = test::Capture([&] { CreateDatabase(name.c_str(), nullptr, &layout); });
  g_sys = kRealSysCalls;
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.status, 1);
  // Compares the start of the text only, since a description of the system error follows.
  EXPECT_EQ(o.err.rfind("\nWrite " + name + ":744 failed\n", 0), 0u) << o.err;
}

// The file is its owner's alone while it is made, whatever the umask lets through, and
// it is returned open: nothing needs its name again.
TEST(StoreCreate, NewFileIsTheOwnersAloneAndStaysOpen) {
  test::TempDir dir;
  const std::string name = dir.File("db~");
  SpaceDescriptor layout;
  SpaceAt(0x4000000, &layout);
  // With the umask cleared, mode 0600 can come only from the creation itself. The umask belongs to
  // the whole process, so it is restored before an assertion can leave the test.
  const mode_t umask_before = umask(0);
  const File file = CreateDatabase(name.c_str(), nullptr, &layout);
  umask(umask_before);
  ASSERT_GE(file, 0);
  struct stat by_file, by_name;
  ASSERT_EQ(fstat(file, &by_file), 0);
  ASSERT_EQ(lstat(name.c_str(), &by_name), 0);
  EXPECT_EQ(by_file.st_mode & 07777, 0600u);
  // Equal inode numbers show that the open descriptor and the name lead to the same file; lstat
  // would report a link itself.
  EXPECT_EQ(by_file.st_ino, by_name.st_ino);
  EXPECT_EQ(by_file.st_size, 0x40000);
  EXPECT_EQ(fcntl(file, F_GETFL) & O_ACCMODE, O_RDWR);
  close(file);
}

// A symbolic link in the name's place, dangling or not, is never followed: the file it
// leads to is neither created nor written.
TEST(StoreCreate, LinkInTheNamesPlaceIsNotFollowed) {
  // A followed link would show differently in each round: the dangling one by creating the missing
  // file, the other by changing its contents.
  for (bool dangling : {true, false}) {
    test::TempDir dir;
    const std::string name = dir.File("db~");
    const std::string elsewhere = dir.File("elsewhere");
    if (!dangling) std::ofstream(elsewhere) << "precious";
    ASSERT_EQ(symlink(elsewhere.c_str(), name.c_str()), 0);
    SpaceDescriptor layout;
    SpaceAt(0x4000000, &layout);
    EXPECT_EQ(CreateDatabase(name.c_str(), nullptr, &layout), -1);
    EXPECT_EQ(test::FileExists(elsewhere), !dangling);
    if (!dangling) {
      EXPECT_EQ(test::FileContents(elsewhere), "precious");
    }
  }
}

TEST(StoreCreate, InterruptedCreationIsTriedAgain) {
  test::TempDir dir;
  const std::string name = dir.File("db~");
  // Static, because a lambda that captures nothing is needed to fit the function pointer in g_sys;
  // the separate assignment resets it if the test is repeated in one process.
  static int interrupted;
  interrupted = 0;
  g_sys.open = [](const char* p, int f, mode_t m) {
    // Three failures in a row, so a single retry would not be enough; the fourth call reaches the
    // real open.
    if (interrupted < 3) {
      ++interrupted;
      errno = EINTR;
      return -1;
    }
    return kRealSysCalls.open(p, f, m);
  };
  SpaceDescriptor layout;
  SpaceAt(0x4000000, &layout);
  const File created = CreateDatabase(name.c_str(), nullptr, &layout);
  g_sys = kRealSysCalls;
  EXPECT_GE(created, 0);
  EXPECT_EQ(FileBytes(name).size(), 0x40000u);
}

}  // namespace
}  // namespace hs
