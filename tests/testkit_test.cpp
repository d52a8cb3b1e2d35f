// Self-tests of the test kit: byte-exact header and initial file, write/read round
// trips, and a graph checker that accepts correct copies and catches wrong ones.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "tests/support/capture.h"

namespace tk {
namespace {

using hs::test::TempDir;

// Reads the four bytes at off as a little-endian Word. The caller has to keep off + 4 within b,
// since nothing here checks it.
Word Le(const std::vector<uint8_t>& b, size_t off) {
  return LoadLe(b.data() + off);
}

// Fills a Header in memory, encodes it and reads the bytes back at fixed offsets, so a field that
// moves or changes width fails by its offset. The fields missing from the table are set and
// checked by name further down.
TEST(TestkitFormat, HeaderEncodesEveryFieldAtItsOffset) {
  Header h;
  // Every 32-bit field gets a distinct value; the table below names its offset.
  struct Field {
    uint32_t offset;
    Word* word;
  };
  // The entries point into h, so h must stay where it is until the loop below has written through
  // them.
  std::vector<Field> fields = {
      {4, &h.header},
      {8, &h.header_length},
      {12, &h.initial_length},
      {20, &h.file_handle},
      {24, &h.mode},
      {28, &h.path},
      {36, &h.m_area.page_offset},
      {40, &h.m_area.table_length},
      {44, &h.m_area.area_tag},
      {48, &h.m_area.protection},
      {52, &h.m_area.map_flags},
      {56, &h.m_area.page_table},
      {60, &h.m_area.bottom},
      {64, &h.m_area.top},
      {68, &h.m_area.pointer},
      {72, &h.m_bitmap_size},
      {76, &h.m_bitmap},
      {84, &h.i_area.page_offset},
      {88, &h.i_area.table_length},
      {92, &h.i_area.area_tag},
      {96, &h.i_area.protection},
      {100, &h.i_area.map_flags},
      {104, &h.i_area.page_table},
      {108, &h.i_area.bottom},
      {112, &h.i_area.top},
      {116, &h.i_area.pointer},
      {120, &h.i_bitmap_size},
      {124, &h.i_bitmap},
      {132, &h.root},
      {688, &h.parent_header},
      {692, &h.io.nil},
      {696, &h.io.io_bottom},
      {700, &h.io.io_top},
      {704, &h.io.io_spacing},
      {708, &h.space.base},
      {712, &h.space.i_low},
      {716, &h.space.i_high},
      {720, &h.space.m_low},
      {724, &h.space.m_high},
      {728, &h.space.next},
  };
  // The low byte tells the 40 fields apart (0x00 to 0x27), while the upper bytes 01 02 03 would
  // show a wrong byte order. A swapped pair of fields therefore fails at both of its offsets.
  for (size_t i = 0; i < fields.size(); ++i) *fields[i].word = 0x01020300u + static_cast<Word>(i);
  // A negative length shows that the sign survives: -16 has to come out as the two's complement
  // word 0xFFFFFFF0.
  h.file_length = -16;
  h.m_area.max_pages = 60;
  h.i_area.max_pages = 512;
  h.next_page = 77;
  h.created_date = 1111;
  h.modified_date = 2222;
  h.parent_created = 3333;
  // Zero is stored as it is, yet PageSize() further down has to answer 0x10000: a stored 0 selects
  // that default.
  h.page_size = 0;
  h.RTS_IF_version = 330;
  for (size_t i = 0; i < h.cpu.size(); ++i) h.cpu[i] = static_cast<uint8_t>('A' + i % 26);
  // The values run from 1 to 250 and then repeat, so no byte is zero and the name fills its whole
  // field. Byte 511 holds 1 + 11 = 12 and lies at 176 + 511 = 687, right before parent_header at
  // 688.
  for (size_t i = 0; i < h.parent.size(); ++i) h.parent[i] = static_cast<uint8_t>(1 + i % 250);

  const auto bytes = h.Encode();
  std::vector<uint8_t> v(bytes.begin(), bytes.end());
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(Le(v, fields[i].offset), 0x01020300u + i) << "offset " << fields[i].offset;
  }
  EXPECT_EQ(std::string(v.begin(), v.begin() + 4), "mm17");
  EXPECT_EQ(Le(v, 16), 0xFFFFFFF0u);
  EXPECT_EQ(Le(v, 32), 60u);
  EXPECT_EQ(Le(v, 80), 512u);
  EXPECT_EQ(Le(v, 128), 77u);
  EXPECT_EQ(Le(v, 136), 1111u);
  EXPECT_EQ(Le(v, 140), 2222u);
  EXPECT_EQ(v[144], 'A');
  // Index 31 wraps past the alphabet: 31 % 26 is 5, so the last byte is 'F'.
  EXPECT_EQ(v[175], 'A' + 31 % 26);  // all 32 cpu bytes, no NUL
  EXPECT_EQ(v[176], 1);
  EXPECT_EQ(v[687], 1 + 511 % 250);
  EXPECT_EQ(Le(v, 732), 3333u);
  EXPECT_EQ(Le(v, 736), 0u);
  EXPECT_EQ(Le(v, 740), 330u);

  const Header back = Header::Decode(v);
  // Encoding the decoded header again compares the whole record at once, including bytes that no
  // single check above looks at.
  EXPECT_EQ(back.Encode(), bytes);
  EXPECT_EQ(back.CpuText().size(), 32u);  // no NUL: the whole field
  EXPECT_EQ(back.PageSize(), 0x10000u);
  // The last field starts at 740 and takes four bytes, so a header needs 744 bytes. One byte less
  // must throw instead of reading past the span.
  EXPECT_THROW(Header::Decode(std::span(v.data(), 743)), std::runtime_error);
}

// Writes a database without objects and accounts for every byte of it: first the known words, then
// the two page tables, then a scan showing that the rest is zero.
TEST(TestkitFormat, EmptyDatabaseIsTheInitialFileOfANewDatabase) {
  TempDir dir;
  const std::string path = dir.File("new.db");
  DbBuilder(Layout::New(0x6400000), 123456).Write(path);
  const std::vector<uint8_t> f = ReadFileBytes(path);
  // Four pages of 0x10000: one for the header, two for the i area's table at 0x10000 and one for
  // the m area's table at 0x30000.
  ASSERT_EQ(f.size(), 262144u);

  // Addresses follow from the base 0x6400000. The m area starts behind the four pages at 0x6440000
  // and spans 60 pages up to 0x6800000; the i area spans 512 pages from there to 0x8800000. Both
  // pointers equal their bottoms, because nothing is allocated yet.
  const std::vector<std::pair<uint32_t, Word>> words = {
      {4, 0x6400000},    {8, 0x10000},      {12, 0x40000},    {16, 0x40000},    {32, 60},
      {36, 0x30000},     {40, 0x10000},     {44, 0x1111},     {56, 0x6430000},  {60, 0x6440000},
      {64, 0x6800000},   {68, 0x6440000},   {80, 512},        {84, 0x10000},    {88, 0x20000},
      {92, 0x5555},      {104, 0x6410000},  {108, 0x6800000}, {112, 0x8800000}, {116, 0x6800000},
      {128, 4},          {132, 0},          {136, 123456},    {140, 123456},    {692, 1},
      {696, 0x0D000000}, {700, 0x0D002000}, {704, 8},         {732, 0},         {736, 0x10000},
      {740, 330},
  };
  for (const auto& [off, w] : words) EXPECT_EQ(Le(f, off), w) << "offset " << off;
  EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "mm17");
  // The length 11 is given explicitly so that the closing NUL takes part in the comparison; a
  // plain literal would stop before it.
  EXPECT_EQ(std::string(f.begin() + 144, f.begin() + 155), std::string("WNT - i386\0", 11));

  // Everything else is zero, apart from the NO_PAGE entries of both tables.
  std::vector<bool> set(f.size(), false);
  // Marks the bytes already compared, so the scan at the end looks only at bytes nobody has
  // vouched for.
  for (const auto& [off, w] : words) {
    for (int i = 0; i < 4; ++i) set[off + i] = true;
  }
  for (int i = 0; i < 4; ++i) set[i] = true;
  // Marks just the ten characters. The NUL after them stays unmarked and falls under the zero
  // check like the rest of the field.
  for (int i = 144; i < 154; ++i) set[i] = true;
  // One entry of four bytes per page of the i area. With no object written, no page has a place in
  // the file yet.
  for (uint32_t k = 0; k < 512; ++k) {
    EXPECT_EQ(Le(f, 0x10000 + 4 * k), NO_PAGE);
    for (int i = 0; i < 4; ++i) set[0x10000 + 4 * k + i] = true;
  }
  for (uint32_t k = 0; k < 60; ++k) {
    EXPECT_EQ(Le(f, 0x30000 + 4 * k), NO_PAGE);
    for (int i = 0; i < 4; ++i) set[0x30000 + 4 * k + i] = true;
  }
  // Spells out the first two bytes of an entry, so the test also pins the value and byte order of
  // NO_PAGE instead of relying on the constant alone.
  EXPECT_EQ(f[0x10000], 0xAD);
  EXPECT_EQ(f[0x10001], 0xDE);
  size_t stray = 0;
  // Counts the offending bytes rather than expecting each one, which gives a single failure
  // instead of up to 262144.
  for (size_t i = 0; i < f.size(); ++i) stray += !set[i] && f[i] != 0;
  EXPECT_EQ(stray, 0u);
  EXPECT_EQ(CheckCommitted(ReadDatabase(path)), "");
}

// Compares each image read from a file with the builder's own memory, word by word. The order of
// the pages in the file may differ, but the contents seen through the page tables may not.
TEST(TestkitFormat, WrittenObjectsReadBackThroughThePageTables) {
  // Objects over several pages of both areas, written with the pages in address order,
  // reversed and shuffled, with and without PAGE_DIRTY bits.
  DbBuilder b;
  std::vector<Addr> objects;
  // Each object takes 16 bytes, a length word and three words, so 30000 of them need 480000 bytes,
  // a little over seven pages. Each one points to its predecessor and the first to nil.
  for (int i = 0; i < 30000; ++i) {
    objects.push_back(
        b.Plain({ShortInt(i), i ? objects.back() : b.nil(), static_cast<Word>(i * 4)}));
  }
  const Addr text = b.String("read me back");
  const CodeSeg code = b.Code({true, {0x11, 0x22}, {ShortInt(1)}, {text}});
  const Addr mut = b.Mutable({text, objects.back()});
  // Together with mut this makes 20001 mutable objects and pushes the m area over a page boundary,
  // so its page order matters as well.
  for (int i = 0; i < 20000; ++i) b.Mutable({ShortInt(i)});
  b.SetRoot(mut);

  struct Case {
    const char* name;
    WriteOptions options;
    bool in_order;
    bool committed;
  };
  // in_order and committed are the expected verdicts of the two checks at the end of the loop.
  // Only the first case satisfies both; the dirty one satisfies neither.
  std::vector<Case> cases(4);
  cases[0] = {"address order", {}, true, true};
  cases[1] = {"reversed", {}, false, true};
  cases[1].options.order = WriteOptions::Order::kReverse;
  cases[2] = {"shuffled", {}, false, true};
  cases[2].options.order = WriteOptions::Order::kShuffle;
  cases[2].options.shuffle_seed = 7;
  cases[3] = {"dirty", {}, false, false};
  cases[3].options.entry_bits = PAGE_DIRTY;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DbImage img = b.Read(c.options);
    // Rounds up to whole pages: 480000 bytes give (480000 + 65535) / 65536 = 8.
    const Word i_pages = static_cast<Word>((b.UsedBytes(Area::kI) + 0xFFFF) / 0x10000);
    const Word m_pages = static_cast<Word>((b.UsedBytes(Area::kM) + 0xFFFF) / 0x10000);
    // With a single page per area, reversing or shuffling would change nothing and the cases would
    // prove little.
    ASSERT_GT(i_pages, 1u);
    ASSERT_GT(m_pages, 1u);
    // The stored pointer ends on a page boundary, not behind the last object.
    EXPECT_EQ(img.header.i_area.pointer, img.header.i_area.bottom + i_pages * 0x10000);
    EXPECT_EQ(img.header.m_area.pointer, img.header.m_area.bottom + m_pages * 0x10000);
    // File pages 0 to 3 hold the header and the tables, so object pages are numbered from 4 and
    // next_page also equals the file's size in pages.
    EXPECT_EQ(img.header.next_page, static_cast<int32_t>(4 + i_pages + m_pages));
    EXPECT_EQ(img.bytes.size(), (4 + i_pages + m_pages) * 0x10000);
    for (Area a : kAreas) {
      for (Addr p = img.area(a).bottom; p < img.area(a).bottom + b.UsedBytes(a); p += 4) {
        // Stops at the first difference, since a wrong page mapping would otherwise report
        // thousands of words.
        ASSERT_EQ(img.WordAt(p), b.GetWord(p)) << Hex(p);
      }
      // The last word of the last page must be readable even if no object reaches it, and the
      // pointer itself must already lie outside.
      EXPECT_TRUE(img.Has(img.area(a).pointer - 4));
      EXPECT_FALSE(img.Has(img.area(a).pointer));
    }
    // Word 0 of a segment with an entry word holds the address of the segment's own word 1.
    EXPECT_EQ(img.WordAt(code.start), code.start + 4);
    EXPECT_EQ(img.root(), mut);
    // With true the check also insists on address order in the file; with false any order of pages
    // passes, but dirty entries still fail.
    EXPECT_EQ(CheckCommitted(img, true).empty(), c.in_order);
    EXPECT_EQ(CheckCommitted(img, false).empty(), c.committed);
  }
  const DbImage img = b.Read();
  const std::vector<Addr> listed = img.Objects(Area::kI);
  // Objects are listed by address, which is the order of creation here: the 30000 plain ones, then
  // the string, then the code segment at index 30001.
  ASSERT_EQ(listed.size(), objects.size() + 2);
  EXPECT_EQ(listed[0], objects[0]);
  EXPECT_EQ(listed[29999], objects.back());
  EXPECT_EQ(listed[30001], code.start);
  EXPECT_EQ(img.Objects(Area::kM).size(), 20001u);
  EXPECT_NE(CheckCommitted(b.Read(cases[3].options)).find("PAGE_DIRTY"), std::string::npos);
}

TEST(TestkitFormat, CustomLayoutsHoldMoreThanANewDatabase) {
  // The same page counts and page size as a new database must give the same header bytes, so
  // Custom and New cannot drift apart.
  const Layout same = Layout::Custom(0x4000000, 512, 60, 0x10000);
  EXPECT_EQ(InitialHeader(same).Encode(), InitialHeader(Layout::New(0x4000000)).Encode());

  struct Case {
    int32_t page_size;
    uint32_t effective;
  };
  for (const Case c : {Case{0, 0x10000}, Case{0x20000, 0x20000}, Case{0x1000, 0x1000}}) {
    SCOPED_TRACE(c.page_size);
    // Keeps the area at 40 MB whatever the page size: 640 pages of 0x10000, 320 of 0x20000 or
    // 10240 of 0x1000.
    const int32_t i_pages = static_cast<int32_t>(0x2800000 / c.effective);  // 40 MB
    const Layout l = Layout::Custom(0x20000000, i_pages, 200, c.page_size);
    EXPECT_EQ(l.PageSize(), c.effective);
    EXPECT_EQ(l.i_area.top - l.i_area.bottom, 0x2800000u);
    // The alignment stays at 0x10000 even when the pages are as small as 0x1000.
    EXPECT_EQ(l.m_area.bottom % 0x10000, 0u);
    EXPECT_LE(l.m_area.top, l.i_area.bottom);
    DbBuilder b(l);
    Addr last = 0;
    // At 12 bytes each, 3000000 objects take 36000000 bytes: more than the 33554432 of a new
    // database's i area, less than the 41943040 reserved here.
    for (int i = 0; i < 3000000; ++i) last = b.Plain({ShortInt(i), last});  // 36 MB
    b.SetRoot(last);
    const DbImage img = b.Read();
    EXPECT_EQ(img.header.page_size, c.page_size);
    EXPECT_EQ(CheckCommitted(img), "");
    EXPECT_EQ(img.WordAt(last), ShortInt(2999999));
    // The first object's word 0 lies four bytes above the area's bottom, behind its length word.
    EXPECT_EQ(img.WordAt(img.area(Area::kI).bottom + 4), ShortInt(0));
  }
}

// Damages files on purpose and expects a clear answer each time: Has returns false for what the
// file does not hold, WordAt throws, and CheckCommitted reports. Only a file too short for a
// header is refused outright.
TEST(TestkitFormat, CraftedFilesReadWithoutFaults) {
  DbBuilder b;
  for (int i = 0; i < 20000; ++i) b.Plain({ShortInt(i), b.nil()});  // 3 pages
  // Word 0 of the first object, behind its length word.
  const Addr first = b.layout().i_area.bottom + 4;
  const Addr page1 = b.layout().i_area.bottom + 0x10000;

  WriteOptions hole;
  // Leaves page 1 of the i area without a place in the file, while its neighbours on both sides
  // keep theirs.
  hole.holes = {{Area::kI, 1}};
  const DbImage holed = b.Read(hole);
  EXPECT_TRUE(holed.Has(first));
  EXPECT_FALSE(holed.Has(page1));
  EXPECT_TRUE(holed.Has(page1 + 0x10000));
  EXPECT_NE(CheckCommitted(holed).find("without a file page"), std::string::npos);

  // An entry numbering a page past the end of the file, and a file cut short.
  FileImage img = b.Image();
  // Page 2 now refers to file page 900, far behind the end, so it has to count as absent.
  img.i_table.entries[2] = 900;
  // Keeps the four leading pages and half of the first object page. Words up to bottom + 0x7FFC
  // remain, so first + 0x7FF8 is the last readable one and first + 0x8000 is gone.
  img.length = 4 * 0x10000 + 0x8000;
  const DbImage cut = ParseDatabase(img.Bytes());
  EXPECT_TRUE(cut.Has(first));
  EXPECT_TRUE(cut.Has(first + 0x7FF8));
  EXPECT_FALSE(cut.Has(first + 0x8000));
  EXPECT_FALSE(cut.Has(page1 + 0x10000));
  // Page 1 has a valid entry, but its file page was cut off. Reading it must throw instead of
  // returning a made-up word.
  EXPECT_THROW(cut.WordAt(page1), std::out_of_range);
  EXPECT_FALSE(CheckCommitted(cut).empty());

  // A header whose page table lies beyond the file: no page can be read.
  Header h = img.GetHeader();
  // Sixteen bytes further on, an offset leaves the range of a signed 32-bit number, so this also
  // tries the arithmetic on table offsets.
  h.i_area.page_offset = 0x7FFFFFF0;
  img.PutHeader(h);
  EXPECT_FALSE(ParseDatabase(img.Bytes()).Has(first));

  // Shorter than the 744 bytes of a header, so there is nothing to parse and an exception takes
  // the place of an image.
  img.length = 100;
  EXPECT_THROW(ParseDatabase(img.Bytes()), std::runtime_error);
}

// --- The graph checker ---

std::vector<DbImage> ChainOf(const Shape& shape) {
  std::vector<DbImage> chain;
  // The database itself comes first and its parent second; the comparisons below rely on this
  // order.
  chain.push_back(shape.db.Read());
  if (shape.parent) chain.push_back(shape.parent->Read());
  return chain;
}

// Collects each shape with the model collector and compares the copy with its source. This shows
// that the checker raises no false alarm before later tests ask it to catch errors.
TEST(TestkitGraph, AcceptsACorrectCopyOfEveryShape) {
  // The number is the fraction of the full size, which keeps the larger shapes quick.
  const std::vector<std::pair<const char*, double>> shapes = {
      {"demo", 1},      {"lists", 0.05},   {"trees", 0.1},  {"dags", 0.05},   {"cycles", 0.1},
      {"strings", 0.1}, {"code", 0.2},     {"stacks", 0.2}, {"mutable", 0.2}, {"io", 1},
      {"parent", 1},    {"garbage", 0.05}, {"dups", 0.05},  {"mixed", 1}};
  for (const auto& [name, fraction] : shapes) {
    for (uint64_t seed : {1, 2, 3}) {
      SCOPED_TRACE(std::string(name) + " seed " + std::to_string(seed));
      const Shape shape = MakeShape(name, fraction, seed);
      const std::vector<DbImage> chain = ChainOf(shape);
      const ReachStats reach = Reachable(chain);
      // Ends the test here if the source itself is faulty, so that a bad shape is not mistaken for
      // a bad copy.
      ASSERT_EQ(reach.error, "");
      const DbImage copy = ModelCollection(chain, 0x8800000).Read();
      GraphStats stats;
      GraphOptions opts;
      opts.copy_order = true;
      opts.stats = &stats;
      EXPECT_EQ(CompareGraphs(chain, copy, opts), "");
      EXPECT_EQ(CheckCommitted(copy), "");
      // Only the sums over both areas can be compared, because stack segments move from the m area
      // of the source to the i area of the result. Two separate walks must agree on objects and
      // bytes.
      EXPECT_EQ(stats.source[0].objects + stats.source[1].objects, reach.objects());
      EXPECT_EQ(stats.result[0].bytes + stats.result[1].bytes, reach.bytes());
    }
  }
}

// A graph with every kind of word, built for the source or, relocated by hand, for the
// result (where stack segments lie in the i area without MUTABLE_BIT). src_nil is the
// source's nil, which code constants and stack words keep as it is.
struct Parts {
  // text and text2 are equal strings, mut1 and mut2 equal mutable objects. These pairs let the
  // tests tell a permitted merge from a forbidden one.
  Addr root = 0, text = 0, text2 = 0, cell1 = 0, cell2 = 0, self = 0, mut1 = 0, mut2 = 0, io = 0;
  CodeSeg code_a, code_b;
  StackSeg stack;
};

// Places inside the parent database. Source and result hold the same addresses, because a
// collection leaves the parent where it is.
struct ParentParts {
  Addr text = 0;
  CodeSeg code;
};

// Allocates the same objects in the same order for either side, so a Parts of the source and one
// of the result correspond member by member. Nil and I/O addresses come from b's header, which
// therefore has to be final before the call.
Parts BuildGraph(DbBuilder& b, const ParentParts& p, bool result, Word src_nil) {
  Parts x;
  x.text = b.String("hello");
  x.text2 = b.String("hello");
  x.cell2 = b.Plain({ShortInt(2), b.nil()});
  x.cell1 = b.Plain({ShortInt(1), x.cell2});
  x.self = b.Plain({0, ShortInt(5)});
  // The address is known only after the object exists, so the 0 is replaced afterwards. The result
  // is a cycle of one object.
  b.SetWord(x.self, x.self);
  // Tests change these constants by index: 0 is the string, 1 the source's nil, 2 an I/O return
  // address, 3 a pointer into the parent's code.
  x.code_a = b.Code({false,
                     {0x0101, 0x0202, 0x0303},
                     {ShortInt(1)},
                     {x.text, src_nil, b.IoReturn(3), p.code.CodePointer(0)}});
  x.code_b = b.Code(
      {true, {SPARC_CODE_WORD}, {ShortInt(2)}, {x.code_a.CodePointer(1), b.IoEntry(2), 0, p.text}});
  StackSpec st;
  st.area = result ? Area::kI : Area::kM;
  st.word0 = 0x12345678;
  st.saved_pc = x.code_b.CodePointer(0);
  st.registers = {x.text, src_nil, 0};
  st.dead = {0xDEADBEEF};
  // The closing 0 here and in registers only reserves a word, which the interior pointers below
  // fill.
  st.live = {x.code_a.CodePointer(0), b.IoReturn(4), x.cell1, 0};
  // Each pair is the word that holds the pointer and the word it points to. The handler points to
  // word 10, that is to byte offset 40 of the segment.
  st.interior = {{kHandler, 10}, {kFirstRegister + 2, 0}, {12, 5}};
  x.stack = b.Stack(st);
  x.mut1 = b.Mutable({x.text, ShortInt(1)});
  x.mut2 = b.Mutable({x.text, ShortInt(1)});
  // The number of the last I/O entry. The source has 0x4000 / (4 * 16) - 1 = 255 and a new
  // database 0x2000 / (4 * 8) - 1 = 255, so the numbers agree while the addresses differ.
  const Word last =
      (b.header().io.io_top - b.header().io.io_bottom) / (4 * b.header().io.io_spacing) - 1;
  x.io = b.Plain({b.IoEntry(0), b.IoEntry(last)});
  // The tests address these words by position: word 2 is text2, word 7 is mut2 and word 9, at byte
  // 36, is the parent's string. Adding a word in the middle would shift their targets.
  x.root = b.Plain({x.cell1, x.text, x.text2, x.self, x.code_b.start, x.stack.start, x.mut1, x.mut2,
                    x.io, p.text, b.nil(), ShortInt(3)});
  b.SetRoot(x.root);
  return x;
}

// Holds one source graph and its parent, read once into chain_. Check then builds the matching
// result anew for each test and applies a single edit, so whatever the checker reports stems from
// that edit.
class CheckerTest : public ::testing::Test {
 protected:
  // A new database spans 0x2400000 bytes, so the source at 0x4000000 ends where the parent starts,
  // and the parent ends at 0x8800000, where the results go. The parent must be filled first,
  // because the source points into it.
  CheckerTest() : parent_(Layout::New(0x6400000)), source_(Layout::New(0x4000000)) {
    p_.text = parent_.String("parent");
    p_.code = parent_.Code({false, {0x0A0A}, {ShortInt(1)}, {p_.text}});
    parent_.SetRoot(p_.text);
    // The source's I/O area and nil differ from the result's (a new database's).
    source_.header().io = IoRec{0x11, 0x0E000000, 0x0E004000, 16};
    src_ = BuildGraph(source_, p_, false, 0x11);
    chain_.push_back(source_.Read());
    chain_.push_back(parent_.Read());
  }

  // A result at 0x8800000, changed by edit.
  std::string Check(const std::function<void(DbBuilder&, const Parts&)>& edit,
                    GraphOptions opts = {}) {
    DbBuilder result(Layout::New(0x8800000));
    // The nil passed on is the source's 0x11, although the result's own nil differs: code
    // constants and stack words keep the old value.
    const Parts r = BuildGraph(result, p_, true, 0x11);
    if (edit) edit(result, r);
    return CompareGraphs(chain_, result.Read(), opts);
  }

  DbBuilder parent_;
  DbBuilder source_;
  ParentParts p_;
  Parts src_;
  std::vector<DbImage> chain_;
};

TEST_F(CheckerTest, AcceptsTheGraphRelocatedByHand) {
  GraphStats stats;
  GraphOptions opts;
  opts.stats = &stats;
  EXPECT_EQ(Check(nullptr, opts), "");
  // Two equal strings, two cells, the cycle, two code segments, the stack segment, the I/O object
  // and the root.
  EXPECT_EQ(stats.result[Index(Area::kI)].objects, 10u);
  EXPECT_EQ(stats.result[Index(Area::kM)].objects, 2u);
  EXPECT_EQ(stats.source[Index(Area::kM)].objects, 3u);  // the stack segment came from there
  EXPECT_EQ(stats.merged, 0u);
  EXPECT_EQ(Reachable(chain_).objects(), 12u);
}

// Applies one wrong edit per case to an otherwise correct result. Besides the expected complaint,
// each message has to give a path from the root, so that the reader can find the place.
TEST_F(CheckerTest, CatchesWrongCopies) {
  struct Case {
    const char* name;
    std::function<void(DbBuilder&, const Parts&)> edit;
    const char* expected;  // part of the message
  };
  const std::vector<Case> cases = {
      {"changed word", [](DbBuilder& b, const Parts& r) { b.SetWord(r.cell2, ShortInt(3)); },
       "source word 0x00000005 should become 0x00000005"},
      {"lost object", [](DbBuilder& b, const Parts& r) { b.SetWord(r.root, b.nil()); },
       "an object of the result"},
      {"wrong code offset",
       [](DbBuilder& b, const Parts& r) {
         // Word sp_index is the first live word. It still points into the right segment but to
         // code word 1 instead of 0, so only the offset inside the segment is wrong.
         b.SetWord(r.stack.WordAddr(r.stack.sp_index), r.code_a.CodePointer(1));
       },
       "same offset"},
      {"wrong saved pc",
       [](DbBuilder& b, const Parts& r) {
         b.SetWord(r.stack.WordAddr(kSavedPc), r.code_a.CodePointer(0));
       },
       "code pointer"},
      {"merged mutable object",
       [](DbBuilder& b, const Parts& r) { b.SetWord(r.root + 4 * 7, r.mut1); }, "both copied to"},
      {"merged immutable object without sharing",
       [](DbBuilder& b, const Parts& r) { b.SetWord(r.root + 8, r.text); }, "both copied to"},
      {"stack left mutable",
       [](DbBuilder& b, const Parts& r) {
         // The length word lies four bytes before the object's start. Only the mutable bit is
         // added, so the size still matches.
         b.SetLengthWord(r.stack.start, b.GetWord(r.stack.start - 4) | MUTABLE_BIT);
       },
       "length word"},
      {"entry word", [](DbBuilder& b, const Parts& r) { b.SetWord(r.code_b.start, 0x1234); },
       "own word 1"},
      {"interior offset",
       [](DbBuilder& b, const Parts& r) {
         // Moves the target from word 10 to word 11. The pointer stays inside the segment, so a
         // mere range check would miss it.
         b.SetWord(r.stack.WordAddr(kHandler), r.stack.WordAddr(11));
       },
       "interior pointer at offset 40"},
      {"I/O entry number", [](DbBuilder& b, const Parts& r) { b.SetWord(r.io, b.IoEntry(1)); },
       "I/O entry 0"},
      {"I/O return address",
       [](DbBuilder& b, const Parts& r) { b.SetWord(r.code_a.ConstantAddr(2), b.IoReturn(4)); },
       "I/O entry 3"},
      {"nil of a code constant replaced",
       [](DbBuilder& b, const Parts& r) { b.SetWord(r.code_a.ConstantAddr(1), 1); },
       "short integer, unchanged"},
      {"nil of a plain object kept",
       [](DbBuilder& b, const Parts& r) { b.SetWord(r.cell2 + 4, 0x11); }, "the result's nil"},
      {"parent pointer moved", [](DbBuilder& b, const Parts& r) { b.SetWord(r.root + 36, r.text); },
       "stays in place"},
      {"dead word", [](DbBuilder& b, const Parts& r) { b.SetWord(r.stack.WordAddr(8), 0); },
       "copied as it is"},
      {"raw data byte", [](DbBuilder& b, const Parts& r) { b.SetWord(r.text2 + 4, 0x6F6C6C68); },
       "copied as it is"},
      {"code word", [](DbBuilder& b, const Parts& r) { b.SetWord(r.code_a.start + 4, 0x0203); },
       "copied as it is"},
      {"stripped constant",
       [](DbBuilder& b, const Parts& r) { b.SetWord(r.code_a.ConstantAddr(0), 1); },
       "an object of the result"},
      {"cycle not closed",
       [](DbBuilder& b, const Parts& r) {
         // Unrolls the cycle by one step: self points to a new object, and the next statement
         // makes that one point to itself. Every word looks plausible, yet one source object now
         // corresponds to two result objects.
         b.SetWord(r.self, b.Plain({0, ShortInt(5)}));
         b.SetWord(b.GetWord(r.self), b.GetWord(r.self));
       },
       "was paired with result object"},
  };
  for (const Case& c : cases) {
    const std::string message = Check(c.edit);
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ":\n" << message;
    EXPECT_NE(message.find("path: root"), std::string::npos) << c.name << ":\n" << message;
  }
}

TEST_F(CheckerTest, SharingAndStrippingAreAcceptedOnlyWhereAllowed) {
  GraphOptions shared;
  shared.shared = true;
  GraphStats stats;
  shared.stats = &stats;
  // One copy of the two equal strings: the place of the other holds only zero words.
  auto merge_texts = [](DbBuilder& b, const Parts& r) {
    b.SetWord(r.root + 8, r.text);
    // Clears the length word at text2 - 4 and the three words of the string. Left intact, it would
    // be an object that nothing reaches.
    for (Word i = 0; i < 4; ++i) b.SetWord(r.text2 - 4 + 4 * i, 0);
  };
  EXPECT_EQ(Check(merge_texts, shared), "");
  EXPECT_EQ(stats.merged, 1u);
  // Sharing does not extend to mutable objects: once merged, a write through one reference would
  // show through the other.
  EXPECT_NE(Check([](DbBuilder& b, const Parts& r) { b.SetWord(r.root + 4 * 7, r.mut1); }, shared)
                .find("only immutable objects may be shared"),
            std::string::npos);

  auto strip = [](DbBuilder& b, const Parts& r) {
    b.SetWord(r.code_a.ConstantAddr(0), 1);  // the first constant
    b.SetWord(r.code_b.ConstantAddr(0), 1);  // three words after the end marker
  };
  GraphOptions stripped;
  stripped.tolerate = AllowStrippedCodeWords();
  EXPECT_EQ(Check(strip, stripped), "");
  // The tolerance covers certain places, not the value 1 anywhere: the second constant must still
  // be copied.
  EXPECT_NE(
      Check([](DbBuilder& b, const Parts& r) { b.SetWord(r.code_a.ConstantAddr(1), 1); }, stripped),
      "");
}

TEST_F(CheckerTest, ResultHeaderIsThatOfACollection) {
  // The source names a parent; a collection keeps the name and its creation time, has the
  // I/O record and the layout of a new database, and lies clear of every base of the chain.
  DbBuilder source = source_;
  // Works on a copy of the builder, so the fixture's own source keeps its header without a parent.
  source.SetParent("/dbs/parent", kDefaultCreated);
  const std::vector<DbImage> chain = {source.Read(), chain_[1]};
  auto check = [&](Addr base, const std::function<void(DbBuilder&)>& header_edit,
                   const Layout* layout = nullptr) {
    DbBuilder result(layout ? *layout : Layout::New(base));
    result.SetParent("/dbs/parent", kDefaultCreated);
    // Runs before BuildGraph so that the graph follows the edited header. With a foreign I/O
    // record all pointers then agree with that record, and only a check of the header can notice.
    if (header_edit) header_edit(result);
    BuildGraph(result, p_, true, 0x11);
    return CompareGraphs(chain, result.Read());
  };
  EXPECT_EQ(check(0x8800000, nullptr), "");
  // The next base that fits: 0x8800000 plus the span 0x2400000. Any base clear of the chain is
  // accepted, not just one fixed address.
  EXPECT_EQ(check(0xAC00000, nullptr), "");
  EXPECT_NE(check(0x8800000, [](DbBuilder& b) { b.header().parent = {}; }).find("parent"),
            std::string::npos);
  EXPECT_NE(
      check(0x8800000, [](DbBuilder& b) { b.SetParent("/dbs/parent", 5); }).find("parent_created"),
      std::string::npos);
  // Pointers moved by the source's own I/O record and nil, kept in the result's header.
  EXPECT_NE(check(0x8800000,
                  [](DbBuilder& b) {
                    b.header().io = IoRec{0x11, 0x0E000000, 0x0E004000, 16};
                  })
                .find("I/O"),
            std::string::npos);
  // At the parent's base, or in a layout that is not a new database's.
  EXPECT_NE(check(0x6400000, nullptr).find("base"), std::string::npos);
  // Has 100 and 10 pages where a new database has 512 and 60. The graph would fit, so only the
  // layout is at fault.
  const Layout small = Layout::Custom(0x8800000, 100, 10);
  EXPECT_NE(check(0x8800000, nullptr, &small).find("layout"), std::string::npos);
  // Page tables as no single commit leaves them.
  DbBuilder result(Layout::New(0x8800000));
  result.SetParent("/dbs/parent", kDefaultCreated);
  BuildGraph(result, p_, true, 0x11);
  // Built without the check helper, which has no parameter for write options.
  WriteOptions dirty;
  dirty.entry_bits = PAGE_DIRTY;
  EXPECT_NE(CompareGraphs(chain, result.Read(dirty)).find("PAGE_DIRTY"), std::string::npos);
}

TEST(TestkitGraph, ResultsHoldNothingButTheReachableObjects) {
  // Source: x = {nil, y}, y = {y}.
  DbBuilder s;
  // Next gives the address the following object will get, so y can contain itself. No other
  // allocation may come between this and the next statement.
  const Addr y = s.Next(Area::kI);
  s.Plain({y});
  s.SetRoot(s.Plain({s.nil(), y}));
  const std::vector<DbImage> chain = {s.Read()};
  // The result: x' then y' (the order of the copy), then whatever extra adds.
  auto result = [](const std::function<void(DbBuilder&)>& extra) {
    DbBuilder b(Layout::New(0x6400000));
    const Addr x = b.Next(Area::kI);
    // x' takes 12 bytes, a length word and two words, so y' starts at x + 12. The 1 is the new
    // database's nil.
    b.Plain({1, x + 12});
    b.Plain({x + 12});
    b.SetRoot(x);
    if (extra) extra(b);
    return b.Read();
  };
  GraphOptions shared;
  shared.shared = true;
  for (const GraphOptions& opts : {GraphOptions{}, shared}) {
    EXPECT_EQ(CompareGraphs(chain, result(nullptr), opts), "");
    // y' inside x': x' word 0 (the nil 1) is y's length word, x' word 1 is y' word 0.
    DbBuilder overlap(Layout::New(0x6400000));
    const Addr x = overlap.Next(Area::kI);
    // Read at x + 4, y' has length 1 and points to itself, exactly as y does. Each object matches
    // its source word for word, so only a comparison of the occupied ranges finds the error.
    overlap.Add(Area::kI, 2, {1, x + 4});
    overlap.SetRoot(x);
    EXPECT_NE(CompareGraphs(chain, overlap.Read(), opts).find("overlap"), std::string::npos);
    // An object that nothing reaches, or a page more than the objects need.
    EXPECT_NE(CompareGraphs(chain, result([](DbBuilder& b) { b.Plain({ShortInt(7)}); }), opts)
                  .find("not reachable"),
              std::string::npos);
    // Adds 0x4000 zero words, which is 0x10000 bytes or one page. They form no object to complain
    // about, but they push the area's pointer further than the objects require.
    EXPECT_NE(CompareGraphs(chain, result([](DbBuilder& b) {
                              b.Add(Area::kI, 0, std::vector<Word>(0x4000, 0));
                            }),
                            opts)
                  .find("pointer"),
              std::string::npos);
  }
}

TEST(TestkitGraph, SharedResultsMergeOnlyObjectsIdenticalInTheSource) {
  // Two rings a1 <-> a2 and b1 <-> b2 of equal cells, which sharing never merges (each
  // cell's word leads to an object still under way); c1 equal to a1 word for word, which
  // it merges; two lists l and m of equal cells, merged level by level; two equal code
  // segments with entry words, which differ in word 0; two one-word objects holding 1,
  // which sharing leaves alone.
  DbBuilder s;
  auto ring = [&s]() {
    const Addr one = s.Plain({ShortInt(1), 0});
    const Addr two = s.Plain({ShortInt(1), one});
    // Closes the ring, since the first cell was built before the second had an address.
    s.SetWord(one + 4, two);
    return std::make_pair(one, two);
  };
  const auto [a1, a2] = ring();
  const auto [b1, b2] = ring();
  const Addr c1 = s.Plain({ShortInt(1), a2});
  // The inner cell is built first, so the tail lies below the head.
  auto list = [&s]() { return s.Plain({ShortInt(5), s.Plain({ShortInt(6), s.nil()})}); };
  const Addr l = list();
  const Addr m = list();
  const CodeSpec entry{true, {0x0101}, {}, {ShortInt(3)}};
  const Addr e1 = s.Code(entry).start;
  const Addr e2 = s.Code(entry).start;
  const Addr o1 = s.Plain({1});
  const Addr o2 = s.Plain({1});
  // The result's root must list its objects in the same order, because the checker pairs them by
  // position.
  s.SetRoot(s.Plain({a1, b1, c1, l, m, e1, e2, o1, o2}));
  const std::vector<DbImage> chain = {s.Read()};

  // c1 and the list m are merged in every variant. Each flag adds one merge that has to be
  // refused, so a failure points to one rule.
  auto result = [&](bool merge_rings, bool merge_entries, bool merge_ones = false) {
    DbBuilder b(Layout::New(0x6400000));
    const auto [ra1, ra2] = [&b]() {
      const Addr one = b.Plain({ShortInt(1), 0});
      const Addr two = b.Plain({ShortInt(1), one});
      b.SetWord(one + 4, two);
      return std::make_pair(one, two);
    }();
    Addr rb1 = ra1;
    if (!merge_rings) {
      rb1 = b.Plain({ShortInt(1), 0});
      b.SetWord(rb1 + 4, b.Plain({ShortInt(1), rb1}));
    }
    const Addr rl = b.Plain({ShortInt(5), b.Plain({ShortInt(6), b.nil()})});
    const Addr re1 = b.Code(entry).start;
    const Addr re2 = merge_entries ? re1 : b.Code(entry).start;
    const Addr ro1 = b.Plain({1});
    const Addr ro2 = merge_ones ? ro1 : b.Plain({1});
    // The third word is c1's place, led to ra1, and the repeated rl stands for both l and m.
    b.SetRoot(b.Plain({ra1, rb1, ra1, rl, rl, re1, re2, ro1, ro2}));
    (void)ra2;
    return b.Read();
  };
  GraphOptions opts;
  opts.shared = true;
  GraphStats stats;
  opts.stats = &stats;
  EXPECT_EQ(CompareGraphs(chain, result(false, false), opts), "");
  EXPECT_EQ(stats.merged, 3u);  // c1, and m's two cells
  // The rings have the same shape, but a1 holds the address of a2 and b1 that of b2, so their
  // words differ in the source.
  EXPECT_NE(CompareGraphs(chain, result(true, false), opts).find("not identical"),
            std::string::npos);
  EXPECT_NE(CompareGraphs(chain, result(false, true), opts).find("not identical"),
            std::string::npos);
  EXPECT_NE(CompareGraphs(chain, result(false, false, true), opts).find("holding 1 never are"),
            std::string::npos);
}

TEST(TestkitGraph, StrippedCodeWordsAreNeverTheConstantCount) {
  // Segments without constants: with one further word, the word three after the end
  // marker is the count; without, the first constant's place is the count. Neither is
  // overwritten, since a count of 1 would make a code word a constant.
  for (const std::vector<Word>& extra : {std::vector<Word>{}, std::vector<Word>{ShortInt(4)}}) {
    SCOPED_TRACE(extra.size());
    // Source and result come from the same code, so they differ only in the base and in the count.
    auto build = [&](Addr base, Word count) {
      DbBuilder b(Layout::New(base));
      const CodeSeg seg = b.Code({false, {0x0101}, extra, {}});
      // The segment's last word is its constant count, 0 for a segment without constants.
      b.SetWord(seg.WordAddr(seg.length - 1), count);
      b.SetRoot(b.Plain({seg.start}));
      return b.Read();
    };
    GraphOptions opts;
    opts.tolerate = AllowStrippedCodeWords();
    const std::vector<DbImage> chain = {build(0x4000000, 0)};
    EXPECT_EQ(CompareGraphs(chain, build(0x6400000, 0), opts), "");
    // 1 is the value a stripped word may take elsewhere, but here it would announce one constant,
    // so the tolerance must not apply.
    EXPECT_NE(CompareGraphs(chain, build(0x6400000, 1), opts), "");
  }
}

TEST_F(CheckerTest, ReportsSourcesThatBreakTheFormat) {
  // Breaks one word of a copy of the source and compares it with a correct result, returning the
  // message of the comparison and that of the plain walk.
  auto broken = [&](Addr at, Word w) {
    DbBuilder s = source_;
    s.SetWord(at, w);
    std::vector<DbImage> chain = {s.Read(), chain_[1]};
    DbBuilder result(Layout::New(0x8800000));
    BuildGraph(result, p_, true, 0x11);
    return std::make_pair(CompareGraphs(chain, result.Read()), Reachable(chain).error);
  };
  // The address lies in neither database nor in the I/O area.
  const auto [bad_pointer, reach_bad] = broken(src_.cell2 + 4, 0x20000000);
  EXPECT_NE(bad_pointer.find("breaks the format"), std::string::npos) << bad_pointer;
  EXPECT_NE(reach_bad.find("outside the database"), std::string::npos) << reach_bad;
  // Entries start every 4 * 16 = 64 bytes from 0x0E000000, so an address four bytes in is within
  // the area but starts no entry.
  const auto [bad_io, reach_io] = broken(src_.io, 0x0E000004);
  EXPECT_NE(reach_io.find("not an entry's start"), std::string::npos) << reach_io;
  // The length word's address is just outside the segment, the nearest wrong value below it.
  const auto [bad_sp, reach_sp] = broken(src_.stack.WordAddr(kSavedSp), src_.stack.start - 4);
  EXPECT_NE(reach_sp.find("saved sp"), std::string::npos) << reach_sp;
  // The segment was built with four constants, so 99 cannot fit.
  const auto [bad_count, reach_count] = broken(src_.code_a.WordAddr(src_.code_a.length - 1), 99);
  EXPECT_NE(reach_count.find("constant count"), std::string::npos) << reach_count;
}

TEST(TestkitGraph, CopyOrderAndDuplicateChecks) {
  // A result laid out in the order of the copy: the root, its word 0's object a, a's
  // string h, then the root's word 1's string s; or with a and h swapped.
  auto build = [](bool swapped, bool extra, bool twice) {
    DbBuilder b(Layout::New(0x8800000));
    // Zeros hold the places until all objects exist, so the order of allocation can vary without
    // changing the graph.
    const Addr root = b.Plain({0, 0});
    Addr a = 0, h = 0;
    if (swapped) h = b.String("hello");
    a = b.Plain({ShortInt(1), 0});
    if (!swapped) h = b.String("hello");
    // With twice set, this string equals h, and two identical immutable objects remain.
    const Addr s = b.String(twice ? "hello" : "other");
    if (extra) b.Plain({0});  // not reachable
    b.SetWord(root, a);
    b.SetWord(root + 4, s);
    b.SetWord(a + 4, h);
    b.SetRoot(root);
    return b.Read();
  };
  EXPECT_EQ(CheckCopyOrder(build(false, false, false)), "");
  EXPECT_NE(CheckCopyOrder(build(true, false, false)).find("should lie at"), std::string::npos);
  EXPECT_NE(CheckCopyOrder(build(false, true, false)).find("not reachable"), std::string::npos);
  EXPECT_EQ(CheckNoDuplicates(build(false, false, false)), "");
  EXPECT_NE(CheckNoDuplicates(build(false, false, true)).find("identical"), std::string::npos);

  // Mutable objects, stack segments and one-word objects of 1 may stay duplicated.
  DbBuilder b;
  const Addr ones[] = {b.Plain({1}), b.Plain({1})};
  const Addr m[] = {b.Mutable({ShortInt(4)}), b.Mutable({ShortInt(4)})};
  StackSpec st;
  // Placing the segments in the i area, where a result has them, shows that they are exempt for
  // what they are and not for where they lie.
  st.area = Area::kI;
  const Addr s[] = {b.Stack(st).start, b.Stack(st).start};
  b.SetRoot(b.Plain({ones[0], ones[1], m[0], m[1], s[0], s[1]}));
  EXPECT_EQ(CheckNoDuplicates(b.Read()), "");
}

TEST(TestkitGraph, DeepListIsWalkedWithoutRecursion) {
  const Shape deep = MakeShape("deep", 1, 1);
  const std::vector<DbImage> chain = {deep.db.Read()};
  // The copy of a list laid out head first is the same list at another base.
  DbBuilder copy(Layout::New(0x6400000));
  const Addr head = copy.Next(Area::kI);
  // Cell i starts at head + 8 * i, so the next address can be computed before that cell exists.
  // The last cell holds 1, the nil of a new database. At 32000000 bytes the list just fits into
  // the i area.
  for (Word i = 0; i < 4000000; ++i)
    copy.Add(Area::kI, 1, {i + 1 < 4000000 ? head + 8 * (i + 1) : 1});
  copy.SetRoot(head);
  GraphOptions opts;
  GraphStats stats;
  opts.stats = &stats;
  EXPECT_EQ(CompareGraphs(chain, copy.Read(), opts), "");
  EXPECT_EQ(stats.result[0].objects, 4000000u);
  EXPECT_EQ(stats.result[0].bytes, 32000000u);

  // A difference at the end of the list is reported with a short path.
  copy.SetWord(copy.layout().i_area.bottom + 8 * 3999999 + 4, ShortInt(1));
  const std::string message = CompareGraphs(chain, copy.Read());
  // The message leaves out the middle of the path. Printing 3999999 steps would make it useless,
  // hence also the limit on its size.
  EXPECT_NE(message.find("root -> ... (3999999 more) -> "), std::string::npos) << message;
  EXPECT_LT(message.size(), 2000u);
}

TEST(TestkitShapes, AreDeterministicValidAndSized) {
  for (const auto& [name, description] : ShapeCatalog()) {
    // These shapes are left out for their size; the full ones follow below at an eighth, and the
    // deep list has its own test.
    if (name == "deep" || name.starts_with("full")) continue;
    SCOPED_TRACE(name);
    const Shape a = MakeShape(name, 0.1, 5);
    const Shape b = MakeShape(name, 0.1, 5);
    // Equal name, fraction and seed must give the same file byte for byte, so a failure seen with
    // some seed can be repeated.
    EXPECT_EQ(a.db.Image().Bytes(), b.db.Image().Bytes());
    EXPECT_EQ(Summarize(a).error, "");
  }
  EXPECT_NE(MakeShape("mixed", 1, 5).db.Image().Bytes(),
            MakeShape("mixed", 1, 6).db.Image().Bytes());
  EXPECT_THROW(MakeShape("nonesuch"), std::invalid_argument);

  // The full-size shapes, at an eighth: an eighth of the i area, 30-50 % garbage.
  for (const char* name :
       {"full", "full-lists", "full-trees", "full-dups", "used-dag", "used-lists", "used-dups"}) {
    SCOPED_TRACE(name);
    const Shape full = MakeShape(name, 0.125, 3);
    const ShapeSummary s = Summarize(full);
    EXPECT_EQ(s.error, "");
    const double garbage =
        static_cast<double>(s.garbage_bytes) / static_cast<double>(s.garbage_bytes + s.live_bytes);
    // The bounds leave two points of slack on either side of 30 to 50 percent.
    EXPECT_GT(garbage, 0.28);
    EXPECT_LT(garbage, 0.52);
    // An eighth of 0x2000000 is 4194304 bytes. The shape must fill at least nine tenths of it,
    // 3774873 bytes, and must not go over.
    EXPECT_GT(full.db.UsedBytes(Area::kI), 0x2000000u / 8 * 9 / 10);
    EXPECT_LE(full.db.UsedBytes(Area::kI), 0x2000000u / 8);
    EXPECT_GT(full.db.UsedBytes(Area::kM), 0u);
  }
}

// The share of consecutive objects of the i area, in the order in which a copy reaches
// them, that lie next to each other (the second within 64 bytes of the first).
double NeighbourShare(const DbImage& img) {
  const ReachStats reach = Reachable(img, true);
  EXPECT_EQ(reach.error, "");
  uint64_t steps = 0, near = 0;
  Addr prev = 0;
  for (Addr a : reach.order) {
    // Objects outside the i area are passed over without touching prev, so the two i-area objects
    // around them still count as consecutive.
    if (img.UsedAreaOf(a) != Area::kI) continue;
    // Zero means that no object of the i area has been seen yet, so the first one makes no step.
    if (prev != 0) {
      ++steps;
      // Addresses are unsigned, so the smaller is subtracted from the larger; a step backwards
      // would otherwise wrap to a huge distance.
      near += (a > prev ? a - prev : prev - a) <= 64;
    }
    prev = a;
  }
  // An image with fewer than two such objects has no steps and yields 0 instead of a division by
  // zero.
  return steps == 0 ? 0 : static_cast<double>(near) / static_cast<double>(steps);
}

TEST(TestkitShapes, UsedHeapsLieOutOfVisitingOrder) {
  // The full-size shapes lie nearly in the order a copy visits them; those of a used heap
  // do not, and hold 40 % garbage.
  EXPECT_GT(NeighbourShare(MakeShape("full-lists", 0.125, 3).db.Read()), 0.8);
  // The limits 0.8 and 0.2 lie far apart, so the two kinds of shape stay distinct even if the
  // generators change slightly.
  for (const char* name : {"used-dag", "used-lists", "used-dups"}) {
    SCOPED_TRACE(name);
    const Shape shape = MakeShape(name, 0.125, 3);
    EXPECT_LT(NeighbourShare(shape.db.Read()), 0.2);
    const ShapeSummary s = Summarize(shape);
    EXPECT_NEAR(
        static_cast<double>(s.garbage_bytes) / static_cast<double>(s.garbage_bytes + s.live_bytes),
        0.4, 0.01);
  }
  // About 1.5 million live objects at the full size.
  const uint64_t dag = Summarize(MakeShape("used-dag", 0.125, 3)).live_objects;
  // At an eighth of the size this means between 175000 and 200000 live objects.
  EXPECT_GT(dag, 1400000u / 8);
  EXPECT_LT(dag, 1600000u / 8);
}

// Runs the command-line tool as a separate process and reads back what it wrote: its line of
// output, the database and the parent found through it.
TEST(TestkitShapes, MkdbWritesADemoWithItsParent) {
  TempDir dir;
  // Expects the tool in the same directory as the main binary.
  const std::string mkdb =
      (std::filesystem::path(HOARDSIFT_BINARY).parent_path() / "hoardsift-mkdb").string();
  const std::string out = dir.File("demo.db");
  const std::string command = mkdb + " demo --seed 4 " + out + " > " + dir.File("line");
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::vector<uint8_t> line = ReadFileBytes(dir.File("line"));
  // Guards the next line, which takes the first 22 bytes without a check of its own.
  ASSERT_GE(line.size(), 22u);
  EXPECT_EQ(std::string(line.begin(), line.begin() + 22), "demo (seed 4, fraction");

  const std::vector<DbImage> chain = ReadChain(out);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[1].path, ParentPathFor(out));
  // The creation time stored in the child must match the parent's own, which ties the two files
  // together.
  EXPECT_EQ(chain[0].header.parent_created, chain[1].header.created_date);
  EXPECT_EQ(CheckCommitted(chain[0]), "");
  const ReachStats reach = Reachable(chain);
  EXPECT_EQ(reach.error, "");
  EXPECT_GT(reach.area[Index(Area::kM)].objects, 0u);
  // An unknown shape must end with a nonzero status; the error text is discarded to keep the
  // test's output readable.
  EXPECT_NE(std::system((mkdb + " nonesuch " + out + " 2>/dev/null").c_str()), 0);
}

}  // namespace
}  // namespace tk
