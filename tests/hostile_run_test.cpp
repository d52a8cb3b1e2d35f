// Databases whose objects break the format, collected by whole runs: each ends with the
// internal-error message naming the bad address, with and without the sharing pass, and
// leaves the source byte for byte as it was. (Files whose header, tables or parents
// are bad are the store's tests.)
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "inspect/project.h"
#include "testkit/testkit.h"
#include "tests/support/capture.h"
#include "tests/support/crafted.h"
#include "tests/support/pipeline.h"
#include "tests/support/process.h"

namespace hs {
namespace {

using tk::Addr;
using tk::Area;
using tk::ShortInt;
using tk::Word;

std::string Hex8(Word w) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", w);
  return text;
}

// A code segment and a stack segment in the m area whose saved pc leads into it; the root
// is a mutable object holding the stack, so the i area ends with what a case places.
struct CodeReached {
  tk::CodeSeg code;
  Addr stack;
};
CodeReached CodeThroughAStack(tk::DbBuilder& b, const tk::CodeSpec& plan, Word pc_word = 0) {
  CodeReached r;
  r.code = b.Code(plan);
  tk::StackSpec stack;
  stack.saved_pc = r.code.CodePointer(pc_word);
  r.stack = b.Stack(stack).start;
  b.SetRoot(b.Mutable({r.stack}));
  return r;
}

// Raw data of nonzero words up to the end of the i area's page: no zero word follows.
void FillThePage(tk::DbBuilder& b) {
  const uint64_t used = b.UsedBytes(Area::kI);
  const uint64_t left = (0x10000 - used % 0x10000) / 4;
  b.Raw(std::vector<Word>(left - 1, 0xFFFFFFFF));
}

// A root holding the object, whose length word is then replaced by lw.
Word WithLengthWord(tk::DbBuilder& b, Addr object, Word lw) {
  b.SetRoot(b.Plain({object}));
  b.SetLengthWord(object, lw);
  return object;
}

struct Hostile {
  const char* what;
  // Builds the database and returns the address that the message must name.
  std::function<Word(tk::DbBuilder&)> build;
  std::string plain;  // the start of the message without -c, %A standing for the address
  std::string share;  // with -c
};

const tk::CodeSpec kCode = [] {
  tk::CodeSpec c;
  c.code = {0x101, 0x202};
  c.extra = {0x77};
  c.constants = {ShortInt(5)};
  return c;
}();

const Hostile kCases[] = {
    {"length beyond the area",
     [](tk::DbBuilder& b) {
       return WithLengthWord(b, b.Plain({ShortInt(1), ShortInt(2)}), 0x00FFFFFF);
     },
     "Bad object 0x%A", "Bad object 0x%A"},
    {"stack segment too short for its fixed words",
     [](tk::DbBuilder& b) {
       const Word lw = tk::STACK_BIT | tk::MUTABLE_BIT | 3;
       return WithLengthWord(b, b.Add(Area::kM, lw, {0, 0, 0}), lw);
     },
     "Bad stack segment 0x%A", "Bad stack segment 0x%A"},
    {"every kind bit set",
     [](tk::DbBuilder& b) {
       return WithLengthWord(b, b.Plain({ShortInt(1), ShortInt(2)}), tk::KIND_MASK | 2);
     },
     "Bad stack segment 0x%A", "Bad stack segment 0x%A"},
    {"forwarding pointer in the file to another object",
     [](tk::DbBuilder& b) {
       const Addr other = b.String("other");
       const Addr s = b.String("victim");
       b.SetRoot(b.Plain({other, s}));
       b.SetLengthWord(s, tk::TOP_BIT | other >> 2);
       return s;
     },
     "Bad forwarding pointer in object 0x%A", "Bad forwarding pointer in object 0x%A"},
    {"forwarding pointer in the file to where the first copy goes",
     [](tk::DbBuilder& b) {
       // The target lies at 0x6400000; its i area begins 0x400000 above, and the root's
       // copy comes first.
       return WithLengthWord(b, b.String("victim"), tk::TOP_BIT | 0x06800004 >> 2);
     },
     "Bad forwarding pointer in object 0x%A", "Bad forwarding pointer in object 0x%A"},
    {"level mark in the file",
     [](tk::DbBuilder& b) { return WithLengthWord(b, b.String("marked"), 0xC0000003); },
     "Bad length word 0xc0000003 of object 0x%A", "Bad length word 0xc0000003 of object 0x%A"},
    {"level mark of a visit under way in the file",
     [](tk::DbBuilder& b) { return WithLengthWord(b, b.Plain({ShortInt(4)}), 0xC0000000); },
     "Bad length word 0xc0000000 of object 0x%A", "Bad length word 0xc0000000 of object 0x%A"},
    {"code segment without an end marker",
     [](tk::DbBuilder& b) {
       const CodeReached r = CodeThroughAStack(b, kCode, 1);
       b.SetWord(r.code.WordAddr(r.code.end_marker), 0x303);
       FillThePage(b);
       return r.code.CodePointer(1);
     },
     "Bad code pointer 0x%A", "Bad code pointer 0x%A"},
    {"offset word leading outside the area",
     [](tk::DbBuilder& b) {
       const CodeReached r = CodeThroughAStack(b, kCode);
       b.SetWord(r.code.WordAddr(r.code.end_marker + 1), 0x7FFFFFF0);
       return r.code.CodePointer(0);
     },
     "Bad code pointer 0x%A", "Bad code pointer 0x%A"},
    {"code pointer into raw data shaped like code",
     [](tk::DbBuilder& b) {
       // Code words, an end marker and an offset word back to word 0, as raw data.
       const std::vector<Word> words = {0x101, 0x202, 0, 12, 0x55};
       const Addr raw = b.Raw(words);
       tk::StackSpec stack;
       stack.saved_pc = raw + 6;
       b.SetRoot(b.Mutable({b.Stack(stack).start}));
       return raw + 6;
     },
     "Bad code pointer 0x%A", "Bad code pointer 0x%A"},
    {"constant count beyond the segment",
     [](tk::DbBuilder& b) {
       const tk::CodeSeg c = b.Code(kCode);
       b.SetRoot(b.Plain({c.start}));
       b.SetWord(c.WordAddr(c.length - 1), 1000);
       return c.start;
     },
     "Bad code segment 0x%A", "Bad code segment 0x%A"},
    {"saved sp past the end of its stack segment",
     [](tk::DbBuilder& b) {
       const tk::StackSeg s = b.Stack(tk::StackSpec{});
       b.SetRoot(b.Plain({s.start}));
       b.SetWord(s.WordAddr(2), s.WordAddr(s.length + 1));
       return s.start;
     },
     "Bad stack segment 0x%A", "Bad stack segment 0x%A"},
    {"saved sp among the registers",
     [](tk::DbBuilder& b) {
       tk::StackSpec plan;
       plan.registers = {ShortInt(1), ShortInt(2)};
       plan.live = {ShortInt(3)};
       const tk::StackSeg s = b.Stack(plan);
       b.SetRoot(b.Plain({s.start}));
       b.SetWord(s.WordAddr(2), s.WordAddr(5));
       return s.start;
     },
     "Bad stack segment 0x%A", "Bad stack segment 0x%A"},
    {"register count beyond the stack segment",
     [](tk::DbBuilder& b) {
       const tk::StackSeg s = b.Stack(tk::StackSpec{});
       b.SetRoot(b.Plain({s.start}));
       b.SetWord(s.WordAddr(4), 1000);
       return s.start;
     },
     "Bad stack segment 0x%A", "Bad stack segment 0x%A"},
    {"pointer into the middle of another object",
     [](tk::DbBuilder& b) {
       // Words 1 and 2 of the raw data read as an object of one word.
       const std::vector<Word> words = {0x11, 1, ShortInt(21)};
       const Addr raw = b.Raw(words);
       b.SetRoot(b.Plain({raw, raw + 8}));
       return raw + 8;
     },
     "Bad object 0x%A: it overlaps another object", "Bad object 0x%A: it overlaps another object"},
    {"pointer outside every range",
     [](tk::DbBuilder& b) {
       b.SetRoot(b.Plain({ShortInt(1), 0x30000000}));
       return Word{0x30000000};
     },
     "Bad pointer 0x%A", "Bad pointer 0x%A"},
    {"pointer off a word boundary",
     [](tk::DbBuilder& b) {
       const Addr s = b.Plain({ShortInt(1)});
       b.SetRoot(b.Plain({s + 2}));
       return s + 2;
     },
     "Bad object 0x%A", "Bad object 0x%A"},
    {"I/O pointer off an entry's start",
     [](tk::DbBuilder& b) {
       b.SetRoot(b.Plain({b.IoEntry(3) + 4}));
       return b.IoEntry(3) + 4;
     },
     "CopyObject: bad I/O value; old=0x d000064", "CopyObject: bad I/O value; old=0x d000064"},
    // Entries of 16 bytes: the source has 512, the result 256.
    {"I/O pointer to an entry past the last of the result's",
     [](tk::DbBuilder& b) {
       b.header().io.io_spacing = 4;
       b.SetRoot(b.Plain({b.IoEntry(255), b.IoEntry(300)}));
       return b.IoEntry(300);
     },
     "CopyObject: bad I/O value; old=0x d0012c0, io_number=300, old_io_address=0x d0012c0",
     "CopyObject: bad I/O value; old=0x d0012c0, io_number=300, old_io_address=0x d0012c0"},
    {"return address into an entry past the last of the result's",
     [](tk::DbBuilder& b) {
       b.header().io.io_spacing = 4;
       tk::StackSpec stack;
       stack.saved_pc = b.IoReturn(256);
       b.SetRoot(b.Mutable({b.Stack(stack).start}));
       return b.IoReturn(256);
     },
     "CopyCodePointer: bad I/O value; oldpc=0D001002, old_io_address=0D001000, io_number=0x100",
     "CopyCodePointer: bad I/O value; oldpc=0D001002, old_io_address=0D001000, io_number=0x100"},
};

struct Mode {
  const char* name;
  std::vector<std::string> flags;
  bool share;
};
const Mode kModes[] = {
    {"plain", {}, false}, {"share", {"-c"}, true}, {"strip", {"-c", "-s"}, true}};

TEST(HostileRun, ObjectsThatBreakTheFormatEndWithAnInternalErrorNamingThem) {
  for (const Hostile& c : kCases) {
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(std::string(c.what) + ", " + mode.name);
      test::TempDir dir;
      const std::string db = dir.File("db");
      tk::DbBuilder b;
      const Word address = c.build(b);
      b.Write(db);
      const test::Snapshot before = test::TakeSnapshot(db);
      std::vector<std::string> args = mode.flags;
      args.push_back(db);
      const test::InProcessRun run = test::RunInProcess(args);
      const test::Outcome& o = run.outcome;
      EXPECT_TRUE(o.ended && o.aborted) << o.out << o.err;
      std::string wanted = mode.share ? c.share : c.plain;
      if (size_t at = wanted.find("%A"); at != std::string::npos) {
        wanted.replace(at, 2, Hex8(address));
      }
      // The message is the last line of the output, after an empty one.
      const size_t last = o.out.rfind("\n\n");
      ASSERT_NE(last, std::string::npos) << o.out;
      EXPECT_EQ(o.out.compare(last + 2, wanted.size(), wanted), 0) << o.out;
      EXPECT_EQ(o.out.find('\n', last + 2), o.out.size() - 1) << o.out;
      const test::Aftermath after = test::CheckAftermath(before, {}, false);
      EXPECT_EQ(after.error, "");
      EXPECT_EQ(after.standing, test::Standing::kSource);
    }
  }
}

// A code segment without further words and without constants: three words past its end
// marker lies the length word of the next object. The -s write for a return address
// into it must leave that object alone.
TEST(HostileRun, StripWriteStaysInsideASegmentWithoutConstants) {
  test::TempDir dir;
  const std::string db = dir.File("db");
  tk::DbBuilder b;
  tk::CodeSpec plan;
  plan.code = {0x101};
  const tk::CodeSeg code = b.Code(plan);
  const Addr next = b.String("next to the code");
  tk::StackSpec stack;
  stack.saved_pc = code.CodePointer(0);
  stack.live = {code.CodePointer(0), next};
  b.SetRoot(b.Mutable({b.Stack(stack).start, code.start}));
  b.Write(db);
  const test::Snapshot before = test::TakeSnapshot(db);
  const test::InProcessRun run = test::RunInProcess({"-c", "-s", db});
  ASSERT_TRUE(run.completed) << run.outcome.out << run.outcome.err;
  const test::Aftermath after = test::CheckAftermath(before, test::OptionsFor(true, true), true);
  EXPECT_EQ(after.error, "");
  EXPECT_EQ(after.standing, test::Standing::kResult);
}

// Page tables that make a small file (384 KB) take memory: one file page named for every
// page of areas of 2 and 3 GB, each page of which would be read into memory of its own;
// and pages of 6 KB, each read into memory committed for it, placed where the window
// would back that memory by huge pages of 2 MB, a few bytes each. The first are refused
// before anything is read; the second are collected, in a few MB. Each run is measured in
// a forked copy of the test process: the peak of its resident memory over what it held.
TEST(HostileRun, PageTablesCannotMakeASmallFileTakeMemory) {
  constexpr Addr kBottom = 0x10000000;  // of the i area
  constexpr Word kPages = 32767;
  const struct {
    const char* what;
    std::function<void(test::Crafted&)> edit;
    bool refused;
  } cases[] = {
      {"2 GB i area of one file page",
       [](test::Crafted& d) {
         d.Set(80, kPages).Bounds(80, kBottom, kBottom + kPages * test::kPage, kBottom);
         for (size_t k = 0; k < kPages; ++k) d.IEntry(k, 4);
       },
       true},
      {"and 1 GB m area of another, its last page past the end of the file",
       [](test::Crafted& d) {
         d.Set(80, kPages).Bounds(80, kBottom, kBottom + kPages * test::kPage, kBottom);
         for (size_t k = 0; k < kPages; ++k) d.IEntry(k, 4);
         d.Set(32, 16384).Bounds(32, 0x90000000, 0xD0000000, 0x90000000);
         for (size_t k = 0; k < 16384; ++k) d.MEntry(k, k < 16383 ? 5 : 100);
       },
       true},
      {"pages of 6 KB at both sides of each second 2 MB boundary",
       [](test::Crafted& d) {
         constexpr Word kSmall = 6144, kBlock = 2 << 20;
         d.Set(736, kSmall).Set(80, kPages).Bounds(80, kBottom, kBottom + kPages * kSmall, kBottom);
         d.Bounds(32, d.m_bottom(), d.m_bottom() + 60 * kSmall, d.m_bottom());
         for (size_t k = 0; k < kPages; ++k) d.IEntry(k, NO_PAGE);
         Word page = 0;
         for (Word block = 1; page + 1 < 6 * test::kPage / kSmall; block += 2) {
           const Word last = (block * kBlock - 1) / kSmall;  // ends in the block below
           const Word first = (block * kBlock + kSmall - 1) / kSmall;
           if (first >= kPages) break;
           d.IEntry(last, page).IEntry(first, page + 1);
           page += 2;
         }
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string db = dir.File("db");
    test::Crafted d(tk::kDefaultBase);
    d.Pages(6);
    c.edit(d);
    d.Save(db);
    const test::Forked f = test::RunForked([&] {
      const test::PeakMemory memory;
      const test::InProcessRun run = test::RunInProcess({db});
      std::printf("%d %llu %d\n%s", memory.available(),
                  static_cast<unsigned long long>(memory.Taken()), run.outcome.status,
                  run.outcome.out.c_str());
    });
    ASSERT_TRUE(WIFEXITED(f.status)) << f.err;
    int measured = 0, status = -1;
    unsigned long long peak = 0;
    ASSERT_EQ(std::sscanf(f.out.c_str(), "%d %llu %d", &measured, &peak, &status), 3) << f.out;
    std::printf("%s: peak %.1f MB over the test process\n", c.what, peak / 1048576.0);
    if (measured != 0) {
      EXPECT_LT(peak, test::RunMemoryBound(d.bytes.size()));
    }
    EXPECT_EQ(status, c.refused ? 1 : 0) << f.out;
    EXPECT_EQ(f.out.find("\n" + db + " is not a mapped database\n") != std::string::npos, c.refused)
        << f.out;
  }
}

// Page sizes other than the usual one: 0 stands for 64 KB, and pages of 4 KB map as
// views of their own.
TEST(HostileRun, DatabasesOfOtherPageSizesAreCollected) {
  for (const tk::Layout& layout : {[] {
                                     tk::Layout l = tk::Layout::New(tk::kDefaultBase);
                                     l.page_size = 0;
                                     return l;
                                   }(),
                                   tk::Layout::Custom(tk::kDefaultBase, 4096, 900, 4096)}) {
    SCOPED_TRACE(layout.page_size);
    for (const Mode& mode : kModes) {
      test::TempDir dir;
      const std::string db = dir.File("db");
      tk::DbBuilder b(layout);
      std::vector<Word> root;
      for (int i = 0; i < 3000; ++i) root.push_back(b.String("string " + std::to_string(i % 50)));
      root.push_back(b.Mutable({root[0], ShortInt(9)}));
      b.SetRoot(b.Plain(root));
      b.Write(db);
      const test::Snapshot before = test::TakeSnapshot(db);
      std::vector<std::string> args = mode.flags;
      args.push_back(db);
      const test::InProcessRun run = test::RunInProcess(args);
      ASSERT_TRUE(run.completed) << run.outcome.out << run.outcome.err;
      const test::Aftermath after =
          test::CheckAftermath(before, test::OptionsFor(mode.share, mode.flags.size() == 2), true);
      EXPECT_EQ(after.error, "") << mode.name;
    }
  }
}

// Passes keep nothing from one run to the next: what a sharing pass merged in one run is
// not trusted by a plain copy after it in the same process (as hoardsift-inspect stats
// projects one collection after the other). The second database stores in its length
// word the forwarding pointer that the first run's merge wrote at the same address,
// which only a sharing pass of the copy's own run may write.
TEST(HostileRun, APlainCopyAfterASharingPassTrustsNoneOfItsMerges) {
  test::TempDir dir;
  const auto build = [](bool forwarded) {
    tk::DbBuilder b;
    const Addr kept = b.String("the same string");
    const Addr merged = b.String("the same string");
    b.SetRoot(b.Plain({kept, merged}));
    if (forwarded) b.SetLengthWord(merged, tk::TOP_BIT | kept >> 2);
    return std::pair{b, merged};
  };
  auto [shared, merged] = build(false);
  shared.Write(dir.File("shared.db"));
  auto [hostile, same_address] = build(true);
  ASSERT_EQ(same_address, merged);
  hostile.Write(dir.File("hostile.db"));

  inspect::Projection with_sharing, plain;
  test::Outcome first = test::Capture(
      [&] { with_sharing = inspect::ProjectCollection(dir.File("shared.db"), true); });
  ASSERT_FALSE(first.ended) << first.out;
  ASSERT_EQ(with_sharing.objects_total(), 2u) << "the two strings merged";
  test::Outcome second =
      test::Capture([&] { plain = inspect::ProjectCollection(dir.File("hostile.db"), false); });
  EXPECT_TRUE(second.ended && second.aborted) << second.out;
  EXPECT_NE(second.out.find("Bad forwarding pointer in object 0x" + Hex8(merged)),
            std::string::npos)
      << second.out;
}

}  // namespace
}  // namespace hs
