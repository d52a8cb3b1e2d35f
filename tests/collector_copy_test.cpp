// The copy on objects laid out directly in window memory, with bump allocators: the
// rules for each kind of word, the order of the copy, and malformed objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "collector/copy.h"
#include "heap/object.h"
#include "heap/rules.h"
#include "platform/primitives.h"
#include "sharing/pass.h"
#include "tests/support/capture.h"

namespace hs {
namespace {

constexpr Addr kFromI = 0x01000000, kFromM = 0x01800000;
constexpr Addr kToI = 0x02000000, kToM = 0x02800000;
constexpr uint32_t kAreaBytes = 0x400000;
constexpr Addr kIo = 0x0D000000;
constexpr Word kRaw = 0x01000000;  // a kind bit that makes raw data

struct Bump {
  Addr next;
};
Bump g_to_i, g_to_m;

Addr BumpAlloc(Bump& b, int32_t n) {
  const Addr obj = b.next + 4;
  b.next += 4 * static_cast<Addr>(n + 1);
  return obj;
}
Addr AllocM(DatabaseHeader*, int32_t n) {
  return BumpAlloc(g_to_m, n);
}
Addr AllocI(DatabaseHeader*, int32_t n) {
  return BumpAlloc(g_to_i, n);
}

Word g_source_root, g_target_root;
void Root(WordOp op) {
  g_target_root = op(g_source_root);
}

class CopyTest : public ::testing::Test {
 public:
  void SetUp() override {
    ResetWindow();
    for (Addr a : {kFromI, kFromM, kToI, kToM}) ASSERT_EQ(MapZeroes(a, kAreaBytes), 0);
    i_next_ = kFromI;
    m_next_ = kFromM;
    g_to_i.next = kToI;
    g_to_m.next = kToM;
    source_io_ = IoRecord{1, kIo, kIo + 0x2000, 8};
    target_io_ = source_io_;
    merged_ = MergedObjects();
  }

  // Places an object in the from-space and returns its word 0.
  Addr Add(Word lw, const std::vector<Word>& words) {
    Addr& next = IsMutable(lw) ? m_next_ : i_next_;
    StoreWord(next, lw);
    const Addr obj = next + 4;
    for (size_t i = 0; i < words.size(); ++i) StoreWord(obj + 4 * static_cast<Addr>(i), words[i]);
    next = obj + 4 * static_cast<Addr>(words.size());
    return obj;
  }

  // Runs the copy from root; returns its output.
  test::Outcome Copy(Word root, const SpaceDescriptor* parents = nullptr) {
    g_source_root = root;
    from_ = SpaceDescriptor{0, kFromI, i_next_, kFromM, m_next_, 0};
    to_ = SpaceDescriptor{0, kToI, kToI + kAreaBytes, kToM, kToM + kAreaBytes, 0};
    return test::Capture([&] {
      CopyGC(Root, &source_io_, &target_io_, parents, &from_, &to_, nullptr, AllocM, AllocI,
             &merged_);
    });
  }

  static std::vector<Word> Words(Addr obj) {
    std::vector<Word> w;
    for (Word i = 0; i < LengthOf(LengthWordOf(obj)); ++i) w.push_back(ObjectWord(obj, i));
    return w;
  }

  Addr i_next_, m_next_;
  IoRecord source_io_, target_io_;
  MergedObjects merged_;  // what a sharing pass forwarded, for the copy
  SpaceDescriptor from_, to_;
};

constexpr char kNoCode[] = "Code segments: SPARC=0, interpretted=0, other=0\n";

TEST_F(CopyTest, RootsThatCopyNothing) {
  SpaceDescriptor parent{0x06000000, 0x06400000, 0x06500000, 0x06040000, 0x06050000, 0};
  target_io_.nil = 0x11;
  struct Case {
    Word root;
    Word expected;
  } cases[] = {{0, 0}, {5, 5}, {1, 0x11}, {0x06400010, 0x06400010}};
  for (const Case& c : cases) {
    test::Outcome o = Copy(c.root, &parent);
    EXPECT_FALSE(o.ended) << o.out;
    EXPECT_EQ(o.out, kNoCode);
    EXPECT_EQ(g_target_root, c.expected) << std::hex << c.root;
    EXPECT_EQ(g_to_i.next, kToI);
    EXPECT_EQ(g_to_m.next, kToM);
  }
}

// A parent whose range overlaps the from-space (a strange file) keeps the order of the
// tests: a pointer into both is the parent's, and stays as it is.
TEST_F(CopyTest, PointersIntoAParentRangeOverlappingTheFromSpaceStay) {
  const Addr inner = Add(2, {5, 7});
  const Addr outer = Add(2, {inner, 9});
  const Addr root = Add(1, {outer});
  SpaceDescriptor parent{0, inner - 4, inner + 8, 0, 0, 0};  // holds inner alone
  test::Outcome o = Copy(root, &parent);
  ASSERT_FALSE(o.ended) << o.out;
  const Addr root2 = kToI + 4, outer2 = root2 + 8;
  EXPECT_EQ(g_target_root, root2);
  EXPECT_EQ(Words(root2), (std::vector<Word>{outer2}));
  EXPECT_EQ(Words(outer2), (std::vector<Word>{inner, 9}));
  EXPECT_EQ(LengthWordOf(inner), 2u) << "not copied";
}

TEST_F(CopyTest, CopiesDepthFirstInTheOrderObjectsAreFirstReached) {
  // R = [A, B, A]; A = [C, R]; B = mutable [C, 7]; C = raw "abcd"; D is garbage.
  const Addr c = Add(0x01000001, {0x64636261});
  Add(0x00000001, {0x21});  // garbage
  const Addr a = Add(0x00000002, {c, 0});
  const Addr b = Add(MUTABLE_BIT | 2, {c, 7});
  const Addr r = Add(0x00000003, {a, b, a});
  StoreWord(a + 4, r);  // a cycle back to the root
  test::Outcome o = Copy(r);
  ASSERT_FALSE(o.ended) << o.out;

  // i area: R, A, C in the order first reached; m area: B.
  const Addr r2 = kToI + 4, a2 = r2 + 16, c2 = a2 + 12;
  const Addr b2 = kToM + 4;
  EXPECT_EQ(g_target_root, r2);
  EXPECT_EQ(g_to_i.next, c2 + 4);
  EXPECT_EQ(g_to_m.next, b2 + 8);
  EXPECT_EQ(LengthWordOf(r2), 3u);
  EXPECT_EQ(Words(r2), (std::vector<Word>{a2, b2, a2}));
  EXPECT_EQ(Words(a2), (std::vector<Word>{c2, r2}));
  EXPECT_EQ(LengthWordOf(c2), 0x01000001u);
  EXPECT_EQ(Words(c2), (std::vector<Word>{0x64636261}));
  EXPECT_EQ(LengthWordOf(b2), MUTABLE_BIT | 2);
  EXPECT_EQ(Words(b2), (std::vector<Word>{c2, 7}));
  // Every copied object forwards to its copy.
  EXPECT_EQ(LengthWordOf(r), ForwardingPointer(r2));
  EXPECT_EQ(LengthWordOf(b), ForwardingPointer(b2));
  EXPECT_EQ(LengthWordOf(c), ForwardingPointer(c2));
}

TEST_F(CopyTest, NilAndShortIntegersByWhereTheyStand) {
  target_io_.nil = 0x11;
  // In a plain object the nil becomes the target's nil; in constants and stacks a word
  // with bit 0 set stays as it is, nil or not.
  const Addr code = Add(CODE_BIT | 6, {0x00001234, 0, 8, 1, 3, 2});  // constants 1, 3
  const Addr stack = Add(STACK_BIT | MUTABLE_BIT | 7, {0, 5, 0, 1, 1, 1, 0});
  StoreWord(stack + 8, stack + 28);  // saved sp at the end: empty live stack
  const Addr r = Add(4, {1, 3, code, stack});
  test::Outcome o = Copy(r);
  ASSERT_FALSE(o.ended) << o.out;
  EXPECT_EQ(Words(g_target_root)[0], 0x11u);
  EXPECT_EQ(Words(g_target_root)[1], 3u);
  const Addr code2 = Words(g_target_root)[2];
  EXPECT_EQ(Words(code2), (std::vector<Word>{0x00001234, 0, 8, 1, 3, 2}));
  const Addr stack2 = Words(g_target_root)[3];
  EXPECT_EQ(ObjectWord(stack2, 3), 1u);  // handler
  EXPECT_EQ(ObjectWord(stack2, 5), 1u);  // register
}

TEST_F(CopyTest, StackSegmentMovesItsInteriorPointersAndSavedPc) {
  // A code segment: 2 code words, end marker, offset word (12), one constant, count 1.
  const Addr code = Add(CODE_BIT | 6, {0x00000100, 0x00000200, 0, 12, 0x21, 1});
  // Stack segment of 12 words: word 0, pc, sp, handler, r = 2, two registers, a dead
  // word, then a live stack of 4 words from word 8.
  const Addr s = Add(STACK_BIT | MUTABLE_BIT | 12, std::vector<Word>(12, 0));
  const Word pc = code + 6;  // into the second code word
  const Word words[] = {0xABCD0000, pc,         s + 32, s + 12, 2, s + 4,
                        0x35,       0xDEAD0000, s + 44, code,   9, pc};
  for (Word i = 0; i < 12; ++i) SetObjectWord(s, i, words[i]);
  const Addr r = Add(1, {s});
  test::Outcome o = Copy(r);
  ASSERT_FALSE(o.ended) << o.out;
  EXPECT_EQ(o.out, "Code segments: SPARC=0, interpretted=1, other=0\n");

  const Addr s2 = ObjectWord(g_target_root, 0);
  // Stack segments go to the i area without MUTABLE_BIT.
  EXPECT_GE(s2, kToI);
  EXPECT_LT(s2, kToM);
  EXPECT_EQ(LengthWordOf(s2), STACK_BIT | 12);
  // The saved pc's segment is copied first (reached first), right after the root.
  const Addr code2 = ObjectWord(s2, 1) - 6;
  EXPECT_EQ(LengthWordOf(code2), CODE_BIT | 6);
  const std::vector<Word> expected = {0xABCD0000, code2 + 6,  s2 + 32, s2 + 12, 2, s2 + 4,
                                      0x35,       0xDEAD0000, s2 + 44, code2,   9, code2 + 6};
  EXPECT_EQ(Words(s2), expected);
  EXPECT_EQ(s2, kToI + 4 + 8);  // root (1 word) first, then the stack segment
  EXPECT_EQ(code2, s2 + 4 * 13);
}

// An object of length 0 is its length word alone: as the last object of a full area its
// word 0 is the area's end, in the source where the m area ends at the i area's start (as
// in a new database), and in the target where the copy fills its area to the top.
TEST_F(CopyTest, LengthZeroObjectsThatEndAFullArea) {
  // Source m area [M, M + 0x20): root [z, y, z], a filler, z; the i area follows at
  // M + 0x20 with y, whose length word is the i area's first word.
  const Addr root = Add(MUTABLE_BIT | 3, {0, 0, 0});
  Add(MUTABLE_BIT | 2, {7, 9});
  const Addr z = Add(MUTABLE_BIT | 0, {});
  ASSERT_EQ(z, kFromM + 0x20);
  StoreWord(z, 1);
  StoreWord(z + 4, 5);
  const Addr y = z + 4;
  for (Word i = 0; i < 3; ++i) SetObjectWord(root, i, i == 1 ? y : z);
  from_ = SpaceDescriptor{0, z, y + 4, kFromM, z, 0};
  to_ = SpaceDescriptor{0, kToI, kToI + kAreaBytes, kToM, kToM + kAreaBytes, 0};
  g_source_root = root;
  test::Outcome o = test::Capture([&] {
    CopyGC(Root, &source_io_, &target_io_, nullptr, &from_, &to_, nullptr, AllocM, AllocI);
  });
  ASSERT_FALSE(o.ended) << o.out;
  const Addr root2 = kToM + 4, z2 = root2 + 16, y2 = kToI + 4;
  EXPECT_EQ(g_target_root, root2);
  EXPECT_EQ(Words(root2), (std::vector<Word>{z2, y2, z2}));
  EXPECT_EQ(LengthWordOf(z2), MUTABLE_BIT | 0);
  EXPECT_EQ(Words(y2), (std::vector<Word>{5}));
  EXPECT_EQ(LengthWordOf(z), ForwardingPointer(z2));

  // Target i area [I, I + 16): root [e, e] takes 12 bytes, e's length word the last 4.
  SetUp();
  const Addr e = Add(0, {});
  const Addr r = Add(2, {e, e});
  g_source_root = r;
  from_ = SpaceDescriptor{0, kFromI, i_next_, kFromM, m_next_, 0};
  to_ = SpaceDescriptor{0, kToI, kToI + 16, kToM, kToM + kAreaBytes, 0};
  o = test::Capture([&] {
    CopyGC(Root, &source_io_, &target_io_, nullptr, &from_, &to_, nullptr, AllocM, AllocI);
  });
  ASSERT_FALSE(o.ended) << o.out;
  EXPECT_EQ(Words(g_target_root), (std::vector<Word>{kToI + 16, kToI + 16}));
}

// An object that a word of another leads to, ending where its range ends, is copied
// whole; one word longer, it is refused. In either area.
TEST_F(CopyTest, AnObjectEndingItsRangeIsCopiedAndOneWordLongerIsRefused) {
  for (const Word kind : {Word{0}, MUTABLE_BIT}) {
    for (const Word longer : {0u, 1u}) {
      SetUp();
      const Addr holder = Add(2, {3, 0});
      const Addr last = Add(kind | 2, {5, 7});
      SetObjectWord(holder, 1, last);
      SetLengthWord(last, kind | (2 + longer));
      test::Outcome o = Copy(holder);
      char message[80];
      std::snprintf(message, sizeof message, "Bad object 0x%08x: its length runs outside its area",
                    last);
      if (longer == 0) {
        ASSERT_FALSE(o.ended) << o.out;
        const Addr copy = ObjectWord(g_target_root, 1);
        EXPECT_EQ(LengthWordOf(copy), kind | 2);
        EXPECT_EQ(Words(copy), (std::vector<Word>{5, 7}));
      } else {
        EXPECT_TRUE(o.ended && o.aborted) << kind;
        EXPECT_NE(o.out.find(message), std::string::npos) << kind << ": " << o.out;
      }
    }
  }
}

TEST_F(CopyTest, EmptyLiveStackIsNotReadPastItsEnd) {
  // Saved sp at the end of the segment: nothing after the segment may be copied
  // because of it, and the copy's saved sp is the copy's end.
  const Addr s = Add(STACK_BIT | MUTABLE_BIT | 7, {0, 0, 0, 0, 2, 0x41, 0x43});
  SetObjectWord(s, 2, s + 28);
  const Addr after = Add(2, {0x55, 0x57});  // would be misread if the sp were followed
  const Addr r = Add(1, {s});
  test::Outcome o = Copy(r);
  ASSERT_FALSE(o.ended) << o.out;
  const Addr s2 = ObjectWord(g_target_root, 0);
  EXPECT_EQ(ObjectWord(s2, 2), s2 + 28);
  EXPECT_EQ(Words(s2), (std::vector<Word>{0, 0, s2 + 28, 0, 2, 0x41, 0x43}));
  EXPECT_EQ(LengthWordOf(after), 2u);  // not copied
  EXPECT_EQ(g_to_i.next, s2 + 28);
}

TEST_F(CopyTest, EntryWordSegmentGetsItsOwnWord1) {
  const Addr code = Add(CODE_BIT | ENTRY_WORD_BIT | 5, {0x77777770, 0x9E13E002, 0, 12, 0});
  const Addr r = Add(1, {code});
  test::Outcome o = Copy(r);
  ASSERT_FALSE(o.ended) << o.out;
  EXPECT_EQ(o.out, "Code segments: SPARC=1, interpretted=0, other=0\n");
  const Addr code2 = ObjectWord(g_target_root, 0);
  EXPECT_EQ(ObjectWord(code2, 0), code2 + 4);
}

TEST_F(CopyTest, CodePointersAndConstants) {
  // A's constants (words 3..5) hold a code pointer outside every range, a return
  // address into B and one into the I/O area; the count is 3.
  const Addr b = Add(CODE_BIT | 4, {0x00500000, 0, 8, 0});
  const Addr a = Add(CODE_BIT | 7, {0x00500000, 0, 8, 0x7FFF0002, b + 2, kIo + 0x42, 3});
  const Addr obj = Add(1, {0x9});
  target_io_.io_bottom = kIo + 0x1000;
  target_io_.io_spacing = 4;
  const Addr r = Add(2, {a, obj});
  test::Outcome o = Copy(r);
  ASSERT_FALSE(o.ended) << o.out;
  const Addr a2 = ObjectWord(g_target_root, 0);
  // Constants are followed from the last to the first: the I/O entry, then B.
  EXPECT_EQ(o.out,
            "mapping I/O return address 0D000042 to 0D001022 (RTS call 0x02)\n"
            "Code segments: SPARC=0, interpretted=0, other=2\n");
  const Addr b2 = ObjectWord(a2, 4) - 2;
  EXPECT_EQ(LengthWordOf(b2), CODE_BIT | 4);
  EXPECT_EQ(b2, a2 + 4 * 8);
  EXPECT_EQ(ObjectWord(a2, 3), 0x7FFF0002u);
  EXPECT_EQ(ObjectWord(a2, 5), kIo + 0x1022);
  EXPECT_EQ(ObjectWord(g_target_root, 1), b2 + 20);  // obj after B
}

TEST_F(CopyTest, IoObjectPointersMapByEntryNumber) {
  const Addr r = Add(3, {kIo + 0x60, kIo + 0x60, kIo + 0x1FE0});
  target_io_.io_bottom = 0x0E000000;
  target_io_.io_top = 0x0E002000;
  test::Outcome o = Copy(r);
  ASSERT_FALSE(o.ended) << o.out;
  EXPECT_EQ(Words(g_target_root), (std::vector<Word>{0x0E000060, 0x0E000060, 0x0E001FE0}));
  EXPECT_EQ(o.out,
            "mapping I/O address 0D000060 to 0E000060 (RTS call 0x03)\n"
            "mapping I/O address 0D000060 to 0E000060 (RTS call 0x03)\n"
            "mapping I/O address 0D001FE0 to 0E001FE0 (RTS call 0xff)\n" +
                std::string(kNoCode));
}

// The target's entries of 64 bytes: 128 of them. A reference to entry 128 or later has no
// place there and ends the copy as a reference that is not an entry's start does.
TEST_F(CopyTest, AnEntryPastTheTargetsLastIsABadIoValue) {
  target_io_.io_spacing = 16;
  const struct {
    const char* what;
    std::vector<Word> words;  // of a code segment whose constants hold the references
    std::string message;
  } cases[] = {
      {"object pointer",
       {0x100, 0, 8, kIo + 127 * 32, kIo + 128 * 32, 2},
       "CopyObject: bad I/O value; old=0x d001000, io_number=128, old_io_address=0x d001000"},
      {"return address",
       {0x100, 0, 8, kIo + 127 * 32 + 2, kIo + 200 * 32 + 2, 2},
       "CopyCodePointer: bad I/O value; oldpc=0D001902, old_io_address=0D001900, io_number=0xc8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    target_io_.io_spacing = 16;
    const Addr code = Add(CODE_BIT | static_cast<Word>(c.words.size()), c.words);
    test::Outcome o = Copy(code);
    EXPECT_TRUE(o.ended && o.aborted);
    // Constants are copied from the last to the first: the one past the end comes first.
    EXPECT_EQ(o.out, "\n" + c.message + "\n");
  }
  // The last entry maps.
  SetUp();
  target_io_.io_spacing = 16;
  test::Outcome o = Copy(Add(1, {kIo + 127 * 32}));
  ASSERT_FALSE(o.ended) << o.out;
  EXPECT_EQ(ObjectWord(g_target_root, 0), kIo + 127 * 64);
}

TEST_F(CopyTest, SharingForwardLeadsToTheRepresentativesCopy) {
  const Addr rep = Add(1, {0x9});
  const Addr merged = Add(1, {0x9});
  SetLengthWord(merged, ForwardingPointer(rep));
  merged_ = MergedObjects({merged});  // as the sharing pass hands its merges to the copy
  const Addr r = Add(2, {merged, rep});
  test::Outcome o = Copy(r);
  ASSERT_FALSE(o.ended) << o.out;
  const Addr copy = ObjectWord(g_target_root, 0);
  EXPECT_EQ(ObjectWord(g_target_root, 1), copy);
  EXPECT_EQ(LengthWordOf(merged), ForwardingPointer(copy));
  EXPECT_EQ(LengthWordOf(rep), ForwardingPointer(copy));
  EXPECT_EQ(g_to_i.next, copy + 4);
}

TEST_F(CopyTest, TheSharingWalksOrderGuidesTheReadsOnly) {
  // A dag whose objects point back to any object made before, copied without the order
  // that the sharing pass's walk hands over, with the order of the copy itself, with that
  // order backwards, and with words that are no objects or stand inside objects: the
  // copies are the same word for word.
  std::vector<Addr> objects;
  auto build = [&] {
    SetUp();
    objects.clear();
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 8) % n;
    };
    for (int k = 0; k < 3000; ++k) {
      std::vector<Word> words(1 + next(4));
      for (Word& w : words) {
        w = objects.empty() || next(4) == 0 ? 2 * next(1000) + 1 : objects[next(objects.size())];
      }
      objects.push_back(Add(next(8) == 0 ? MUTABLE_BIT | static_cast<Word>(words.size())
                                         : static_cast<Word>(words.size()),
                            words));
    }
    return Add(static_cast<Word>(objects.size() < 64 ? objects.size() : 64),
               std::vector<Word>(objects.end() - 64, objects.end()));
  };
  auto target = [] {
    std::vector<Word> w;
    for (Addr a = kToI; a < g_to_i.next; a += 4) w.push_back(LoadWord(a));
    for (Addr a = kToM; a < g_to_m.next; a += 4) w.push_back(LoadWord(a));
    return w;
  };
  Addr root = build();
  ASSERT_FALSE(Copy(root).ended);
  const std::vector<Word> unguided = target();
  // The order of the copy: the objects by the copies that their forwarding pointers name.
  VisitOrder order(objects.begin(), objects.end());
  std::sort(order.begin(), order.end(), [](Addr a, Addr b) {
    return ForwardTarget(LengthWordOf(a)) < ForwardTarget(LengthWordOf(b));
  });
  VisitOrder backwards(order.rbegin(), order.rend());
  VisitOrder junk;
  for (Addr a : order) junk.insert(junk.end(), {a + 4, a + 2, 0, kToI + 4, a, a});
  junk.insert(junk.end(), {0xFFFFFFFC, kFromI, kFromI + kAreaBytes, kFromM - 4});
  for (const VisitOrder* guide : {&order, &backwards, &junk}) {
    root = build();
    merged_ = MergedObjects({}, *guide);
    test::Outcome o = Copy(root);
    ASSERT_FALSE(o.ended) << o.out;
    EXPECT_EQ(target(), unguided);
  }
}

TEST_F(CopyTest, DeepListNeedsNoNativeStack) {
  // 200,000 cells [value, next]: with the next pointer last the work stack stays flat;
  // with it first the stack holds one frame per cell.
  for (bool next_first : {false, true}) {
    SetUp();
    constexpr Word kCells = 100000;
    Word next = 1;  // nil
    for (Word k = 0; k < kCells; ++k) {
      next = next_first ? Add(2, {next, 2 * k + 1}) : Add(2, {2 * k + 1, next});
    }
    test::Outcome o = Copy(next);
    ASSERT_FALSE(o.ended) << o.out;
    Word cells = 0;
    for (Word p = g_target_root; p != 1; p = ObjectWord(p, next_first ? 0 : 1)) ++cells;
    EXPECT_EQ(cells, kCells);
  }
}

TEST_F(CopyTest, MalformedObjectsEndWithAnInternalError) {
  auto hex = [](Addr a) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", a);
    return std::string(b);
  };
  // Each case builds a root and names the address the message must carry.
  std::vector<std::pair<std::string, std::function<std::pair<Word, std::string>(CopyTest&)>>>
      cases = {
          {"pointer outside every range",
           [&](CopyTest&) {
             return std::make_pair(Word{0x30000000}, std::string("Bad pointer 0x30000000"));
           }},
          {"length past the used part",
           [&](CopyTest& t) {
             const Addr o = t.Add(2, {0x3, 0x5});
             SetLengthWord(o, 0x100);
             return std::make_pair(Word{o}, "Bad object " + hex(o));
           }},
          {"raw data past the used part",
           [&](CopyTest& t) {
             const Addr o = t.Add(kRaw | 2, {0x3, 0x5});
             SetLengthWord(o, kRaw | 0x100);
             return std::make_pair(Word{t.Add(1, {o})},
                                   "Bad object " + hex(o) + ": its length runs outside its area");
           }},
          {"constant count outside the segment",
           [&](CopyTest& t) {
             const Addr o = t.Add(CODE_BIT | 4, {0x100, 0, 4, 9});
             return std::make_pair(Word{o}, "Bad code segment " + hex(o));
           }},
          {"saved sp outside the stack segment",
           [&](CopyTest& t) {
             const Addr o = t.Add(STACK_BIT | 6, {0, 0, 0, 0, 0, 0});
             SetObjectWord(o, 2, o + 28);
             return std::make_pair(Word{o}, "Bad stack segment " + hex(o));
           }},
          {"register count outside the stack segment",
           [&](CopyTest& t) {
             const Addr o = t.Add(STACK_BIT | 6, {0, 0, 0, 0, 5, 0});
             SetObjectWord(o, 2, o + 24);
             return std::make_pair(Word{o}, "Bad stack segment " + hex(o));
           }},
          {"forwarding pointer that leads nowhere",
           [&](CopyTest& t) {
             const Addr o = t.Add(1, {0x3});
             SetLengthWord(o, ForwardingPointer(kToI + 0x400));
             return std::make_pair(Word{o}, "Bad forwarding pointer in object " + hex(o));
           }},
          {"merged object forwarded past the source to no copy",
           [&](CopyTest& t) {
             const Addr o = t.Add(1, {0x3});
             SetLengthWord(o, ForwardingPointer(kToI + 0x400));
             t.merged_ = MergedObjects({o});
             return std::make_pair(Word{o}, "Bad forwarding pointer in object " + hex(o));
           }},
          {"forwarding pointer to a copy at an object never copied",
           [&](CopyTest& t) {
             // The root is copied first, at kToI + 4; b's length word is made to lead
             // to that copy, as a file could not know to.
             const Addr a = t.Add(1, {0x3});
             const Addr b = t.Add(1, {0x3});
             SetLengthWord(b, ForwardingPointer(kToI + 4));
             return std::make_pair(Word{t.Add(2, {a, b})},
                                   "Bad forwarding pointer in object " + hex(b));
           }},
          {"forwarding cycle inside the source",
           [&](CopyTest& t) {
             const Addr a = t.Add(1, {0x3});
             const Addr b = t.Add(1, {0x3});
             SetLengthWord(a, ForwardingPointer(b));
             SetLengthWord(b, ForwardingPointer(a));
             return std::make_pair(Word{a}, std::string("Bad forwarding pointer in object"));
           }},
          {"level mark in the file",
           [&](CopyTest& t) {
             const Addr o = t.Add(1, {0x3});
             SetLengthWord(o, LEVEL_MARK | 3);
             return std::make_pair(Word{o}, "Bad length word 0xc0000003 of object " + hex(o));
           }},
          {"code pointer without an end marker",
           [&](CopyTest& t) {
             // The segment without a marker is the last object of its area.
             const Addr o = t.Add(CODE_BIT | 5, {0x100, 0, 8, 0, 1});
             const Addr c = t.Add(CODE_BIT | 2, {0x100, 0x200});
             SetObjectWord(o, 3, c + 2);
             return std::make_pair(Word{o}, "Bad code pointer " + hex(c + 2));
           }},
          {"object at the very start of its area",
           [&](CopyTest& t) {
             t.Add(1, {0x3});
             return std::make_pair(Word{kFromI}, "Bad object " + hex(kFromI));
           }},
      };
  for (auto& [name, build] : cases) {
    SetUp();
    auto [root, message] = build(*this);
    test::Outcome o = Copy(root);
    EXPECT_TRUE(o.ended && o.aborted) << name;
    EXPECT_NE(o.out.find(message), std::string::npos) << name << ": " << o.out;
  }
}

TEST_F(CopyTest, SameRecordForBothSpacesIsAnInternalError) {
  from_ = SpaceDescriptor{0, kFromI, kFromI, kFromM, kFromM, 0};
  test::Outcome o = test::Capture([&] {
    CopyGC(Root, &source_io_, &target_io_, nullptr, &from_, &from_, nullptr, AllocM, AllocI);
  });
  EXPECT_TRUE(o.aborted);
  EXPECT_EQ(o.out, "\nCopyGC: from-space and to-space must differ\n");
}

}  // namespace
}  // namespace hs

namespace hs {
namespace {

// FindCodeSegment scans from the code pointer's word to the first zero word, however far,
// and reads the offset word after it; both must lie in the pointer's range and in mapped
// memory, or there is no segment.
TEST(FindCodeSegment, FindsTheEndMarkerFromAnyWordAndStaysInMappedMemory) {
  constexpr Addr G = 0x10000;
  constexpr Addr kLow = 0x05000000;
  ResetWindow();
  ASSERT_EQ(MapZeroes(kLow, static_cast<int32_t>(2 * G)), 0);
  for (Addr a = kLow; a < kLow + 2 * G; a += 4) StoreWord(a, 0x0101);
  SpaceDescriptor space{kLow, kLow, kLow + 2 * G, 0, 0, 0};
  const SourceRanges whole = SourceRanges::From(space);
  const WindowReader whole_reader(whole, false);
  ASSERT_TRUE(whole_reader.Whole());

  // Segments whose code runs 1 to 40 words, entered at each of their words.
  for (Word m = 1; m <= 40; ++m) {
    const Addr s = kLow + 0x1000 + 4 * (m % 8);
    StoreWord(s + 4 * m, 0);              // the end marker
    StoreWord(s + 4 * m + 4, 4 * m + 4);  // the offset word
    for (Word j = 0; j <= m; ++j) {
      Addr offset_word = 0;
      EXPECT_EQ(FindCodeSegment(whole_reader, whole, s + 4 * j + 2, &offset_word), s)
          << m << " " << j;
      EXPECT_EQ(offset_word, s + 4 * m + 4);
    }
    StoreWord(s + 4 * m, 0x0101);
    StoreWord(s + 4 * m + 4, 0x0101);
  }
  // A marker whose offset word would be the range's first word past its end is none.
  const Addr high = kLow + 2 * G;
  StoreWord(high - 4, 0);
  EXPECT_EQ(FindCodeSegment(whole_reader, whole, kLow + 2), 0u);
  StoreWord(high - 8, 0);
  StoreWord(high - 4, 8);
  EXPECT_EQ(FindCodeSegment(whole_reader, whole, kLow + 2), high - 12);
  StoreWord(high - 8, 0x0101);
  StoreWord(high - 4, 0x0101);

  // A range with a hole: the scan stops where the mapped memory ends.
  ASSERT_EQ(MapZeroes(kLow + 3 * G, static_cast<int32_t>(G)), 0);
  for (Addr a = kLow + 3 * G; a < kLow + 4 * G; a += 4) StoreWord(a, 0x0101);
  space.i_high = kLow + 4 * G;
  const SourceRanges holed = SourceRanges::From(space);
  const WindowReader holed_reader(holed, false);
  ASSERT_FALSE(holed_reader.Whole());
  EXPECT_EQ(FindCodeSegment(holed_reader, holed, kLow + 2), 0u);
  StoreWord(high - 4, 0);  // its offset word would lie in the hole
  EXPECT_EQ(FindCodeSegment(holed_reader, holed, kLow + 2), 0u);
  StoreWord(high - 8, 0);
  StoreWord(high - 4, 8);
  EXPECT_EQ(FindCodeSegment(holed_reader, holed, kLow + 0x8002), high - 12);
  EXPECT_EQ(FindCodeSegment(holed_reader, holed, kLow + 3 * G + 2), 0u)
      << "no marker up to the end";
  StoreWord(kLow + 4 * G - 8, 0);
  StoreWord(kLow + 4 * G - 4, 0x40);
  EXPECT_EQ(FindCodeSegment(holed_reader, holed, kLow + 3 * G + 0x100 + 2), kLow + 4 * G - 0x44);
  ResetWindow();
}

}  // namespace
}  // namespace hs
