// The sharing pass as the run calls it: merges of identical objects level by level, the
// rewritten pointers, and the pass's output.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/window.h"

#include "sharing/pass.h"
#include "sharing/sharing.h"
#include "tests/support/capture.h"
#include "tests/support/fake_source.h"

namespace hs {
namespace {

using test::FakeSource;

constexpr Word kNil = 1;
constexpr Word kRaw = 0x01000000;

bool g_s_flag = false;            // the -s flag of the passes
SharingHash g_hash = HashObject;  // the hash by which they group objects
int32_t g_allocated, g_freed;     // the last pass's accounting

test::Outcome Pass(FakeSource& src, Word root, bool verbose,
                   const SpaceDescriptor* parents = nullptr) {
  const SpaceDescriptor space = src.Space();
  const IoRecord io = src.io;
  return test::Capture([&] {
    SharingOptions options;
    options.s_flag = g_s_flag;
    options.verbose = verbose;
    options.hash = g_hash;
    Sharing pass(io, parents, space, options);
    pass.Run([root](WordOp op) { op(root); });
    g_allocated = pass.allocated();
    g_freed = pass.freed();
  });
}

// Of two objects that should have merged, the representative: it carries its own length
// word and the other one a forwarding pointer to it.
Addr Representative(Addr a, Addr b, Word lw) {
  const Addr rep = IsForwarded(LengthWordOf(a)) ? b : a;
  const Addr other = rep == a ? b : a;
  EXPECT_EQ(LengthWordOf(rep), lw);
  EXPECT_EQ(LengthWordOf(other), ForwardingPointer(rep));
  return rep;
}

TEST(SharingPass, EqualStringsMerge) {
  FakeSource src;
  const Addr s1 = src.Add(kRaw | 2, {0x64636261, 0x00686766});
  const Addr s2 = src.Add(kRaw | 2, {0x64636261, 0x00686766});
  const Addr s3 = src.Add(kRaw | 2, {0x64636261, 0x01686766});  // one byte differs
  const Addr root = src.Add(3, {s1, s2, s3});
  test::Outcome o = Pass(src, root, true);
  EXPECT_FALSE(o.ended);
  EXPECT_EQ(o.out,
            "Sharing ...\n"
            "Level    1, Objects      3, Shared      1\n"
            "Total Objects      4, Total Shared      1\n"
            "malloc space allocated = 280 bytes, freed = 280 bytes\n\n");
  const Addr rep = Representative(s1, s2, kRaw | 2);
  EXPECT_EQ(LengthWordOf(s3), kRaw | 2);
  EXPECT_EQ(LengthWordOf(root), 3u);
  EXPECT_EQ(ObjectWord(root, 0), rep);
  EXPECT_EQ(ObjectWord(root, 1), rep);
  EXPECT_EQ(ObjectWord(root, 2), s3);
}

TEST(SharingPass, EqualListsMergeOneCellPerLevel) {
  FakeSource src;
  Addr cells[2][3];  // the cells of level 1, 2 and 3 of each list
  for (auto& list : cells) {
    Word tail = kNil;
    for (int level = 0; level < 3; ++level)
      tail = list[level] = src.Add(2, {Word(7 - 2 * level), tail});
  }
  const Addr root = src.Add(2, {cells[0][2], cells[1][2]});
  test::Outcome o = Pass(src, root, true);
  EXPECT_EQ(o.out,
            "Sharing ...\n"
            "Level    1, Objects      2, Shared      1\n"
            "Level    2, Objects      2, Shared      1\n"
            "Level    3, Objects      2, Shared      1\n"
            "Total Objects      7, Total Shared      3\n"
            "malloc space allocated = 560 bytes, freed = 560 bytes\n\n");
  // Each level's two cells merged; the cells above lead to the kept one.
  Word below = kNil;
  for (int level = 0; level < 3; ++level) {
    const Addr kept = Representative(cells[0][level], cells[1][level], 2);
    EXPECT_EQ(ObjectWord(cells[0][level], 1), below);
    EXPECT_EQ(ObjectWord(cells[1][level], 1), below);
    below = kept;
  }
  EXPECT_EQ(ObjectWord(root, 0), below);
  EXPECT_EQ(ObjectWord(root, 1), below);
}

TEST(SharingPass, EqualCodeSegmentsMergeAndReturnAddressesMove) {
  FakeSource src;
  const Addr c1 = src.Code({0x1234}, {0x5555}, {0xB});
  const Addr c2 = src.Code({0x1234}, {0x5555}, {0xB});
  const Addr d = src.Code({0x5678}, {0x5555}, {c2 + 2, 0xD});  // a return address into c2
  const Addr root = src.Add(3, {c1, d, c2});
  test::Outcome o = Pass(src, root, true);
  EXPECT_NE(o.out.find("Level    1, Objects      2, Shared      1\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Total Objects      4, Total Shared      1\n"), std::string::npos);
  const Addr rep = Representative(c1, c2, CODE_BIT | 6);
  EXPECT_EQ(ObjectWord(d, 4), rep + 2);
  EXPECT_EQ(LengthWordOf(d), CODE_BIT | 7);
}

TEST(SharingPass, RootsThatAreNoObjectsMakeNoBuckets) {
  FakeSource src;
  const SpaceDescriptor* parents = src.Parents();
  for (Word root : {Word{3}, kNil, Word{0}, FakeSource::kParentLow + 4, src.io.io_bottom}) {
    test::Outcome o = Pass(src, root, true, parents);
    EXPECT_EQ(o.out,
              "Sharing ...\n"
              "Total Objects      0, Total Shared      0\n"
              "malloc space allocated = 0 bytes, freed = 0 bytes\n\n");
  }
}

// The pass rewrites only bucketed objects: a mutable object keeps its pointer to the
// merged object, and the copy follows the forwarding pointer.
TEST(SharingPass, PointersOfMutableObjectsStay) {
  FakeSource src;
  const Addr s1 = src.Add(kRaw | 1, {0x41});
  const Addr s2 = src.Add(kRaw | 1, {0x41});
  const Addr m = src.Add(MUTABLE_BIT | 2, {s1, s2});
  test::Outcome o = Pass(src, m, false);
  EXPECT_EQ(o.out, "Sharing ...\nTotal Objects      2, Total Shared      1\n");
  Representative(s1, s2, kRaw | 1);
  EXPECT_EQ(LengthWordOf(m), MUTABLE_BIT | 2);
  EXPECT_EQ(ObjectWord(m, 0), s1);
  EXPECT_EQ(ObjectWord(m, 1), s2);
}

TEST(SharingPass, SixteenObjectsOfALevelGrowTheirBucket) {
  FakeSource src;
  std::vector<Word> words;
  for (Word i = 0; i < 16; ++i) words.push_back(src.Add(1, {2 * i + 3}));
  const Addr root = src.Add(16, words);
  test::Outcome o = Pass(src, root, true);
  // Level 1: 20 + 120 + 248 bytes; level 2: 20 + 120.
  EXPECT_EQ(o.out,
            "Sharing ...\n"
            "Total Objects     17, Total Shared      0\n"
            "malloc space allocated = 528 bytes, freed = 528 bytes\n\n");
}

// Without duplicates and without -s the pass leaves the source as it found it: every
// mark is gone and no word was written.
TEST(SharingPass, WithoutDuplicatesTheSourceIsUnchanged) {
  FakeSource src;
  const Addr code = src.Code({0x1111, 0x2222}, {0x5555, 0x6666}, {3, 0});
  const Addr caller = src.Code({0x3333}, {0x5555, 0x6666}, {code + 6, 5});
  const Addr cell = src.Add(2, {9, kNil});
  const Addr s = src.Reserve(STACK_BIT | MUTABLE_BIT | 8);
  for (Word i = 0; i < 8; ++i) {
    SetObjectWord(s, i, std::vector<Word>{0, code + 2, s + 28, s, 1, caller, 0, cell}[i]);
  }
  const Addr m = src.Add(MUTABLE_BIT | 2, {s, cell});
  const Addr root = src.Add(3, {m, caller, src.Add(kRaw | 1, {0})});
  const std::vector<Word> before = src.Snapshot();
  test::Outcome o = Pass(src, root, false);
  EXPECT_EQ(o.out, "Sharing ...\nTotal Objects      5, Total Shared      0\n");
  EXPECT_EQ(src.Snapshot(), before);
}

// Length words and words compare as signed 32-bit values, length word first.
TEST(SharingPass, CompareEntriesIsSigned) {
  FakeSource src;
  const Addr low = src.Add(2, {0x80000000, 5});
  const Addr high = src.Add(2, {0x7FFFFFFF, 3});
  const Addr raw = src.Add(kRaw | 1, {0x80000000});
  const Addr longer = src.Add(3, {0x80000000, 5, 0});
  struct Case {
    Word lw_a;
    Addr a;
    Word lw_b;
    Addr b;
    int expected;
  };
  const Case cases[] = {
      {2, low, 2, high, -1},      {2, high, 2, low, 1},   {2, low, 2, low, 0},
      {kRaw | 1, raw, 2, low, 1}, {3, longer, 2, low, 1}, {0x80000002, low, 2, low, -1},
  };
  for (const Case& c : cases) {
    const BucketEntry a{c.lw_a, c.a}, b{c.lw_b, c.b};
    EXPECT_EQ(Sharing::CompareEntries(&a, &b), c.expected) << std::hex << c.lw_a << " " << c.a;
  }
}

// The merge groups a level's objects by a hash before it compares them. Whatever the
// hash, the objects merged are exactly the classes of CompareEntries: each class keeps
// one representative, which carries its own length word, and the others forward to it.
uint32_t CollidingHash(Addr, Word lw) {
  return lw & 1;  // distinct objects collide, by far too often for the hash table
}
uint32_t SometimesCollidingHash(Addr v, Word lw) {
  return (HashObject(v, lw) & 0x3F) * 0x9E3779B1;  // some distinct objects collide
}
uint32_t SameSlotHash(Addr v, Word lw) {
  return HashObject(v, lw) << 16;  // distinct hashes, but all on one slot of the table
}
uint32_t LowBitsHash(Addr v, Word lw) {
  return HashObject(v, lw) & 0x3FF;  // distinct hashes whose top bits are all alike
}

TEST(SharingPass, MergedClassesAreThoseOfCompareEntriesWhateverTheHash) {
  for (const SharingHash hash :
       {SharingHash{HashObject}, SharingHash{SometimesCollidingHash}, SharingHash{CollidingHash},
        SharingHash{SameSlotHash}, SharingHash{LowBitsHash}}) {
    ResetWindow();
    FakeSource src(0x40000);
    // 1200 level-1 objects of up to 60 kinds: plain and raw objects whose words, lengths
    // or kinds differ, some only in a bit of a word or in the sign of their last word.
    std::vector<Addr> objects;
    uint32_t seed = 7;
    auto next = [&] { return seed = seed * 1103515245 + 12345; };
    for (int k = 0; k < 1200; ++k) {
      const int kind = static_cast<int>(next() >> 8) % 60;
      const Word n = 1 + static_cast<Word>(kind % 4);
      const Word lw = (kind % 3 == 0 ? kRaw : 0) | n;
      std::vector<Word> words(n);
      for (Word i = 0; i < n; ++i) words[i] = 2 * static_cast<Word>(kind / 12) + 3;
      if (kind % 12 >= 6) words[n - 1] |= 0x80000000;
      if (kind % 2 == 1 && (lw & kRaw) != 0) words[0] |= 0x100;
      objects.push_back(src.Add(lw, words));
    }
    const std::vector<BucketEntry> entries = [&] {
      std::vector<BucketEntry> e;
      for (Addr v : objects) e.push_back({LengthWordOf(v), v});
      return e;
    }();
    const Addr root = src.Add(static_cast<Word>(objects.size()),
                              std::vector<Word>(objects.begin(), objects.end()));
    g_hash = hash;
    test::Outcome o = Pass(src, root, false);
    g_hash = HashObject;
    ASSERT_FALSE(o.ended) << o.out;

    // The classes by CompareEntries, from the objects' words (which the pass leaves).
    int classes = 0;
    std::vector<int> class_of(objects.size(), -1);
    for (size_t i = 0; i < objects.size(); ++i) {
      if (class_of[i] >= 0) continue;
      class_of[i] = classes;
      for (size_t j = i + 1; j < objects.size(); ++j) {
        if (Sharing::CompareEntries(&entries[i], &entries[j]) == 0) class_of[j] = classes;
      }
      ++classes;
    }
    EXPECT_GT(classes, 40);
    std::vector<Addr> representative(static_cast<size_t>(classes), 0);
    for (size_t i = 0; i < objects.size(); ++i) {
      const Word lw = LengthWordOf(objects[i]);
      if (IsForwarded(lw)) continue;
      EXPECT_EQ(lw, entries[i].length_word);
      EXPECT_EQ(representative[static_cast<size_t>(class_of[i])], 0u) << "two representatives";
      representative[static_cast<size_t>(class_of[i])] = objects[i];
    }
    for (size_t i = 0; i < objects.size(); ++i) {
      const Addr rep = representative[static_cast<size_t>(class_of[i])];
      ASSERT_NE(rep, 0u) << "a class without a representative";
      if (rep != objects[i]) {
        EXPECT_EQ(LengthWordOf(objects[i]), ForwardingPointer(rep));
      }
      EXPECT_EQ(ObjectWord(root, static_cast<Word>(i)), rep);
    }
    char total[64];
    std::snprintf(total, sizeof total, "Total Objects %6d, Total Shared %6d\n", 1201,
                  1200 - classes);
    EXPECT_EQ(o.out, std::string("Sharing ...\n") + total);
  }
}

// The walk runs on its own stack: a list as deep as the copy must handle does not
// overflow the native one.
TEST(SharingPass, AListOfFourMillionCells) {
  constexpr Word kCells = 4'000'000;
  FakeSource src(0x3000000, 0x10000);
  Word head = kNil;
  for (Word i = 0; i < kCells; ++i) {
    const Addr cell = src.Reserve(2);
    SetObjectWord(cell, 0, 3);
    SetObjectWord(cell, 1, head);
    head = cell;
  }
  test::Outcome o = Pass(src, head, false);
  EXPECT_EQ(o.out, "Sharing ...\nTotal Objects 4000000, Total Shared      0\n");
  EXPECT_EQ(LengthWordOf(head), 2u);
  EXPECT_EQ(g_allocated, g_freed);
}

}  // namespace
}  // namespace hs
