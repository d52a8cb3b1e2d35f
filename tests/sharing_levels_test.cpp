// The level walk of the sharing pass: levels, marks, buckets and their accounting, the
// -s writes, stack segments, and malformed objects.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "sharing/pass.h"
#include "tests/support/capture.h"
#include "tests/support/fake_source.h"

namespace hs {
namespace {

using test::FakeSource;

constexpr Word kNil = 1;
constexpr Word kRaw = 0x01000000;  // a kind bit that makes raw data

std::unique_ptr<Sharing> g_pass;  // the pass under test
bool g_s_flag = false;            // its -s flag

void Begin(FakeSource& src, const SpaceDescriptor* parents = nullptr) {
  const SpaceDescriptor space = src.Space();
  SharingOptions options;
  options.s_flag = g_s_flag;
  g_pass.reset();
  g_pass = std::make_unique<Sharing>(src.io, parents, space, options);
}

Word ObjectLevel(Word v) {
  return g_pass->ObjectLevel(v);
}
void AddToBucket(int32_t level, Word lw, Addr v) {
  g_pass->AddToBucket(level, lw, v);
}

// The objects of each bucket, in order, by level.
std::map<int32_t, std::vector<Addr>> Buckets() {
  std::map<int32_t, std::vector<Addr>> out;
  for (const Sharing::BucketView& b : g_pass->Buckets()) {
    EXPECT_TRUE(out.empty() || out.rbegin()->first < b.level) << "buckets out of order";
    EXPECT_EQ(b.entries.size(), static_cast<size_t>(b.count));
    std::vector<Addr>& objects = out[b.level];
    for (const BucketEntry& e : b.entries) objects.push_back(e.object);
  }
  return out;
}

// Gives back what a test's buckets hold.
void FreeBuckets() {
  g_pass.reset();
}

TEST(SharingLevels, ListCellsCountUpFromTheLast) {
  FakeSource src;
  const Addr c3 = src.Add(2, {3, kNil});
  const Addr c2 = src.Add(2, {5, c3});
  const Addr c1 = src.Add(2, {7, c2});
  Begin(src);
  EXPECT_EQ(ObjectLevel(c1), 3u);
  EXPECT_EQ(LengthWordOf(c3), LevelMark(1));
  EXPECT_EQ(LengthWordOf(c2), LevelMark(2));
  EXPECT_EQ(LengthWordOf(c1), LevelMark(3));
  using B = std::map<int32_t, std::vector<Addr>>;
  EXPECT_EQ(Buckets(), (B{{1, {c3}}, {2, {c2}}, {3, {c1}}}));
  EXPECT_EQ(g_pass->Buckets()[0].entries[0].length_word, 2u);
  // A second reference reads the level from the mark.
  EXPECT_EQ(ObjectLevel(c2), 2u);
  EXPECT_EQ(Buckets().size(), 3u);
}

size_t g_given_back = 0;  // bytes that the pass gave back to the system
int GivingBackAdvise(void* p, size_t n, int advice) {
  if (advice == MADV_DONTNEED) g_given_back += n;
  return kRealSysCalls.advise(p, n, advice);
}

// Down a list of 1.5 million cells the walk holds a tail visit for each; coming up again,
// it gives their room back as the cells end, and every cell still gets its level.
TEST(SharingLevels, ALongListsTailVisitsGiveTheirRoomBackAsTheyEnd) {
  constexpr Word kCells = 1500000;
  FakeSource src(12 * kCells + 0x10000);
  std::vector<Addr> cells(kCells);
  Word next = kNil;
  for (Word i = kCells; i-- > 0;) next = cells[i] = src.Add(2, {3, next});
  g_sys.advise = GivingBackAdvise;
  g_given_back = 0;
  Begin(src);
  EXPECT_EQ(ObjectLevel(cells[0]), kCells);
  g_sys = kRealSysCalls;
  EXPECT_GE(g_given_back, size_t{4} << 20);
  for (Word i = 0; i < kCells; ++i) {
    ASSERT_EQ(LengthWordOf(cells[i]), LevelMark(kCells - i)) << i;
  }
  FreeBuckets();
}

TEST(SharingLevels, OnACycleTheObjectReachedFirstIsHigher) {
  FakeSource src;
  const Addr a = src.Reserve(1);
  const Addr b = src.Add(1, {a});
  SetObjectWord(a, 0, b);
  Begin(src);
  EXPECT_EQ(ObjectLevel(a), 2u);
  EXPECT_EQ(LengthWordOf(b), LevelMark(1));
  EXPECT_EQ(LengthWordOf(a), LevelMark(2));
}

TEST(SharingLevels, MutableObjectsPassLevelsThroughWithoutOne) {
  FakeSource src;
  const Addr y = src.Add(1, {3});
  const Addr m = src.Add(MUTABLE_BIT | 2, {y, y});
  const Addr x = src.Add(1, {m});
  Begin(src);
  EXPECT_EQ(ObjectLevel(x), 1u);
  EXPECT_EQ(LengthWordOf(m), MUTABLE_BIT | 2);
  EXPECT_EQ(LengthWordOf(y), LevelMark(1));
  EXPECT_EQ(LengthWordOf(x), LevelMark(1));
  using B = std::map<int32_t, std::vector<Addr>>;
  EXPECT_EQ(Buckets(), (B{{1, {y, x}}}));
}

TEST(SharingLevels, LeavesAndValuesThatAreNoObjects) {
  FakeSource src;
  const SpaceDescriptor* parents = src.Parents();
  const Word io_entry = src.io.io_bottom + 0x20;
  struct Case {
    const char* what;
    Word lw;
    std::vector<Word> words;
    Word level;
  };
  const std::vector<Case> cases = {
      {"short integers, nil, parent and I/O values",
       5,
       {3, kNil, FakeSource::kParentLow + 8, io_entry, 0},
       1},
      {"a string", kRaw | 2, {0x64636261, 0x00686766}, 1},
      {"raw data with only the entry-word bit", ENTRY_WORD_BIT | 1, {0x4}, 1},
      {"an empty object", 0, {}, 1},
      {"one word holding 3", 1, {3}, 1},
      {"one word holding 1", 1, {1}, 0},
      {"a mutable object", MUTABLE_BIT | 1, {3}, 0},
      {"mutable raw data", MUTABLE_BIT | kRaw | 1, {0x41}, 0},
  };
  std::vector<Addr> objects;
  for (const Case& c : cases) objects.push_back(src.Add(c.lw, c.words));
  Begin(src, parents);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(ObjectLevel(objects[i]), cases[i].level);
    EXPECT_EQ(LengthWordOf(objects[i]), cases[i].level == 0 ? cases[i].lw : LevelMark(1));
  }
  for (Word v : {Word{0}, Word{3}, kNil, io_entry, FakeSource::kParentLow + 8}) {
    EXPECT_EQ(ObjectLevel(v), 0u);
  }
  EXPECT_EQ(Buckets()[1].size(), 5u);
}

// Mutable objects that share mutable objects: each of 48 mutable nodes refers twice to
// the next, and the last to a stack segment and an immutable cell. Walking every path
// would visit the last node 2^48 times; once a mutable object's visit has ended, a later
// reference to it counts 0 at once, and the levels are those of a walk of every path.
TEST(SharingLevels, MutableObjectsThatShareMutableObjectsAreWalkedOnce) {
  FakeSource src;
  const Addr cell = src.Add(2, {3, kNil});
  const Addr code = src.Code({0x1234}, {}, {3});
  const Addr stack = src.Reserve(STACK_BIT | MUTABLE_BIT | 6);
  for (Word i = 0; i < 6; ++i) {
    SetObjectWord(stack, i, std::vector<Word>{0, code + 2, stack + 24, 0, 0, 0}[i]);
  }
  Addr next = src.Add(MUTABLE_BIT | 3, {cell, stack, stack});
  for (int i = 0; i < 48; ++i) next = src.Add(MUTABLE_BIT | 2, {next, next});
  const Addr top = src.Add(2, {next, cell});
  Begin(src);
  EXPECT_EQ(ObjectLevel(top), 2u);  // the cell and the code segment have level 1
  EXPECT_EQ(LengthWordOf(next), MUTABLE_BIT | 2);
  EXPECT_EQ(LengthWordOf(stack), STACK_BIT | MUTABLE_BIT | 6);
  EXPECT_EQ(ObjectLevel(next), 0u);
  using B = std::map<int32_t, std::vector<Addr>>;
  EXPECT_EQ(Buckets(), (B{{1, {cell, code}}, {2, {top}}}));
  FreeBuckets();
}

// A parent whose range overlaps the source's (a strange file): a value in both is the
// parent's and is passed over.
TEST(SharingLevels, ValuesInAParentRangeOverlappingTheSourceArePassedOver) {
  FakeSource src;
  const Addr inner = src.Add(2, {5, 7});
  const Addr outer = src.Add(2, {inner, 9});
  SpaceDescriptor* parent = const_cast<SpaceDescriptor*>(src.Parents());
  parent->i_low = inner - 4;
  parent->i_high = inner + 8;
  Begin(src, parent);
  EXPECT_EQ(ObjectLevel(outer), 1u);
  EXPECT_EQ(ObjectLevel(inner), 0u);
  EXPECT_EQ(LengthWordOf(inner), 2u) << "never visited";
  EXPECT_EQ(Buckets(), (std::map<int32_t, std::vector<Addr>>{{1, {outer}}}));
  FreeBuckets();
}

// A stack segment's saved pc, saved sp, handler, registers and live stack, in this
// order; interior pointers and dead words are not followed.
TEST(SharingLevels, StackSegmentsFollowTheirStateAndLiveStack) {
  FakeSource src;
  const Addr code = src.Code({0x1234}, {}, {3});
  const Addr x = src.Add(1, {5});
  const Addr y = src.Add(1, {7});
  const Addr zeroes = src.Reserve(4);  // a dead word points here: followed, it would count
  const Word n = 10;
  const Addr s = src.Reserve(STACK_BIT | MUTABLE_BIT | n);
  const std::vector<Word> words = {0xFFFFFFF0,  // word 0: not interpreted
                                   code + 2,    // saved pc
                                   s + 4 * 8,   // saved sp: the live stack is words 8 and 9
                                   s + 4 * 9,   // handler: interior
                                   2,           // register count
                                   x,           // register
                                   s,           // register: the segment itself
                                   zeroes,      // dead word
                                   y,           // live stack
                                   13};
  for (Word i = 0; i < n; ++i) SetObjectWord(s, i, words[i]);
  const Addr root = src.Add(1, {s});
  Begin(src);
  EXPECT_EQ(ObjectLevel(root), 1u);
  EXPECT_EQ(LengthWordOf(s), STACK_BIT | MUTABLE_BIT | n);
  using B = std::map<int32_t, std::vector<Addr>>;
  EXPECT_EQ(Buckets(), (B{{1, {code, x, y, root}}}));
  EXPECT_EQ(LengthWordOf(zeroes), 4u);
}

// The saved sp of an empty live stack is the address just past the segment: an interior
// pointer, not an object whose length word would be the segment's last word.
TEST(SharingLevels, StackSegmentEndIsAnInteriorPointer) {
  FakeSource src;
  const Word n = 6;
  const Addr s = src.Reserve(STACK_BIT | MUTABLE_BIT | n);
  const Addr end = s + 4 * n;
  for (Word i = 0; i < n; ++i) SetObjectWord(s, i, std::vector<Word>{0, 0, end, end, 1, end}[i]);
  const Addr after = src.Add(MUTABLE_BIT | 1, {3});
  ASSERT_EQ(after, end + 4);
  const Addr root = src.Add(1, {s});
  const std::vector<Word> before = src.Snapshot();
  Begin(src);
  test::Outcome o = test::Capture([&] { EXPECT_EQ(ObjectLevel(root), 1u); });
  EXPECT_FALSE(o.ended) << o.out;
  SetLengthWord(root, 1);
  EXPECT_EQ(src.Snapshot(), before);
  EXPECT_EQ(Buckets()[1].size(), 1u);
}

// A code segment whose offset word is followed by two further words, then two constants.
TEST(SharingLevels, SFlagWritesTheFirstConstantAndThreeWordsPastTheEndMarker) {
  FakeSource src;
  const Addr c = src.Code({0x1111, 0x2222}, {0x5555, 0x7777}, {0x9, 0xB});
  // d's first constant is overwritten before its constants are read, so c is reached
  // through the second one.
  const Addr d = src.Code({0x3333}, {0x6666}, {c + 2, c + 6});
  g_s_flag = true;
  Begin(src);
  EXPECT_EQ(ObjectLevel(d), 2u);
  EXPECT_EQ(ObjectWord(c, 5), 1u) << "three words past the end marker";
  EXPECT_EQ(ObjectWord(c, 6), 1u) << "the first constant";
  EXPECT_EQ(ObjectWord(c, 7), 0xBu);
  EXPECT_EQ(ObjectWord(c, 4), 0x5555u);
  EXPECT_EQ(ObjectWord(d, 4), 1u);
  EXPECT_EQ(ObjectWord(d, 5), c + 6);
  EXPECT_EQ(ObjectWord(d, 3), 0x6666u) << "no code pointer into d was met";
}

TEST(SharingLevels, SFlagWritesCanHitTheSameWord) {
  FakeSource src;
  const Addr c = src.Code({0x1111}, {0x5555}, {0x9});  // one further word
  const Addr none = src.Code({0x4444}, {0x5555}, {});  // no constants: the count stays
  const Addr root = src.Add(2, {c, none});
  const Addr s = src.Reserve(STACK_BIT | MUTABLE_BIT | 5);
  SetObjectWord(s, 1, c);  // saved pc, met after c's visit
  SetObjectWord(s, 2, s + 20);
  const Addr top = src.Add(2, {root, s});
  g_s_flag = true;
  Begin(src);
  EXPECT_EQ(ObjectLevel(top), 3u);
  EXPECT_EQ(ObjectWord(c, 4), 1u);
  EXPECT_EQ(ObjectWord(c, 3), 0x5555u);
  EXPECT_EQ(ObjectWord(c, 5), 1u) << "the count";
  EXPECT_EQ(ObjectWord(none, 3), 0x5555u);
  EXPECT_EQ(ObjectWord(none, 4), 0u) << "the count of a segment without constants";
}

// AddToBucket is given objects as the walk leaves them, marked with their level.
TEST(SharingLevels, BucketsGrowTo31EntriesAtThe16thObject) {
  FakeSource src;
  Begin(src);
  std::vector<Addr> ones;
  for (Word i = 0; i < 16; ++i) ones.push_back(src.Add(LevelMark(1), {3}));
  for (Word i = 0; i < 15; ++i) AddToBucket(1, 1, ones[i]);
  EXPECT_EQ(g_pass->allocated(), 20 + 120);
  EXPECT_EQ(g_pass->Buckets()[0].capacity, 15);
  AddToBucket(1, 1, ones[15]);
  EXPECT_EQ(g_pass->allocated(), 20 + 120 + 248);
  EXPECT_EQ(g_pass->freed(), 120);
  Sharing::BucketView b = g_pass->Buckets()[0];
  EXPECT_EQ(b.capacity, 31);
  EXPECT_EQ(b.count, 16);
  EXPECT_EQ(Buckets()[1], ones);
  // Levels out of order still make one ascending list with one bucket per level.
  for (int32_t level : {5, 3, 2, 5, 9, 4, 1}) {
    AddToBucket(level, 1, src.Add(LevelMark(static_cast<Word>(level)), {3}));
  }
  std::vector<int32_t> levels;
  for (const Sharing::BucketView& l : g_pass->Buckets()) levels.push_back(l.level);
  EXPECT_EQ(levels, (std::vector<int32_t>{1, 2, 3, 4, 5, 9}));
  EXPECT_EQ(Buckets()[5].size(), 2u);
  EXPECT_EQ(g_pass->allocated(), 20 + 120 + 248 + 5 * (20 + 120));
}

int g_mallocs_before_failure = 0;
void* FailingMalloc(size_t n) {
  if (g_mallocs_before_failure-- == 0) {
    errno = ENOMEM;
    return nullptr;
  }
  return std::malloc(n);
}

TEST(SharingLevels, MallocFailuresEndTheRunWithTheirMessages) {
  struct Case {
    int succeeding;
    const char* message;
  };
  // The pass holds its levels' counts and all entries in two arrays: the first level
  // makes the table of levels (room for 5), the first entry the entries (room for 15),
  // and the 16th grows them to 31, where the buckets would take the same steps.
  const Case cases[] = {
      {0, "malloc failed (already malloc'ed 0 bytes, freed 0 bytes, wanted 20 more)"},
      {1, "Malloc failed (already malloc'ed 20 bytes, freed 0 bytes, wanted 120 more)"},
      {2, "Malloc failed (already malloc'ed 140 bytes, freed 0 bytes, wanted 248 more)"},
  };
  FakeSource src;
  for (const Case& c : cases) {
    Begin(src);
    g_sys.malloc = FailingMalloc;
    g_mallocs_before_failure = c.succeeding;
    test::Outcome o = test::Capture([] {
      for (Word i = 0; i < 16; ++i) AddToBucket(1, 1, 0x1000);
    });
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    g_sys.malloc = kRealSysCalls.malloc;
  }
}

// Malformed objects end the run with an internal error naming the address; nothing is
// read or written outside the object.
TEST(SharingLevels, MalformedObjectsEndTheRunNamingTheAddress) {
  struct Case {
    const char* what;
    std::string message;  // with %A for the object's address
    Addr (*build)(FakeSource&, Addr* named);
  };
  const Case cases[] = {
      {"a pointer outside the source", "Bad pointer 0x%A",
       [](FakeSource& s, Addr* named) {
         *named = 0x20000000;
         return s.Add(1, {0x20000000});
       }},
      {"a pointer that is not word-aligned", "Bad object 0x%A: its length runs outside its area",
       [](FakeSource& s, Addr* named) {
         const Addr x = s.Add(1, {3});
         *named = x + 2;
         return s.Add(1, {x + 2});
       }},
      {"a length beyond the area", "Bad object 0x%A: its length runs outside its area",
       [](FakeSource& s, Addr* named) {
         *named = s.Add(2, {3, 3});
         SetLengthWord(*named, 0x00FFFFFF);
         return *named;
       }},
      {"bit 31 in a length word", "Bad forwarding pointer in object 0x%A",
       [](FakeSource& s, Addr* named) { return *named = s.Add(0x80000001, {3}); }},
      {"a constant count beyond the segment",
       "Bad code segment 0x%A: its constant count lies outside it",
       [](FakeSource& s, Addr* named) {
         return *named = s.Add(CODE_BIT | 3, {5, 0, 9});
       }},
      {"a code segment without words", "Bad code segment 0x%A: its constant count lies outside it",
       [](FakeSource& s, Addr* named) {
         *named = s.Add(CODE_BIT, {});
         s.Add(0, {});  // so that the empty segment lies inside the area
         return *named;
       }},
      {"a stack segment too short", "Bad stack segment 0x%A: too short for its fixed words",
       [](FakeSource& s, Addr* named) { return *named = s.Add(STACK_BIT | MUTABLE_BIT | 4, {}); }},
      {"a register count beyond the segment",
       "Bad stack segment 0x%A: its saved sp or register count lies outside it",
       [](FakeSource& s, Addr* named) {
         return *named = s.Add(STACK_BIT | MUTABLE_BIT | 6, {0, 0, 0, 0, 2, 0});
       }},
      {"a saved sp beyond the segment",
       "Bad stack segment 0x%A: its saved sp or register count lies outside it",
       [](FakeSource& s, Addr* named) {
         const Addr v = s.Reserve(STACK_BIT | MUTABLE_BIT | 5);
         SetObjectWord(v, 2, v + 24);
         return *named = v;
       }},
      {"a saved sp below the segment",
       "Bad stack segment 0x%A: its saved sp or register count lies outside it",
       [](FakeSource& s, Addr* named) {
         const Addr before = s.Add(MUTABLE_BIT | 1, {3});
         const Addr v = s.Reserve(STACK_BIT | MUTABLE_BIT | 5);
         SetObjectWord(v, 2, before);
         return *named = v;
       }},
      {"a code pointer whose code does not end in the area", "Bad code pointer 0x%A",
       [](FakeSource& s, Addr* named) {
         const Addr v = s.Reserve(STACK_BIT | MUTABLE_BIT | 5);
         SetObjectWord(v, 2, v + 20);
         const Addr code = s.Add(MUTABLE_BIT | 3, {7, 7, 7});  // last in the m area
         SetObjectWord(v, 1, *named = code + 4);
         return v;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case in a source of its own: the areas are mapped afresh.
    ResetWindow();
    FakeSource src;
    Addr named = 0;
    const Addr root = c.build(src, &named);
    Begin(src);
    test::Outcome o = test::Capture([&] { ObjectLevel(root); });
    EXPECT_TRUE(o.ended);
    EXPECT_TRUE(o.aborted);
    std::string expected = c.message;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", named);
    expected.replace(expected.find("%A"), 2, hex);
    EXPECT_NE(o.out.find(expected), std::string::npos) << o.out;
  }
}

// A segment without further words or constants gets no write for a code pointer: the
// word three past its end marker lies past the segment, here also past the area.
TEST(SharingLevels, SFlagWriteBeyondTheSegmentAtTheAreaEndIsSkipped) {
  FakeSource src;
  const Addr s = src.Reserve(STACK_BIT | MUTABLE_BIT | 5);
  SetObjectWord(s, 2, s + 20);
  // The last object of the i area, without further words or constants.
  const Addr c = src.Code({0x1111}, {}, {});
  SetObjectWord(s, 1, c + 2);
  const std::vector<Word> before = src.Snapshot();
  g_s_flag = true;
  Begin(src);
  test::Outcome o = test::Capture([&] { EXPECT_EQ(ObjectLevel(s), 0u); });
  g_s_flag = false;
  EXPECT_FALSE(o.ended) << o.out;
  SetLengthWord(c, CODE_BIT | 4);
  EXPECT_EQ(src.Snapshot(), before);
  FreeBuckets();
}

TEST(SharingLevels, ConstantsOutsideTheSourceAreSkipped) {
  FakeSource src;
  const Addr c = src.Code({0x1111}, {0x5555}, {0x20000000, 0x20000002});
  Begin(src);
  EXPECT_EQ(ObjectLevel(c), 1u);
}

}  // namespace
}  // namespace hs
