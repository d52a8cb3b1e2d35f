// hoardsift-inspect check and why, and how the program fails: run as a user runs it, on
// databases written by the test kit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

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

TEST(InspectCheck, GeneratedShapesAreCleanAndTheWalkReachesWhatTheKitReaches) {
  for (const char* name : {"demo", "code", "stacks", "io", "parent", "cycles", "mixed"}) {
    SCOPED_TRACE(std::string(name) + " seed 3");
    test::TempDir dir;
    const std::string db = dir.File("db");
    tk::Shape shape = tk::MakeShape(name, 1, 3);
    tk::WriteShape(shape, db);
    const tk::ShapeSummary summary = tk::Summarize(shape);
    const Ran text = Inspect({"check", db});
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    EXPECT_TRUE(Contains(text.out, "no problems found")) << text.out;
    const Ran json = Inspect({"check", "--json", db});
    ASSERT_EQ(json.status, 0) << json.err;
    const Json j = Json::Parse(json.out);
    EXPECT_TRUE(j["clean"].Bool());
    EXPECT_EQ(j["problems"].size(), 0u);
    EXPECT_EQ(j["reachable"]["objects"].Number(), static_cast<int64_t>(summary.live_objects));
    EXPECT_EQ(j["reachable"]["bytes"].Number(), static_cast<int64_t>(summary.live_bytes));
  }
}

// One crafted database per kind of problem. Each writes its database (and any parent)
// into dir and returns the database's path; path is the path from the root expected
// with the problem ("" for problems of the files themselves).
struct Fault {
  const char* kind;
  std::function<std::string(const test::TempDir&, std::string* path)> write;
};

std::string Hex(Addr a) {
  return tk::Hex(a);
}

// A path of the JSON output, written out whole as the text form writes a short one:
// "root -> 0x04400010[1] -> 0x04400004"; "" for no path. Its first step must be the
// database's root.
std::string PathOf(const Json& path, Word root) {
  if (path.size() == 0) return "";
  EXPECT_EQ(path[0]["root"].Number(), root);
  std::string text = "root";
  for (size_t i = 1; i < path.size(); ++i) {
    const Json& step = path[i];
    text += " -> " + Hex(static_cast<Addr>(step["object"].Number()));
    if (step.Has("word")) text += "[" + std::to_string(step["word"].Number()) + "]";
    EXPECT_TRUE(step.Has("word") || i + 1 == path.size()) << "only the last step has no word";
  }
  return text;
}

std::string Save(const tk::DbBuilder& b, const test::TempDir& dir) {
  const std::string db = dir.File("db");
  b.Write(db);
  return db;
}

// The root is a plain object holding the one object or value that shows the fault.
std::string WithRoot(tk::DbBuilder& b, Word word, const test::TempDir& dir, std::string* path,
                     bool to_object) {
  const Addr root = b.Plain({tk::ShortInt(1), word});
  b.SetRoot(root);
  *path = "root -> " + Hex(root) + "[1]" + (to_object ? " -> " + Hex(word) : "");
  return Save(b, dir);
}

const Fault kFaults[] = {
    {"bad-pointer",
     [](const test::TempDir& dir, std::string* path) {
       tk::DbBuilder b;
       return WithRoot(b, 0x0BADBAD0, dir, path, false);
     }},
    {"bad-io-value",
     [](const test::TempDir& dir, std::string* path) {
       tk::DbBuilder b;
       return WithRoot(b, b.IoEntry(3) + 4, dir, path, false);
     }},
    {"bad-io-value",
     [](const test::TempDir& dir, std::string* path) {
       // Entries of 16 bytes: entry 300 lies past the last of a collected database's 256.
       tk::DbBuilder b;
       b.header().io.io_spacing = 4;
       return WithRoot(b, b.IoEntry(300), dir, path, false);
     }},
    {"bad-io-return",
     [](const test::TempDir& dir, std::string* path) {
       tk::DbBuilder b;
       b.header().io.io_spacing = 4;
       const tk::CodeSeg code = b.Code({.code = {0x100}, .constants = {b.IoReturn(256)}});
       const std::string db = WithRoot(b, code.start, dir, path, true);
       *path = *path + "[" + std::to_string(code.first_constant) + "]";
       return db;
     }},
    {"bad-io-return",
     [](const test::TempDir& dir, std::string* path) {
       tk::DbBuilder b;
       const tk::CodeSeg code = b.Code({.code = {0x100}, .constants = {b.IoEntry(2) + 6}});
       const std::string db = WithRoot(b, code.start, dir, path, true);
       *path = *path + "[" + std::to_string(code.first_constant) + "]";
       return db;
     }},
    {"bad-code-pointer",
     [](const test::TempDir& dir, std::string* path) {
       tk::DbBuilder b;
       // An end marker whose offset word leads outside the database.
       const Addr raw = b.Raw(std::vector<Word>{0x11111111, 0, 0x7FFFFFF0});
       const tk::CodeSeg code = b.Code({.code = {0x100}, .constants = {raw + 2}});
       const std::string db = WithRoot(b, code.start, dir, path, true);
       *path = *path + "[" + std::to_string(code.first_constant) + "]";
       return db;
     }},
    {"bad-code-pointer",
     [](const test::TempDir& dir, std::string* path) {
       tk::DbBuilder b;
       // A return address into raw data whose end marker and offset word name the data
       // itself: no code segment holds it, and a collection refuses it.
       const Addr raw = b.Raw(std::vector<Word>{0x11111111, 0, 8});
       const tk::CodeSeg code = b.Code({.code = {0x100}, .constants = {raw + 2}});
       const std::string db = WithRoot(b, code.start, dir, path, true);
       *path = *path + "[" + std::to_string(code.first_constant) + "]";
       return db;
     }},
    {"bad-object",
     [](const test::TempDir& dir, std::string* path) {
       tk::DbBuilder b;
       return WithRoot(b, b.Add(tk::Area::kI, 0x00FFFFFF, {1, 2}), dir, path, true);
     }},
    {"bad-object",
     [](const test::TempDir& dir, std::string* path) {
       tk::DbBuilder b;
       // Word 1 of a reads as the length word of a one-word object at a + 8, which lies
       // inside a: a collection refuses objects that overlap.
       const Addr a = b.Plain({tk::ShortInt(1), 1, tk::ShortInt(3)});
       const Addr root = b.Plain({a, a + 8});
       b.SetRoot(root);
       *path = "root -> " + Hex(root) + "[1] -> " + Hex(a + 8);
       return Save(b, dir);
     }},
    {"bad-code-segment",
     [](const test::TempDir& dir, std::string* path) {
       tk::DbBuilder b;
       return WithRoot(b, b.Add(tk::Area::kI, tk::CODE_BIT | 3, {0x100, 0, 50}), dir, path, true);
     }},
    {"bad-stack-segment",
     [](const test::TempDir& dir, std::string* path) {
       tk::DbBuilder b;
       const Addr stack =
           b.Add(tk::Area::kM, tk::STACK_BIT | tk::MUTABLE_BIT | 6, {0, 0, 0x12345678, 1, 0, 0});
       return WithRoot(b, stack, dir, path, true);
     }},
    {"stored-forwarding-pointer",
     [](const test::TempDir& dir, std::string* path) {
       tk::DbBuilder b;
       const Addr target = b.Plain({tk::ShortInt(5)});
       return WithRoot(b, b.Add(tk::Area::kI, 0x80000000 | (target >> 2), {1}), dir, path, true);
     }},
    {"stored-level-mark",
     [](const test::TempDir& dir, std::string* path) {
       tk::DbBuilder b;
       return WithRoot(b, b.Add(tk::Area::kI, 0xC0000003, {1}), dir, path, true);
     }},
    {"parent-timestamp",
     [](const test::TempDir& dir, std::string* path) {
       tk::DbBuilder parent(tk::Layout::New(0x6400000));
       const Addr p = parent.Plain({tk::ShortInt(7)});
       parent.SetRoot(p);
       const std::string parent_path = dir.File("parent");
       parent.Write(parent_path);
       tk::DbBuilder b;
       b.SetParent(parent_path, parent.header().created_date + 1);
       b.SetRoot(b.Plain({p}));
       *path = "";
       return Save(b, dir);
     }},
    {"page-past-end-of-file",
     [](const test::TempDir& dir, std::string* path) {
       tk::DbBuilder b;
       b.SetRoot(b.Plain({tk::ShortInt(1)}));
       b.Raw(std::vector<Word>(20000, 7));  // garbage on a second page, then cut off
       tk::FileImage image = b.Image();
       image.length = image.Bytes().size() - 0x10000;
       const std::string db = dir.File("db");
       image.Write(db);
       *path = "";
       return db;
     }},
};

TEST(InspectCheck, EachKindOfProblemIsReportedWithItsPathAndStatusTwo) {
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(fault.kind);
    test::TempDir dir;
    std::string path;
    const std::string db = fault.write(dir, &path);
    const Ran ran = Inspect({"check", db});
    EXPECT_EQ(ran.status, 2) << ran.out << ran.err;
    EXPECT_EQ(ran.err, "");
    EXPECT_TRUE(Contains(ran.out, std::string(fault.kind) + ": ")) << ran.out;
    EXPECT_TRUE(Contains(ran.out, "1 problem found")) << ran.out;
    if (!path.empty()) {
      EXPECT_TRUE(Contains(ran.out, "    path: " + path + "\n")) << ran.out;
    }

    const Ran json = Inspect({"check", "--json", db});
    EXPECT_EQ(json.status, 2);
    const Json j = Json::Parse(json.out);
    EXPECT_FALSE(j["clean"].Bool());
    ASSERT_EQ(j["problems"].size(), 1u);
    EXPECT_EQ(j["problems"][0]["kind"].String(), fault.kind);
    EXPECT_EQ(PathOf(j["problems"][0]["path"], tk::ReadDatabase(db).root()), path);
  }
}

// A collection copies an object of length 0 that ends a full area, though its word 0 is
// the first address of the next area.
TEST(InspectCheck, AnObjectOfLengthZeroThatEndsAFullAreaIsSound) {
  test::TempDir dir;
  tk::DbBuilder b(tk::Layout::Custom(tk::kDefaultBase, 4, 1));
  ASSERT_EQ(b.layout().m_area.top, b.layout().i_area.bottom);
  b.Raw(std::vector<Word>(0x10000 / 4 - 2, 5), tk::RAW_BIT | tk::MUTABLE_BIT, tk::Area::kM);
  const Addr empty = b.Add(tk::Area::kM, tk::MUTABLE_BIT, {});
  ASSERT_EQ(empty, b.layout().i_area.bottom);
  b.SetRoot(b.Plain({tk::ShortInt(1), empty}));
  const std::string db = Save(b, dir);
  const Ran check = Inspect({"check", "--json", db});
  EXPECT_EQ(check.status, 0) << check.out;
  const Json j = Json::Parse(check.out);
  EXPECT_EQ(j["reachable"]["objects"].Number(), 2);
  EXPECT_EQ(j["reachable"]["bytes"].Number(), 12 + 4);
  EXPECT_EQ(Inspect({"map", db}).status, 0);
}

TEST(InspectCheck, AllProblemsAreListedNotJustTheFirst) {
  test::TempDir dir;
  tk::DbBuilder b;
  const Addr forwarded = b.Add(tk::Area::kI, 0x80000100, {1});
  const Addr inner = b.Plain({0x0BADBAD0, forwarded});
  b.SetRoot(b.Plain({0x0BADBAD4, inner, b.IoEntry(1) + 8, inner}));
  const std::string db = Save(b, dir);
  const Ran ran = Inspect({"check", "--json", db});
  EXPECT_EQ(ran.status, 2);
  const Json j = Json::Parse(ran.out);
  ASSERT_EQ(j["problem_count"].Number(), 4);
  std::vector<std::string> kinds;
  for (size_t i = 0; i < j["problems"].size(); ++i)
    kinds.push_back(j["problems"][i]["kind"].String());
  // In the order of the walk: the root's word 0, then inside word 1's object, then word 2.
  EXPECT_EQ(kinds, (std::vector<std::string>{"bad-pointer", "bad-pointer",
                                             "stored-forwarding-pointer", "bad-io-value"}));
  EXPECT_EQ(
      PathOf(j["problems"][2]["path"], b.header().root),
      "root -> " + Hex(b.header().root) + "[1] -> " + Hex(inner) + "[1] -> " + Hex(forwarded));
}

TEST(InspectWhy, PathToANestedObjectAndToAWordInside) {
  test::TempDir dir;
  tk::DbBuilder b;
  const Addr c = b.String("nested");
  const Addr garbage = b.Plain({tk::ShortInt(3)});
  const Addr bb = b.Plain({c, tk::ShortInt(2)});
  const Addr a = b.Mutable({bb});
  const Addr root = b.Plain({tk::ShortInt(1), a});
  b.SetRoot(root);
  const std::string db = Save(b, dir);
  const std::string path =
      "root -> " + Hex(root) + "[1] -> " + Hex(a) + "[0] -> " + Hex(bb) + "[0] -> " + Hex(c);

  const Ran exact = Inspect({"why", db, Hex(c)});
  EXPECT_EQ(exact.status, 0) << exact.err;
  EXPECT_EQ(exact.out, Hex(c) +
                           " (raw, 3 words, i area) is reachable from the root by 4 "
                           "references:\n    " +
                           path + "\n");

  const Ran inside = Inspect({"why", "--json", db, Hex(c + 8)});
  EXPECT_EQ(inside.status, 0) << inside.err;
  const Json j = Json::Parse(inside.out);
  EXPECT_TRUE(j["reachable"].Bool());
  EXPECT_EQ(j["object"].Number(), c);
  EXPECT_EQ(PathOf(j["path"], root), path);
  EXPECT_EQ(j["path_length"].Number(), 4);

  const Ran dropped = Inspect({"why", db, Hex(garbage)});
  EXPECT_EQ(dropped.status, 2);
  EXPECT_EQ(dropped.out,
            Hex(garbage) + " is not reachable from the root: a collection leaves it behind\n");
}

// An address as hoardsift-inspect prints it, as hoardsift prints it (eight hexadecimal
// digits) or in decimal; eight decimal digits, which read as two addresses, are refused.
TEST(InspectWhy, AddressFormsAndWordsThatReadTwoWays) {
  test::TempDir dir;
  tk::DbBuilder b;
  const Addr raw = b.Raw(std::vector<Word>{1, 2, 3, 4});
  b.SetRoot(b.Plain({tk::ShortInt(1), raw}));
  const std::string db = Save(b, dir);
  Addr lettered = raw;  // a word of raw whose eight hexadecimal digits hold a letter
  while ((lettered & 0xF) != 0xC) lettered += 4;
  const Addr digits = b.header().root - 4;  // a length word: 0x044000x0 or 0x044000x4
  ASSERT_EQ(tk::Hex(digits).find_first_of("ABCDEF", 2), std::string::npos);
  char hoardsift_form[16], lower[16], digits_form[16];
  std::snprintf(hoardsift_form, sizeof hoardsift_form, "%08X", lettered);
  std::snprintf(lower, sizeof lower, "%08x", lettered);
  std::snprintf(digits_form, sizeof digits_form, "%08X", digits);
  const std::string decimal8 = std::to_string(lettered);
  ASSERT_EQ(decimal8.size(), 8u);
  const Ran found = Inspect({"why", db, Hex(lettered)});
  ASSERT_EQ(found.status, 0) << found.err;

  auto two_ways = [](const std::string& text, Addr hex, Addr decimal) {
    return "hoardsift-inspect: " + text +
           " can be read two ways, as hoardsift prints an address (" + Hex(hex) +
           ") or in decimal (" + Hex(decimal) + "): give it with 0x\n";
  };
  auto not_address = [](const std::string& text) {
    return "hoardsift-inspect: " + text +
           " is not an address: give it as 0x0440001C, as hoardsift prints it (0440001C) or in "
           "decimal\n";
  };
  struct Case {
    std::string text;
    int status;
    std::string err;  // for status 1
  };
  const Case cases[] = {
      {hoardsift_form, 0, ""},
      {lower, 0, ""},
      {"0X" + std::string(lower), 0, ""},
      {"0" + decimal8, 0, ""},  // decimal, also with a leading zero
      {digits_form, 1,
       two_ways(digits_form, std::stoul(digits_form, nullptr, 16),
                static_cast<Addr>(std::stoul(digits_form)))},
      {decimal8, 1, two_ways(decimal8, std::stoul(decimal8, nullptr, 16), lettered)},
      {"00000004", 2, ""},  // both readings are 4
      {"0x04x", 1, not_address("0x04x")},
      {"0x", 1, not_address("0x")},
      {"", 1, not_address("")},
      {"+4", 1, not_address("+4")},
      {"4400001C", 2, ""},  // hexadecimal: it holds a letter
      {"440001C", 1, not_address("440001C")},
      {"0x100000000", 1, not_address("0x100000000")},
      {"4294967296", 1, not_address("4294967296")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Ran ran = Inspect({"why", db, c.text});
    EXPECT_EQ(ran.status, c.status) << ran.out << ran.err;
    if (c.status == 0) {
      EXPECT_EQ(ran.out, found.out);
    }
    if (c.status == 1) {
      EXPECT_EQ(ran.err, c.err);
      EXPECT_EQ(ran.out, "");
    }
  }
  EXPECT_EQ(Inspect({"why", db, "00000004"}).out,
            "0x00000004 lies outside the used parts of the areas of " + db + "\n");
}

// The text form shows a long path by its ends; JSON gives it whole, step by step.
TEST(InspectWhy, LongPathsAreShortenedInTextAndWholeInJson) {
  test::TempDir dir;
  tk::DbBuilder b;
  std::vector<Addr> cells;  // cells[0] is the last cell of the list
  Word next = b.nil();
  for (int i = 0; i < 100; ++i) {
    next = b.Plain({i == 0 ? Word{0x0BADBAD0} : tk::ShortInt(i), next});
    cells.push_back(next);
  }
  b.SetRoot(next);
  const std::string db = Save(b, dir);
  std::string to_last = "root";
  for (size_t i = cells.size() - 1; i > 0; --i) to_last += " -> " + Hex(cells[i]) + "[1]";

  const Ran text = Inspect({"why", db, Hex(cells[0])});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(Contains(text.out, "[1] -> ... (89 more) ... -> ")) << text.out;
  EXPECT_TRUE(Contains(text.out, "[1] -> " + Hex(cells[0]) + "\n")) << text.out;
  const Ran why = Inspect({"why", "--json", db, Hex(cells[0])});
  ASSERT_EQ(why.status, 0) << why.err;
  const Json w = Json::Parse(why.out);
  EXPECT_EQ(w["path_length"].Number(), 100);
  EXPECT_EQ(w["path"].size(), 101u);
  EXPECT_EQ(PathOf(w["path"], next), to_last + " -> " + Hex(cells[0]));

  const Ran check = Inspect({"check", "--json", db});
  ASSERT_EQ(check.status, 2) << check.err;
  const Json c = Json::Parse(check.out);
  ASSERT_EQ(c["problems"].size(), 1u);
  EXPECT_EQ(c["problems"][0]["path_length"].Number(), 100);
  EXPECT_EQ(PathOf(c["problems"][0]["path"], next), to_last + " -> " + Hex(cells[0]) + "[0]");
  EXPECT_TRUE(Contains(Inspect({"check", db}).out, "[1] -> ... (89 more) ... -> "));
}

// Whole paths of many problems along one long chain would hold a square of its length:
// past a bound check --json refuses, and the text form still lists them.
TEST(InspectCheck, WholePathsOfTooManyStepsAreRefusedInJson) {
  test::TempDir dir;
  tk::DbBuilder b;
  Word next = b.nil();
  const int cells = 6000;  // problems at depths 1 to 6000: 18 million steps
  for (int i = 0; i < cells; ++i) next = b.Plain({0x0BADBAD0, next});
  b.SetRoot(next);
  const std::string db = Save(b, dir);
  const Ran json = Inspect({"check", "--json", db});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err, "hoardsift-inspect: " + db +
                          ": the paths of its problems hold more than 16777216 steps in all, too "
                          "many to give whole; check without --json lists them\n");
  const Ran text = Inspect({"check", db});
  EXPECT_EQ(text.status, 2);
  EXPECT_TRUE(Contains(text.out, "6000 problems found")) << text.err;
}

// A database whose root reaches nothing is sound but holds nothing: check says so in a
// note (its status stays 0 when there is no problem), map on the error stream.
TEST(InspectEmpty, ARootThatReachesNothingIsNamedWithItsReason) {
  test::TempDir dir;
  tk::DbBuilder parent(tk::Layout::New(0x6400000));
  const Addr in_parent = parent.Plain({tk::ShortInt(7)});
  parent.SetRoot(in_parent);
  const std::string parent_path = dir.File("parent");
  parent.Write(parent_path);
  struct Case {
    const char* name;
    std::function<Word(tk::DbBuilder&)> root;  // places what it needs; the root's value
    std::string what;                          // the note's reason for the root
    int status;                                // of check
  };
  const Case cases[] = {
      {"zero", [](tk::DbBuilder&) { return Word{0}; },
       "root 0, as in the initial file of a new database, such as a target that a failed run "
       "of hoardsift left behind",
       0},
      {"nil", [](tk::DbBuilder& b) { return b.nil(); }, "root 0x00000001, nil", 0},
      {"short integer", [](tk::DbBuilder&) { return tk::ShortInt(5); },
       "root " + Hex(tk::ShortInt(5)) + ", a short integer", 0},
      {"I/O entry", [](tk::DbBuilder& b) { return b.IoEntry(2); },
       "root " + Hex(tk::IoEntry(tk::DbBuilder().header().io, 2)) + ", in the I/O area", 0},
      {"parent",
       [&](tk::DbBuilder& b) {
         b.SetParent(parent_path, parent.header().created_date);
         return in_parent;
       },
       "root " + Hex(in_parent) + ", in the parent database " + parent_path, 0},
      {"outside", [](tk::DbBuilder&) { return Word{0x0BADBAD0}; },
       "root 0x0BADBAD0, outside the used parts of its areas", 2},
      {"code pointer", [](tk::DbBuilder& b) { return b.Plain({tk::ShortInt(1)}) + 2; },
       "root " + Hex(tk::DbBuilder().Next(tk::Area::kI) + 8 + 2) + ", a code pointer", 2},
      {"malformed", [](tk::DbBuilder& b) { return b.Add(tk::Area::kI, 0xC0000001, {1}); },
       "root " + Hex(tk::DbBuilder().Next(tk::Area::kI) + 8) + ", a malformed object", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tk::DbBuilder b;
    b.Plain({tk::ShortInt(3)});  // garbage: map paints its page as such
    b.SetRoot(c.root(b));
    const std::string db = dir.File("db");
    b.Write(db);
    const std::string note = db + " is empty: nothing is reachable from its root (" + c.what + ")";

    const Ran text = Inspect({"check", db});
    EXPECT_EQ(text.status, c.status) << text.out << text.err;
    EXPECT_TRUE(
        Contains(text.out, "reachable from the root: 0 objects, 0 bytes\nnote: " + note + "\n"))
        << text.out;
    const Ran json = Inspect({"check", "--json", db});
    const Json j = Json::Parse(json.out);
    EXPECT_TRUE(j["empty"].Bool());
    EXPECT_EQ(j["note"].String(), note);

    const Ran map = Inspect({"map", db});
    EXPECT_EQ(map.status, 0);
    EXPECT_EQ(map.err, "hoardsift-inspect: note: " + note + "\n");
    EXPECT_EQ(map.out.rfind("<?xml", 0), 0u);
    EXPECT_TRUE(Contains(map.out, ">" + note + "</text>")) << map.out;
  }

  tk::DbBuilder b;
  b.SetRoot(b.Plain({tk::ShortInt(1)}));
  const std::string db = Save(b, dir);
  const Json j = Json::Parse(Inspect({"check", "--json", db}).out);
  EXPECT_FALSE(j["empty"].Bool());
  EXPECT_FALSE(j.Has("note"));
  EXPECT_FALSE(Contains(Inspect({"check", db}).out, "note:"));
  EXPECT_EQ(Inspect({"map", db}).err, "");
}

TEST(InspectErrors, OneLineOnTheErrorStreamExitOneAndNoPause) {
  test::TempDir dir;
  const std::string junk = dir.File("junk");
  tk::WriteFileBytes(junk,
                     std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '!', '!', '!', 0, 0, 0, 0});
  const std::string missing = dir.File("missing");
  // A pipe that nobody writes: opening it must not wait for a writer.
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"check", junk}, "hoardsift-inspect: " + junk + " is not a mapped database\n"},
      {{"stats", missing},
       "hoardsift-inspect: Unable to open " + missing + ": No such file or directory\n"},
      {{"header", dir.path()}, "hoardsift-inspect: " + dir.path() + " is not a mapped database\n"},
      {{"header", fifo}, "hoardsift-inspect: " + fifo + " is not a mapped database\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Ran ran = Inspect(c.args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err);
    EXPECT_LT(ran.seconds, 5.0);
  }
  const Ran usage = Inspect({"frobnicate", junk});
  EXPECT_EQ(usage.status, 1);
  EXPECT_TRUE(Contains(usage.err, "unknown command frobnicate\nUsage: hoardsift-inspect"))
      << usage.err;
  EXPECT_EQ(Inspect({"map", "--json", junk}).status, 1);
  EXPECT_EQ(Inspect({"--help"}).status, 0);
}

// A failure inside the collector's own code, met while stats works out the collection:
// the live mutable objects do not fit the m area of a new database.
TEST(InspectErrors, AFailureOfTheCollectionItselfIsOneLineToo) {
  test::TempDir dir;
  tk::DbBuilder b(tk::Layout::Custom(tk::kDefaultBase, 64, 80));
  b.SetRoot(b.Raw(std::vector<Word>(1000000, 5), tk::RAW_BIT | tk::MUTABLE_BIT, tk::Area::kM));
  const std::string db = Save(b, dir);
  const Ran ran = Inspect({"stats", db});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err,
            "hoardsift-inspect: the collection of " + db + " would fail: No more room for pages\n");
  EXPECT_LT(ran.seconds, 5.0);
}

}  // namespace
}  // namespace hs
