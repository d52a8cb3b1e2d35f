// Self-tests of the test kit's families: the families written read back as made, and the
// family checker accepts correct family collections (done by hand) and catches the
// faults that a wrong one would leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "tests/support/capture.h"

namespace tk {
namespace {

using hs::test::TempDir;

struct Named {
  const char* name;
  uint64_t seed;
};
const Named kFamilies[] = {{"family", 1},        {"family-deep", 1},   {"family-deep", 2},
                           {"family-random", 1}, {"family-random", 2}, {"family-random", 3}};

std::string TraceOf(const Named& n) {
  return std::string(n.name) + " seed " + std::to_string(n.seed);
}

// The objects that the member's own root reaches, through its ancestors.
uint64_t OwnReach(const FamilyImages& f, size_t m) {
  std::vector<DbImage> chain = {f.members[m]};
  for (int p = f.parent[m]; p >= 0; p = f.parent[p]) chain.push_back(f.members[p]);
  return Reachable(chain).objects();
}

TEST(TestkitFamily, WrittenFamiliesReadBackAsMade) {
  for (const Named& n : kFamilies) {
    for (ParentNames names : {ParentNames::kAbsolute, ParentNames::kRelative}) {
      SCOPED_TRACE(TraceOf(n) + (names == ParentNames::kRelative ? ", relative" : ", absolute"));
      TempDir dir;
      const std::string folder = dir.File("family");
      Family family = MakeFamily(n.name, n.seed);
      const std::vector<std::string> paths = WriteFamily(family, folder, names);
      const FamilyImages made = ImagesOf(family);
      const FamilyImages read = ReadFamily(paths, folder);
      EXPECT_EQ(read.parent, made.parent);
      EXPECT_TRUE(read.outside.empty());

      const std::vector<ReachStats> reach = FamilyReachable(read);
      for (size_t m = 0; m < paths.size(); ++m) {
        SCOPED_TRACE(paths[m]);
        const DbImage& db = read.members[m];
        EXPECT_EQ(db.bytes, made.members[m].bytes);
        EXPECT_EQ(CheckCommitted(db), "");
        EXPECT_EQ(db.header.header, kCandidateBases[family.Depth(m)]);
        EXPECT_EQ(reach[m].error, "");
        const uint64_t used = db.area(Area::kI).pointer - db.area(Area::kI).bottom +
                              db.area(Area::kM).pointer - db.area(Area::kM).bottom;
        EXPECT_GT(db.Objects(Area::kI).size() + db.Objects(Area::kM).size(), reach[m].objects())
            << "no garbage";
        EXPECT_LT(reach[m].bytes(), used);
        const int p = read.parent[m];
        if (p < 0) {
          EXPECT_EQ(db.header.ParentText(), "");
          continue;
        }
        EXPECT_EQ(db.header.parent_created, read.members[p].header.created_date);
        EXPECT_EQ(db.header.ParentText(),
                  names == ParentNames::kRelative ? family.members[p].name : NormalPath(paths[p]));
        // Every ancestor holds objects that only its descendants reach.
        EXPECT_GT(reach[p].objects(), OwnReach(read, p));
      }
    }
  }
  // Deterministic; a chain as deep as the format allows; siblings at one base.
  EXPECT_EQ(ImagesOf(MakeFamily("family-random", 7)).members[1].bytes,
            ImagesOf(MakeFamily("family-random", 7)).members[1].bytes);
  EXPECT_NE(ImagesOf(MakeFamily("family-random", 7)).members[0].bytes,
            ImagesOf(MakeFamily("family-random", 8)).members[0].bytes);
  const Family deep = MakeFamily("family-deep");
  ASSERT_EQ(deep.members.size(), static_cast<size_t>(kMaxChain));
  EXPECT_EQ(deep.Depth(kMaxChain - 1), kMaxChain - 1);
  const Family named = MakeFamily("family");
  EXPECT_EQ(named.members[1].db.layout().base, named.members[2].db.layout().base);
  EXPECT_THROW(MakeFamily("nonesuch"), std::invalid_argument);
}

// A correct collection of the family, made by hand: member results and the options that
// resolve its names.
struct Collected {
  FamilyImages before;
  std::vector<DbBuilder> results;
  FamilyOptions options;

  std::vector<DbImage> After() const { return ReadResults(results, before); }
  std::string Check() const { return CompareFamily(before, After(), options); }
};

Collected Collect(const Named& n, ParentNames names = ParentNames::kAbsolute) {
  Family family = MakeFamily(n.name, n.seed);
  NameFamily(family, "/families/f", names);
  Collected c{ImagesOf(family), {}, {}};
  c.results = ModelFamilyCollection(c.before);
  c.options.folder = "/families/f";
  return c;
}

TEST(TestkitFamily, CheckerAcceptsCorrectAndUnchangedFamilies) {
  for (const Named& n : kFamilies) {
    for (ParentNames names : {ParentNames::kAbsolute, ParentNames::kRelative}) {
      SCOPED_TRACE(TraceOf(n) + (names == ParentNames::kRelative ? ", relative" : ", absolute"));
      Collected c = Collect(n, names);
      std::vector<GraphStats> stats;
      c.options.graph.copy_order = true;
      c.options.member_stats = &stats;
      EXPECT_EQ(c.Check(), "");
      const std::vector<ReachStats> reach = FamilyReachable(c.before);
      ASSERT_EQ(stats.size(), reach.size());
      for (size_t m = 0; m < reach.size(); ++m) {
        EXPECT_EQ(stats[m].result[0].objects + stats[m].result[1].objects, reach[m].objects());
        EXPECT_EQ(stats[m].source[0].bytes + stats[m].source[1].bytes, reach[m].bytes());
      }
      // The collected family, unchanged, checked against itself.
      const FamilyImages collected{c.After(), c.before.parent, {}};
      EXPECT_EQ(CompareFamily(collected, collected.members, c.options), "");
    }
  }
  // The top member of a family may have ancestors outside it, whose objects stay: child1.db
  // with its child, collected below parent.db.
  Family family = MakeFamily("family");
  NameFamily(family, "/families/f", ParentNames::kAbsolute);
  const FamilyImages whole = ImagesOf(family);
  const FamilyImages below{{whole.members[1], whole.members[3]}, {-1, 0}, {whole.members[0]}};
  const std::vector<DbBuilder> results = ModelFamilyCollection(below);
  EXPECT_EQ(CompareFamily(below, ReadResults(results, below)), "");
}

TEST(TestkitFamily, CheckerAcceptsAByteCopyOfACollectedFamily) {
  // The collected family written to its folder and copied, as `cp -a family backup` does:
  // with relative names the copy opens from its own folder; with absolute names its
  // parent names lead to the originals, so the links are given.
  for (ParentNames names : {ParentNames::kAbsolute, ParentNames::kRelative}) {
    SCOPED_TRACE(names == ParentNames::kRelative ? "relative" : "absolute");
    TempDir dir;
    const std::string folder = dir.File("family");
    const std::string backup = dir.File("backup");
    Family family = MakeFamily("family");
    std::vector<std::string> paths = WriteFamily(family, folder, names);
    const FamilyImages before = ImagesOf(family);
    const std::vector<DbBuilder> results = ModelFamilyCollection(before);
    std::filesystem::create_directories(backup);
    std::vector<std::string> copies;
    for (size_t m = 0; m < paths.size(); ++m) {
      results[m].Write(paths[m]);
      copies.push_back(backup + "/" + family.members[m].name);
      std::filesystem::copy_file(paths[m], copies.back());
    }
    const FamilyImages copy = names == ParentNames::kRelative
                                  ? ReadFamily(copies, backup)
                                  : ReadFamily(copies, before.parent, backup);
    FamilyOptions options;
    options.folder = folder;
    std::vector<DbImage> after;
    for (const std::string& p : paths) after.push_back(ReadDatabase(p));
    EXPECT_EQ(CompareFamily(copy, after, options), "");
    // And the collection against the family as it was.
    EXPECT_EQ(CompareFamily(before, after, options), "");
  }
}

// The word reached from img's root by following word indexes.
Word At(const DbImage& img, const std::vector<Word>& path) {
  Word w = img.root();
  for (Word i : path) w = img.WordAt(w + 4 * i);
  return w;
}

// Zeroes an object with its length word, as if it had never been copied.
void Drop(DbBuilder& b, Addr obj) {
  const Word n = LengthOf(b.GetWord(obj - 4));
  for (Word i = 0; i <= n; ++i) b.SetWord(obj - 4 + 4 * i, 0);
}

TEST(TestkitFamily, CheckerCatchesFaultyFamilyCollections) {
  // Members of the named family: 0 parent.db, 1 child1.db, 2 child2.db, 3 grandchild.db.
  // Paths to words from the roots: child1.db root[0] is its links {dup2, only-child1
  // object, mutable, text, code}, root[1] its stack segment; grandchild.db root[0] its
  // links {child1.db's object, parent.db's object for it, ...}. After the collection
  // parent.db moved to child1.db's base and child1.db to parent.db's old one, so an old
  // parent address now lies inside child1.db.
  const Collected good = Collect({"family", 1});
  const std::vector<DbImage> after = good.After();
  const FamilyImages& before = good.before;
  using Edit = std::function<void(std::vector<DbBuilder>&)>;
  // Word `index` of the object at `path` from member m's root keeps its value from
  // before the collection.
  auto left_as_it_was = [&](size_t m, std::vector<Word> path, Word index) -> Edit {
    return [&, m, path, index](std::vector<DbBuilder>& r) {
      const Addr was = At(before.members[m], path) + 4 * index;
      r[m].SetWord(At(after[m], path) + 4 * index, before.members[m].WordAt(was));
    };
  };
  struct Case {
    const char* name;
    Edit edit;
    const char* expected;  // part of the message
  };
  const std::vector<Case> cases = {
      {"child pointer left at the old parent address", left_as_it_was(1, {0}, 3),
       "an object of the result /families/f/parent.db"},
      {"saved pc left at the old parent code", left_as_it_was(1, {1}, kSavedPc),
       "a code pointer into the result /families/f/parent.db"},
      {"grandchild pointer left at the old grandparent address", left_as_it_was(3, {0}, 1),
       "an object of the result /families/f/parent.db"},
      {"parent object that only a child reached dropped",
       [&](std::vector<DbBuilder>& r) {
         Drop(r[0], At(after[1], {0, 1}));
       },
       "has length word"},
      {"stale parent_created",
       [&](std::vector<DbBuilder>& r) {
         r[1].header().parent_created = before.members[0].header.created_date;
       },
       "child1.db's parent_created"},
      {"garbage left in a member", [&](std::vector<DbBuilder>& r) { r[3].Plain({ShortInt(7)}); },
       "not reachable"},
      {"parent name not the collected parent",
       [&](std::vector<DbBuilder>& r) { r[2].header().SetParentText("/families/old/parent.db"); },
       "not the collected parent"},
      {"a member on its parent's addresses",
       [&](std::vector<DbBuilder>& r) {
         r = ModelFamilyCollection(before, {0x6400000, 0x6400000, 0x4000000, 0xAC00000});
       },
       "overlaps its ancestor /families/f/parent.db"},
  };
  EXPECT_EQ(good.Check(), "");
  for (const Case& c : cases) {
    Collected bad = good;
    c.edit(bad.results);
    const std::string message = bad.Check();
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ":\n" << message;
  }
}

TEST(TestkitFamily, MergesInAParentAreFollowedFromItsChildren) {
  // -c in parent.db merges its duplicates dup1 (root[3]) and dup2 (root[4]), which
  // child1.db refers to: the result keeps dup1's copy, and both the parent's root and the
  // child lead there; dup2's copy (a holder, a string and three cells) is gone.
  const Collected good = Collect({"family", 1});
  const std::vector<DbImage> after = good.After();
  Collected merged = good;
  DbBuilder& p = merged.results[0];
  const Addr dup1 = At(after[0], {3});
  const Addr dup2 = At(after[0], {4});
  std::vector<Addr> gone = {dup2, At(after[0], {4, 0})};
  for (Addr cell = At(after[0], {4, 1}); cell != 1; cell = after[0].WordAt(cell + 4)) {
    gone.push_back(cell);
  }
  p.SetWord(after[0].root() + 16, dup1);
  merged.results[1].SetWord(At(after[1], {0}), dup1);
  for (Addr a : gone) Drop(p, a);

  EXPECT_NE(merged.Check().find("both copied to"), std::string::npos);
  GraphStats stats;
  merged.options.graph.shared = true;
  merged.options.graph.stats = &stats;
  EXPECT_EQ(merged.Check(), "");
  EXPECT_EQ(stats.merged, gone.size());
}

TEST(TestkitFamily, MkdbWritesAFamilyIntoAFolder) {
  TempDir dir;
  const std::string mkdb =
      (std::filesystem::path(HOARDSIFT_BINARY).parent_path() / "hoardsift-mkdb").string();
  const std::string folder = dir.File("fam");
  const std::string command =
      mkdb + " family-random --seed 3 --relative " + folder + " > " + dir.File("lines");
  ASSERT_EQ(std::system(command.c_str()), 0);
  const Family family = MakeFamily("family-random", 3);
  std::vector<std::string> paths;
  for (const FamilyMember& member : family.members) paths.push_back(folder + "/" + member.name);
  const FamilyImages read = ReadFamily(paths, folder);
  EXPECT_EQ(read.members[1].header.ParentText(), family.members[read.parent[1]].name);
  const std::vector<uint8_t> lines = ReadFileBytes(dir.File("lines"));
  EXPECT_EQ(static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')),
            family.members.size() + 1);
}

}  // namespace
}  // namespace tk
