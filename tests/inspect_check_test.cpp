// hoardsift-inspect check and why, and how the program fails: run as a user runs it, on
// databases written by the test kit.
#include <gtest/gtest.h>
#include <sys/stat.h>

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
    EXPECT_EQ(j["problems"][0]["path"].String(), path);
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
  EXPECT_EQ(j["problems"][2]["path"].String(), "root -> " + Hex(b.header().root) + "[1] -> " +
                                                   Hex(inner) + "[1] -> " + Hex(forwarded));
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

  const Ran inside = Inspect({"why", "--json", db, std::to_string(c + 8)});
  EXPECT_EQ(inside.status, 0) << inside.err;
  const Json j = Json::Parse(inside.out);
  EXPECT_TRUE(j["reachable"].Bool());
  EXPECT_EQ(j["object"].Number(), c);
  EXPECT_EQ(j["path"].String(), path);
  EXPECT_EQ(j["path_length"].Number(), 4);

  // Decimal also with a leading zero.
  EXPECT_EQ(Inspect({"why", db, "0" + std::to_string(c)}).status, 0);

  const Ran dropped = Inspect({"why", db, Hex(garbage)});
  EXPECT_EQ(dropped.status, 2);
  EXPECT_EQ(dropped.out,
            Hex(garbage) + " is not reachable from the root: a collection leaves it behind\n");
  EXPECT_EQ(Inspect({"why", db, "0x04x"}).status, 1);
}

TEST(InspectWhy, LongPathsAreShownByTheirEnds) {
  test::TempDir dir;
  tk::DbBuilder b;
  Word next = b.nil();
  for (int i = 0; i < 100; ++i) next = b.Plain({tk::ShortInt(i), next});
  b.SetRoot(next);
  const Addr first = b.layout().i_area.bottom + 4;  // the last cell of the list
  const Ran ran = Inspect({"why", "--json", Save(b, dir), Hex(first)});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const Json j = Json::Parse(ran.out);
  EXPECT_EQ(j["path_length"].Number(), 100);
  EXPECT_TRUE(Contains(j["path"].String(), " -> ... (89 more) ... -> ")) << j["path"].String();
  EXPECT_TRUE(Contains(j["path"].String(), "[1] -> " + Hex(first))) << j["path"].String();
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
