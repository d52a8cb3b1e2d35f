// hoardsift-inspect header, stats, same, map and children, run as a user runs them; the
// figures of stats held against real collections by hoardsift.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/messages.h"
#include "platform/window.h"
#include "store/format.h"
#include "store/store.h"
#include "testkit/testkit.h"
#include "tests/support/capture.h"
#include "tests/support/inspect_run.h"
#include "tests/support/json.h"

namespace hs {
namespace {

using test::Contains;
using test::Inspect;
using test::Json;
using test::Ran;
using tk::Addr;
using tk::Word;

// The search resumes one character after the start of a hit, so overlapping hits count too: "aaa"
// holds "aa" twice.
size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Returns the new path so that a copy can be made and named in one declaration. copy_file throws
// when the target exists, so a test must give each copy a fresh name.
std::string Copy(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to);
  return to;
}

// Runs stats on db and returns its figures for the tests to look up by key. The status is checked
// with EXPECT_ because gtest's ASSERT_ macros return without a value and do not compile in a
// function that returns one.
Json Stats(const std::string& db) {
  const Ran ran = Inspect({"stats", "--json", db});
  EXPECT_EQ(ran.status, 0) << ran.err;
  // Valid JSON also for a reader other than the tests' own.
  if (std::system("python3 -c '' 2>/dev/null") == 0) {
    // The output goes to a file beside the database, where json.tool can read it, and is removed
    // again before the tests' own parser takes the same text. Where python3 does not run, that
    // parser is the one check.
    const std::string file = db + ".json";
    tk::WriteFileBytes(file, std::vector<uint8_t>(ran.out.begin(), ran.out.end()));
    // The single quotes let the path hold spaces and other shell characters, but not a single
    // quote itself.
    EXPECT_EQ(std::system(("python3 -m json.tool '" + file + "' >/dev/null").c_str()), 0);
    std::filesystem::remove(file);
  }
  return Json::Parse(ran.out);
}

// The figures of a small database, worked out by hand.
TEST(InspectStats, FiguresOfASmallDatabaseAndTheCollectionsThatFollow) {
  test::TempDir dir;
  tk::DbBuilder b;
  const Addr s = b.String("hoard");                 // 3 words: 16 bytes
  const Addr s2 = b.String("hoard");                // the same: merged with -c
  b.Plain({tk::ShortInt(9)});                       // garbage: 8 bytes
  const Addr m = b.Mutable({s, 1});                 // 12 bytes in the m area
  // Four words and a length word make 20 bytes. Both strings hang directly from the root, so both
  // are reachable and -c has a pair to merge, while the object holding 9 hangs from nothing.
  b.SetRoot(b.Plain({s, m, s2, tk::ShortInt(4)}));  // 20 bytes
  const std::string db = dir.File("small.db");
  b.Write(db);

  const Json j = Stats(db);
  const Json& i = j["areas"]["i"];
  EXPECT_EQ(i["pages"].Number(), 1);
  EXPECT_EQ(i["kinds"]["plain"]["objects"].Number(), 1);
  EXPECT_EQ(i["kinds"]["plain"]["bytes"].Number(), 20);
  EXPECT_EQ(i["kinds"]["raw"]["objects"].Number(), 2);
  EXPECT_EQ(i["kinds"]["raw"]["bytes"].Number(), 32);
  EXPECT_EQ(i["kinds"]["code"]["objects"].Number(), 0);
  // The two strings and the root: 16 + 16 + 20 = 52. With the 8 bytes of garbage that makes 60
  // bytes in use on the one page, which is where the unused figure below comes from.
  EXPECT_EQ(i["reachable"]["bytes"].Number(), 52);
  EXPECT_EQ(i["garbage_bytes"].Number(), 8);
  EXPECT_EQ(i["unused_bytes"].Number(), 65536 - 60);
  const Json& mj = j["areas"]["m"];
  EXPECT_EQ(mj["reachable"]["objects"].Number(), 1);
  EXPECT_EQ(mj["reachable"]["bytes"].Number(), 12);
  EXPECT_EQ(mj["garbage_bytes"].Number(), 0);
  // Three objects in the i area and one in the m area. A change to the builder calls above moves
  // all these totals together.
  EXPECT_EQ(j["reachable"]["objects"].Number(), 4);
  EXPECT_EQ(j["garbage_bytes"].Number(), 8);
  EXPECT_EQ(j["deepest_chain"].Number(), 2);
  // Four pages of header and tables, one page in each area.
  EXPECT_EQ(j["collection"]["file_pages"].Number(), 6);
  EXPECT_EQ(j["collection"]["file_bytes"].Number(), 6 * 65536);
  EXPECT_EQ(j["collection"]["copies"]["objects"].Number(), 4);
  // The 52 reachable bytes of the i area and the 12 of the m area; the 8 bytes of garbage are not
  // copied.
  EXPECT_EQ(j["collection"]["copies"]["bytes"].Number(), 64);
  EXPECT_EQ(j["collection"]["m_copies"]["objects"].Number(), 1);
  EXPECT_EQ(j["collection_shared"]["merged"]["objects"].Number(), 1);
  // The second "hoard" is not copied with -c: one object of 16 bytes fewer, so 64 - 16 = 48 bytes
  // of copies remain.
  EXPECT_EQ(j["collection_shared"]["merged"]["bytes"].Number(), 16);
  EXPECT_EQ(j["collection_shared"]["copies"]["bytes"].Number(), 48);

  // hoardsift replaces the file it is given, so the plain and the -c run need a copy each, and db
  // stays uncollected for the text listing at the end.
  const std::string plain = Copy(db, dir.File("plain.db"));
  const std::string shared = Copy(db, dir.File("shared.db"));
  ASSERT_EQ(test::Collect({plain}).status, 0);
  const Ran c = test::Collect({"-c", shared});
  ASSERT_EQ(c.status, 0);
  // Both results still take six pages: merging 16 bytes frees no whole page. The projection for -c
  // therefore shows in the object counts, not in the file size.
  EXPECT_EQ(std::filesystem::file_size(plain), 6u * 65536);
  EXPECT_EQ(std::filesystem::file_size(shared), 6u * 65536);
  EXPECT_TRUE(Contains(c.out, "Total Shared      1\n")) << c.out;
  // Counted from the collected file itself, apart from what the program prints: four reachable
  // objects less the merged string.
  EXPECT_EQ(tk::Reachable(tk::ReadChain(shared)).objects(), 3u);

  const Ran text = Inspect({"stats", db});
  EXPECT_EQ(text.status, 0);
  // 6 * 65536 = 393216, the same projection as in the JSON above.
  EXPECT_TRUE(Contains(text.out, "hoardsift " + db + " would write 393216 bytes: 6 pages"))
      << text.out;
  // The match includes the column padding, so a change of widths in the text table has to be made
  // here as well.
  EXPECT_TRUE(Contains(text.out, "  merged              1 objects           16 bytes\n"))
      << text.out;
}

// The projected result is the one hoardsift makes, with and without -c, for shapes whose
// collection fills several pages and merges many objects.
TEST(InspectStats, ProjectedSizesAreThoseOfRealCollections) {
  for (const char* name : {"demo", "dups", "code"}) {
    SCOPED_TRACE(std::string(name) + " seed 5");
    test::TempDir dir;
    const std::string db = dir.File("db");
    tk::Shape shape = tk::MakeShape(name, 1, 5);
    tk::WriteShape(shape, db);
    // The projection is taken from db, which is never collected; the real results come from two
    // copies of it.
    const Json j = Stats(db);
    const std::string plain = Copy(db, dir.File("plain"));
    const std::string shared = Copy(db, dir.File("shared"));
    ASSERT_EQ(test::Collect({plain}).status, 0);
    ASSERT_EQ(test::Collect({"-c", shared}).status, 0);
    // file_size returns an unsigned type; the cast makes both sides of the comparison signed
    // 64-bit values.
    EXPECT_EQ(j["collection"]["file_bytes"].Number(),
              static_cast<int64_t>(std::filesystem::file_size(plain)));
    EXPECT_EQ(j["collection_shared"]["file_bytes"].Number(),
              static_cast<int64_t>(std::filesystem::file_size(shared)));
    // The projected number of copies has to equal what the test kit reaches in the collected file,
    // so a wrong count is found even where page rounding hides it from the file size.
    EXPECT_EQ(j["collection"]["copies"]["objects"].Number(),
              static_cast<int64_t>(tk::Reachable(tk::ReadChain(plain)).objects()));
    EXPECT_EQ(j["collection_shared"]["copies"]["objects"].Number(),
              static_cast<int64_t>(tk::Reachable(tk::ReadChain(shared)).objects()));
  }
}

TEST(InspectSame, ACollectedDatabaseHoldsTheGraphOfACopyOfItsSource) {
  test::TempDir dir;
  const std::string db = dir.File("db");
  tk::Shape shape = tk::MakeShape("dups", 1, 2);
  tk::WriteShape(shape, db);
  // Both copies have to be made before the first collection, since db is itself collected in
  // place. The backup is the one file here that keeps the original graph.
  const std::string backup = Copy(db, dir.File("backup"));
  const std::string shared = Copy(db, dir.File("shared"));
  ASSERT_EQ(test::Collect({db}).status, 0);
  ASSERT_EQ(test::Collect({"-c", shared}).status, 0);

  const Ran same = Inspect({"same", backup, db});
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_TRUE(Contains(same.out, "hold the same reachable graph")) << same.out;
  // A result of -c holds one object for identical ones: the same only with --shared.
  const Ran merged = Inspect({"same", backup, shared});
  // The status tells the outcomes apart: 0 for the same graph, 2 for a difference. Two objects of
  // the backup that lead to one object in the result count as a difference here.
  EXPECT_EQ(merged.status, 2) << merged.out;
  EXPECT_TRUE(Contains(merged.out, "are both object")) << merged.out;
  EXPECT_TRUE(Contains(merged.out, "--shared compares such a result")) << merged.out;
  const Ran accepted = Inspect({"same", "--shared", "--json", backup, shared});
  EXPECT_EQ(accepted.status, 0) << accepted.out << accepted.err;
  const Json j = Json::Parse(accepted.out);
  EXPECT_TRUE(j["same"].Bool());
  // A count above zero shows that -c really merged something in this shape; otherwise accepting
  // the result with --shared would prove little.
  EXPECT_GT(j["merged"].Number(), 0);
}

TEST(InspectSame, ADifferentWordIsFoundWithItsPathInBoth) {
  test::TempDir dir;
  // Writes the same graph with one word of the leaf chosen by the caller. The builder calls run in
  // a fixed order, so both files place their objects at equal addresses. The leaf at 0x04400004
  // and the string after it take 12 bytes each, length word included, which puts the root at
  // 0x0440001C.
  auto write = [&](const std::string& name, int value) {
    tk::DbBuilder b;
    const Addr leaf = b.Plain({tk::ShortInt(1), tk::ShortInt(value)});
    b.SetRoot(b.Plain({b.String("x"), leaf}));
    b.Write(dir.File(name));
    return dir.File(name);
  };
  const std::string a = write("a", 2), b = write("b", 3);
  // Both record the same addresses: they are read side by side from their files.
  const Ran ran = Inspect({"same", a, b});
  EXPECT_EQ(ran.status, 2);
  // A short integer n is stored as 2n + 1: 2 becomes 5 and 3 becomes 7. Word 0 of the leaf is
  // equal in both files, so the first difference is word 1.
  EXPECT_TRUE(Contains(ran.out,
                       "differ: word 1 holds 0x00000005 in the first and 0x00000007 in "
                       "the second\n"))
      << ran.out;
  // Each step names an object and the index of the word followed in it: word 1 of the root leads
  // to the leaf, and word 1 of the leaf is where the two differ.
  EXPECT_TRUE(Contains(ran.out, "path in " + a + ": root -> 0x0440001C[1] -> 0x04400004[1]\n"))
      << ran.out;
  // In JSON each path is whole, step by step.
  const Ran json = Inspect({"same", "--json", a, b});
  EXPECT_EQ(json.status, 2);
  const Json j = Json::Parse(json.out);
  for (const char* path : {"path_in_first", "path_in_second"}) {
    const Json& steps = j[path];
    // Three steps: the root address alone, then two objects with a word index each. The size is
    // asserted first because the lines below index into the array.
    ASSERT_EQ(steps.size(), 3u) << json.out;
    EXPECT_EQ(steps[0]["root"].Number(), 0x0440001C);
    EXPECT_EQ(steps[1]["object"].Number(), 0x0440001C);
    EXPECT_EQ(steps[1]["word"].Number(), 1);
    EXPECT_EQ(steps[2]["object"].Number(), 0x04400004);
    EXPECT_EQ(steps[2]["word"].Number(), 1);
  }
  EXPECT_EQ(Inspect({"same", a, a}).status, 0);
}

// Words that are equal, or alike as the first database reads them, differ when the
// second reads them as another kind of value: a collection treats them differently.
TEST(InspectSame, ValuesThatTheSecondReadsAsAnotherKindDiffer) {
  test::TempDir dir;
  // build fills both databases from empty builders, and difference is the text that same must
  // print. The default accepts any difference; the case with equal bits asks for the full wording.
  struct Case {
    const char* what;
    std::function<void(tk::DbBuilder& first, tk::DbBuilder& second)> build;
    const char* difference = " differ: ";
  };
  const Case cases[] = {
      {"a code pointer outside the first that leads into a code segment of the second",
       [](tk::DbBuilder& first, tk::DbBuilder& second) {
         Addr constant = 0;
         for (tk::DbBuilder* b : {&first, &second}) {
           // The constant starts as a placeholder, because the code pointer that it will hold
           // exists only after the second database has grown. Both builders make the same calls up
           // to here, so constant is one address valid in both.
           const tk::CodeSeg code = b->Code({.code = {0x100}, .constants = {tk::ShortInt(0)}});
           constant = code.ConstantAddr(0);
           b->SetRoot(b->Plain({code.start}));
         }
         // The second goes on to a page that the first does not have.
         second.Raw(std::vector<Word>(0x10000 / 4, 7));
         // 0x10000 / 4 words fill 65536 bytes, a whole page, so the code segment made next starts
         // beyond the first page. The pointer to it lies outside the first database and inside
         // code in the second.
         const Word pc = second.Code({.code = {0x200}}).CodePointer(0);
         first.SetWord(constant, pc);
         second.SetWord(constant, pc);
       }},
      {"a short integer of the first that is the nil of the second",
       [](tk::DbBuilder& first, tk::DbBuilder& second) {
         // ShortInt(1) is the word 3. Making it the nil of the second database gives one bit
         // pattern two meanings, while the objects of the two files are the same.
         second.header().io.nil = tk::ShortInt(1);
         for (tk::DbBuilder* b : {&first, &second}) b->SetRoot(b->Plain({tk::ShortInt(1)}));
       },
       // The bits are the same: the two meanings tell the difference.
       "word 0 holds 0x00000003 in both, which the first reads as a short integer and the "
       "second as its nil"},
      {"an object of the first where the second's stack segment points into itself",
       [](tk::DbBuilder& first, tk::DbBuilder& second) {
         // The second's live stack holds the address of its own last word, whose word
         // before reads as the length word 1, like the first's object.
         const Addr object = first.Plain({tk::ShortInt(5)});
         first.SetRoot(first.Stack({.live = {object, 1, tk::ShortInt(5)}}).start);
         // Nothing refers to this object. It takes the same space as the first's, so the stack
         // segments of both databases start at the same address.
         second.Plain({tk::ShortInt(5)});
         second.SetRoot(
             second.Stack({.live = {0, 1, tk::ShortInt(5)}, .interior = {{5, 7}}}).start);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tk::DbBuilder first, second;
    c.build(first, second);
    first.Write(dir.File("first"));
    second.Write(dir.File("second"));
    // Both are sound databases.
    EXPECT_EQ(Inspect({"check", dir.File("first")}).status, 0);
    // Checking both first rules out that same reports a damaged file instead of the difference in
    // meaning.
    EXPECT_EQ(Inspect({"check", dir.File("second")}).status, 0);
    const Ran ran = Inspect({"same", dir.File("first"), dir.File("second")});
    EXPECT_EQ(ran.status, 2) << ran.out << ran.err;
    EXPECT_TRUE(Contains(ran.out, c.difference)) << ran.out;
  }
}

// Well-formed XML, by a parser other than the tool's own writer (where there is one),
// of the text written to file.
void ExpectWellFormedXml(const std::string& text, const std::string& file) {
  // The file is written whether or not python3 runs, and an earlier one of that name is replaced,
  // so a loop can reuse one name.
  tk::WriteFileBytes(file, std::vector<uint8_t>(text.begin(), text.end()));
  if (std::system("python3 -c '' 2>/dev/null") == 0) {
    // The path reaches the parser as an argument, not as part of the Python source, so its
    // characters need no escaping for Python; the shell's single quotes are what protect it.
    const std::string parse =
        "python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' '" + file +
        "'";
    EXPECT_EQ(std::system(parse.c_str()), 0);
  }
}

TEST(InspectMap, AWellFormedSvgWithABarForEveryPage) {
  test::TempDir dir;
  // The name holds a space and the three characters that XML text must escape or is safest
  // escaping, so the drawing stays well-formed only if file names are escaped.
  const std::string db = dir.File("db <&>");
  tk::Shape shape = tk::MakeShape("garbage", 1, 4);
  tk::WriteShape(shape, db);
  const Ran ran = Inspect({"map", db});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const tk::DbImage image = tk::ReadDatabase(db);
  // A page is 0x10000 bytes, and an area is in use from bottom to pointer: a bottom of 0x04400000
  // and a pointer of 0x04430000 give 3 pages. These come from the header, not from the drawing, so
  // a bar left out or drawn twice shows.
  const uint64_t i_pages = (image.header.i_area.pointer - image.header.i_area.bottom) / 0x10000;
  const uint64_t m_pages = (image.header.m_area.pointer - image.header.m_area.bottom) / 0x10000;
  EXPECT_EQ(Count(ran.out, "<g><title>i page "), i_pages);
  EXPECT_EQ(Count(ran.out, "<g><title>m page "), m_pages);
  for (const char* legend : {">reachable<", ">garbage<", ">unused<", ">no file page<"}) {
    EXPECT_TRUE(Contains(ran.out, legend)) << legend;
  }
  EXPECT_TRUE(Contains(ran.out, "db &lt;&amp;&gt;"));
  // rfind with position 0 can match only at the very start. An XML declaration is allowed nowhere
  // else, not even after a space.
  EXPECT_EQ(ran.out.rfind("<?xml", 0), 0u);
  ExpectWellFormedXml(ran.out, dir.File("map.svg"));
}

// File names need not be UTF-8: one that is stays as it is in JSON and SVG, any other
// byte is escaped, and both stay well-formed.
TEST(InspectMap, FileNamesInUtf8AndNotInSvgAndJson) {
  test::TempDir dir;
  struct Case {
    std::string name, in_json, in_svg;
  };
  // C3 A9 is one complete UTF-8 character. In the second name, FF occurs in no UTF-8 text and the
  // C3 at the end lacks its following byte, so both are escaped. The closing quote and the < pin
  // down where the name ends in the output.
  const Case cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9\"", "caf\xC3\xA9<"},
      {"bad\xFF\xC3", "bad\\u00ff\\u00c3\"", "bad&#xFF;&#xC3;<"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = dir.File(c.name);
    tk::DbBuilder b;
    b.SetRoot(b.Plain({tk::ShortInt(1)}));
    b.Write(db);
    const Ran json = Inspect({"check", "--json", db});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(Contains(json.out, c.in_json)) << json.out;
    // Finding the name is not enough: the output as a whole has to parse as well.
    EXPECT_NO_THROW(Json::Parse(json.out));
    const Ran map = Inspect({"map", db});
    ASSERT_EQ(map.status, 0) << map.err;
    EXPECT_TRUE(Contains(map.out, c.in_svg)) << map.out;
    ExpectWellFormedXml(map.out, dir.File("map.svg"));
  }
}

TEST(InspectChildren, AParentWithTwoChildrenAndAGrandchild) {
  test::TempDir dir;
  // Members of one chain get separate address ranges: parent, child and grandchild have three
  // different bases. The siblings can share a base because neither is in the other's chain.
  tk::DbBuilder parent(tk::Layout::New(0x6400000));
  parent.SetRoot(parent.Plain({tk::ShortInt(1)}));
  const std::string p = dir.File("parent.db");
  parent.Write(p);
  const int32_t created = parent.header().created_date;
  // Returns the path and creation time of the new file, the two things a further child needs to
  // name it as its parent.
  auto child = [&](const std::string& name, const std::string& of, int32_t of_created, Addr base) {
    tk::DbBuilder b(tk::Layout::New(base));
    b.SetParent(of, of_created);
    b.SetRoot(b.Plain({tk::ShortInt(2)}));
    b.Write(dir.File(name));
    return std::pair{dir.File(name), b.header().created_date};
  };
  const auto [c1, c1_created] = child("c1.db", p, created, 0x4000000);
  child("c2.db", p, created, 0x4000000);
  // It records a creation time 60 seconds before the parent's real one. It still names the parent,
  // so it is listed, but the times disagree and it does not open.
  child("stale.db", p, created - 60, 0x4000000);
  child("g.db", c1, c1_created, 0x8800000);
  // A database without a parent and a file that is no database: neither is listed, and neither
  // changes the status.
  tk::DbBuilder other;
  other.Write(dir.File("other.db"));
  tk::WriteFileBytes(dir.File("notes.txt"), std::vector<uint8_t>{'h', 'i'});

  const Ran ran = Inspect({"children", "--json", p, dir.path()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const Json j = Json::Parse(ran.out);
  const Json& d = j["dependents"];
  // The direct children come first, in order of path, and the grandchild last: g.db follows
  // stale.db although its name sorts before it.
  ASSERT_EQ(d.size(), 4u) << ran.out;
  EXPECT_EQ(d[0]["path"].String(), c1);
  EXPECT_EQ(d[1]["path"].String(), dir.File("c2.db"));
  EXPECT_EQ(d[2]["path"].String(), dir.File("stale.db"));
  EXPECT_FALSE(d[2]["opens_now"].Bool());
  EXPECT_TRUE(d[0]["opens_now"].Bool());
  EXPECT_EQ(d[3]["path"].String(), dir.File("g.db"));
  EXPECT_EQ(d[3]["generation"].Number(), 2);
  EXPECT_EQ(d[3]["through"][0].String(), c1);

  // Generations count from the database asked about: g.db is a grandchild of parent.db but a child
  // of c1.db.
  const Ran text = Inspect({"children", c1, dir.path()});
  EXPECT_EQ(text.status, 0);
  EXPECT_TRUE(Contains(
      text.out, "1 database has it in the parent chain:\n    " + dir.File("g.db") + "  child\n"))
      << text.out;
  EXPECT_TRUE(Contains(Inspect({"children", dir.File("g.db"), dir.path()}).out, "No database"));
}

// The report is the one the collector prints with -v; the page tables are summarised.
TEST(InspectHeader, ReportOfTheCollectorAndASummaryOfEachPageTable) {
  test::TempDir dir;
  tk::DbBuilder b;
  b.SetRoot(b.Plain({tk::ShortInt(1)}));
  // 40000 words are 160000 bytes, more than two pages of 65536 and less than three.
  b.Raw(std::vector<Word>(40000, 7));  // pages 0 to 2 of the i area
  b.Mutable({1});
  tk::WriteOptions options;
  // Page 1 gets no page in the file, which leaves 0 and 2. In reverse order page 0 comes last in
  // the file, which the cut further down relies on.
  options.holes = {{tk::Area::kI, 1}};
  options.entry_bits = tk::PAGE_DIRTY;
  options.order = tk::WriteOptions::Order::kReverse;
  tk::FileImage image = b.Image(options);
  // Set directly in the finished image, so this entry does not get the dirty bit that the options
  // give to the others.
  image.i_table.entries[10] = 1;  // a page above the pointer: the i table's first page
  const std::string db = dir.File("db");
  image.Write(db);

  std::string report;
  // The inner capture takes just what PrintHeader prints; the outer one takes what opening the
  // database prints and tells whether it ended the run, so neither mixes into the report.
  test::Outcome o = test::Capture([&] {
    DatabaseHeader* h = OpenMappedDatabase(db.c_str(), OPEN_GC_SOURCE);
    report = test::Capture([&] { PrintHeader(h); }).out;
  });
  ASSERT_FALSE(o.ended) << o.out;
  const Ran text = Inspect({"header", db});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.substr(0, report.size()), report);
  // The last six figures are entries in use, holes, runs, dirty, past the end of the file and
  // above the pointer. Pages 0, 2 and 10 are in use and none are neighbours, hence 3 runs; 0 and 2
  // are dirty.
  EXPECT_TRUE(Contains(text.out,
                       "above pointer\ni                512          3       3      1     3      2 "
                       "        0              1\n"))
      << text.out;

  image.length = image.Bytes().size() - 0x10000;  // the highest page, i page 0, is cut off
  // Written over the same path, after the text listing has been checked against the whole file.
  image.Write(db);
  const Ran json = Inspect({"header", "--json", db});
  ASSERT_EQ(json.status, 0) << json.err;
  const Json j = Json::Parse(json.out);
  const Json& e = j["i_area"]["page_table_entries"];
  EXPECT_EQ(e["in_use"].Number(), 3);
  EXPECT_EQ(e["holes"].Number(), 1);
  EXPECT_EQ(e["runs"].Number(), 3);
  EXPECT_EQ(e["dirty"].Number(), 2);
  // This was 0 in the text above. The entry for page 0 still counts as in use and dirty, so the
  // other figures do not move.
  EXPECT_EQ(e["past_end_of_file"].Number(), 1);
  EXPECT_EQ(e["above_pointer"].Number(), 1);
  EXPECT_EQ(j["m_area"]["page_table_entries"]["in_use"].Number(), 1);
  EXPECT_EQ(j["root"].Number(), b.header().root);
  EXPECT_EQ(j["notes"].size(), 1u);  // the recorded length differs now
}

// No command writes a database or makes a file: the files and their folder stay as they
// were, contents and times alike.
TEST(InspectReadOnly, NoCommandChangesAFileOrMakesOne) {
  test::TempDir dir;
  const std::string db = dir.File("db");
  tk::Shape shape = tk::MakeShape("demo", 1, 6);
  tk::WriteShape(shape, db);
  const std::string parent = tk::ParentPathFor(db);
  // Takes one string per directory entry, with path, modification time to the nanosecond, mode and
  // contents. A file made, removed, rewritten or given other permissions changes the result.
  auto state = [&] {
    std::vector<std::string> s;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      struct stat st;
      stat(entry.path().c_str(), &st);
      s.push_back(entry.path().string() + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                  std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_mode) + " " +
                  test::FileContents(entry.path().string()));
    }
    // directory_iterator gives entries in no fixed order; without sorting, two equal folders could
    // compare as different.
    std::sort(s.begin(), s.end());
    return s;
  };
  const std::vector<std::string> before = state();
  // why needs the address of an object to explain, and the root is one that is surely reachable.
  const Addr root = tk::ReadDatabase(db).root();
  const std::vector<std::vector<std::string>> commands = {
      {"header", db},   {"check", db},
      {"stats", db},    {"stats", "--json", db},
      {"map", db},      {"why", db, tk::Hex(root)},
      {"same", db, db}, {"children", parent, dir.path()}};
  for (const auto& c : commands) {
    SCOPED_TRACE(c[0]);
    // A command that stopped early would change nothing either, so each must succeed for the
    // comparison below to mean something.
    EXPECT_EQ(Inspect(c).status, 0);
  }
  EXPECT_EQ(state(), before);
}

}  // namespace
}  // namespace hs
