// hoardsift-family on the test kit's families: every member, reopened by the test kit,
// holds from its root through its new parents the graph it held through its old ones, and
// nothing else; with and without -c (and -s); a dry run writes nothing and projects what
// the run writes; what the run refuses stops it before anything is written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "tests/support/family_run.h"

namespace hs {
namespace {

using test::FamilyOptionsFor;
using test::RunFamilyInProcess;
using test::WriteTestFamily;

struct Named {
  const char* name;
  uint64_t seed;
};
const Named kFamilies[] = {{"family", 1},        {"family-deep", 1},   {"family-deep", 2},
                           {"family-random", 1}, {"family-random", 2}, {"family-random", 3},
                           {"family-random", 4}, {"family-random", 5}};

struct Flags {
  std::vector<std::string> words;
  bool c, s;
};
const Flags kFlags[] = {{{}, false, false}, {{"-c"}, true, false}, {{"-cs"}, true, true}};

TEST(FamilyRun, EveryMemberOpensAndHoldsItsGraphWithAndWithoutSharing) {
  for (const Named& n : kFamilies) {
    for (const Flags& flags : kFlags) {
      SCOPED_TRACE(std::string(n.name) + " seed " + std::to_string(n.seed) + " flags " +
                   (flags.words.empty() ? "none" : flags.words[0]));
      auto f = WriteTestFamily(tk::MakeFamily(n.name, n.seed));
      // Each member has a mode of its own, which its result must carry.
      for (size_t m = 0; m < f->paths.size(); ++m) {
        ASSERT_EQ(chmod(f->paths[m].c_str(), 0600 | (m % 2 == 0 ? 040 : 004)), 0);
      }
      const test::InProcessRun run = RunFamilyInProcess(f->Args(flags.words));
      ASSERT_TRUE(run.completed) << run.outcome.out << run.outcome.err;
      tk::FamilyOptions options = FamilyOptionsFor(flags.c, flags.s);
      options.graph.no_duplicates = flags.c;
      EXPECT_EQ(test::CheckFamilyCollected(*f, options), "") << run.outcome.out;
      for (size_t m = 0; m < f->paths.size(); ++m) {
        struct stat st;
        ASSERT_EQ(stat(f->paths[m].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u | (m % 2 == 0 ? 040 : 004)) << f->paths[m];
      }
    }
  }
}

// Members of full size: the pages of their results' i areas go to the files while the
// copy goes on (some written again once changed), which the small families never reach.
TEST(FamilyRun, FullSizeMembersHoldTheirGraphs) {
  auto f = WriteTestFamily(tk::MakeFamily("family-full", 1));
  const test::InProcessRun run = RunFamilyInProcess(f->Args({}));
  ASSERT_TRUE(run.completed) << run.outcome.out << run.outcome.err;
  EXPECT_EQ(test::CheckFamilyCollected(*f, FamilyOptionsFor(false, false)), "") << run.outcome.out;
}

// A family whose members name their parents by file name opens with its folder as the
// current folder, and is collected from there.
TEST(FamilyRun, ParentsNamedByFileNameFromTheFamilysFolder) {
  auto f = WriteTestFamily(tk::MakeFamily("family-random", 6), tk::ParentNames::kRelative);
  const std::filesystem::path here = std::filesystem::current_path();
  std::filesystem::current_path(f->folder);
  const test::InProcessRun run =
      RunFamilyInProcess({"-c", std::filesystem::path(f->paths[0]).filename(), "."});
  std::filesystem::current_path(here);
  ASSERT_TRUE(run.completed) << run.outcome.out << run.outcome.err;
  EXPECT_EQ(test::CheckFamilyCollected(*f, FamilyOptionsFor(true, false, f->folder)), "");
}

// The sizes that a dry run's lines give, member by member.
std::vector<uint64_t> ProjectedSizes(const std::string& out) {
  static const std::regex line(R"(would write (\d+) bytes)");
  std::vector<uint64_t> sizes;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    sizes.push_back(std::stoull((*it)[1]));
  }
  return sizes;
}

// Every member byte for byte as written, and nothing beside them but what is allowed.
void ExpectUntouched(const test::WrittenFamily& f, const std::vector<std::string>& allowed = {}) {
  for (size_t m = 0; m < f.paths.size(); ++m) {
    EXPECT_EQ(tk::ReadFileBytes(f.paths[m]), f.bytes[m]) << f.paths[m] << " changed";
  }
  EXPECT_EQ(test::ExtraFiles(f), allowed);
}

TEST(FamilyRun, DryRunWritesNothingAndProjectsWhatTheRunWrites) {
  for (const Flags& flags : kFlags) {
    SCOPED_TRACE(flags.words.empty() ? "no flags" : flags.words[0]);
    auto f = WriteTestFamily(tk::MakeFamily("family"));
    std::vector<std::string> dry = flags.words;
    dry.push_back("-n");
    const test::InProcessRun preview = RunFamilyInProcess(f->Args(dry));
    ASSERT_TRUE(preview.completed) << preview.outcome.out << preview.outcome.err;
    ExpectUntouched(*f);
    const std::string& out = preview.outcome.out;
    for (const std::string& line :
         {"The family of " + f->paths[0] + ": 4 databases\n",
          "  generation 3  " + f->paths[3] + "  (parent " + f->paths[1] + ")\n",
          "Order: " + f->paths[0] + ", " + f->paths[1] + ", " + f->paths[2] + ", " + f->paths[3] +
              "\n",
          std::string("Dry run: nothing was written.\n")}) {
      EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
    }
    const std::vector<uint64_t> projected = ProjectedSizes(out);
    ASSERT_EQ(projected.size(), f->paths.size()) << out;

    const test::InProcessRun run = RunFamilyInProcess(f->Args(flags.words));
    ASSERT_TRUE(run.completed) << run.outcome.out << run.outcome.err;
    EXPECT_EQ(test::CheckFamilyCollected(*f, FamilyOptionsFor(flags.c, flags.s)), "");
    for (size_t m = 0; m < f->paths.size(); ++m) {
      EXPECT_EQ(std::filesystem::file_size(f->paths[m]), projected[m]) << f->paths[m];
    }
  }
}

// Where a family run must stop before it writes anything: a setup that spoils the folder
// of the named family, and the message.
struct Refusal {
  const char* what;
  std::function<std::vector<std::string>(test::WrittenFamily&)> spoil;  // the files it adds
  std::string message;                    // a part of the message; %F the folder
  std::vector<std::string> folders = {};  // the folders to give (names under dir); default the
                                          // family's
};

std::string Expand(std::string text, const test::WrittenFamily& f) {
  for (size_t at; (at = text.find("%F")) != std::string::npos;) text.replace(at, 2, f.folder);
  for (size_t at; (at = text.find("%D")) != std::string::npos;) text.replace(at, 2, f.dir.path());
  return text;
}

// A database of generation 2 beside the family's, made by hand.
tk::DbBuilder Stranger(const test::WrittenFamily& f, std::vector<tk::Word> root) {
  tk::DbBuilder b(tk::Layout::New(tk::kCandidateBases[1]), tk::kDefaultCreated);
  b.SetParent(f.paths[0], f.family.members[0].db.header().created_date);
  b.SetRoot(b.Plain(root));
  return b;
}

TEST(FamilyRun, WhatItRefusesStopsItBeforeAnythingIsWritten) {
  const Refusal refusals[] = {
      {"a file with the magic that cannot be read",
       [](test::WrittenFamily& f) {
         tk::WriteFileBytes(f.folder + "/broken.db",
                            std::vector<uint8_t>{'m', 'm', '1', '7', 0, 4});
         return std::vector<std::string>{"broken.db"};
       },
       "%F/broken.db is too short to be a mapped database"},
      {"a database whose parent cannot be found",
       [](test::WrittenFamily& f) {
         tk::DbBuilder b = Stranger(f, {tk::ShortInt(1)});
         b.SetParent(f.dir.File("gone.db"), 1);
         b.Write(f.folder + "/orphan.db");
         return std::vector<std::string>{"orphan.db"};
       },
       "%F/orphan.db: its parent %D/gone.db cannot be found"},
      {"a result of an earlier run",
       [](test::WrittenFamily& f) {
         tk::WriteFileBytes(f.paths[2] + "~", f.bytes[2]);
         return std::vector<std::string>{"child2.db~"};
       },
       "Can't continue: %F/child2.db~ already exists"},
      {"a descendant through a database outside the folders",
       [](test::WrittenFamily& f) {
         std::filesystem::create_directory(f.dir.File("other"));
         std::filesystem::rename(f.paths[3], f.dir.File("other/grandchild.db"));
         tk::WriteFileBytes(f.paths[3], f.bytes[3]);  // the family stays whole
         return std::vector<std::string>{};
       },
       "%D/other/grandchild.db descends from %F/parent.db through %F/child1.db, which is not "
       "in the folders given",
       {"other"}},
      {"a member whose graph holds a bad pointer",
       [](test::WrittenFamily& f) {
         Stranger(f, {tk::ShortInt(1), 0x0A000000}).Write(f.folder + "/bad.db");
         return std::vector<std::string>{"bad.db"};
       },
       "%F/bad.db: Bad pointer 0x0a000000"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    auto f = WriteTestFamily(tk::MakeFamily("family"));
    std::vector<std::string> added = r.spoil(*f);
    std::sort(added.begin(), added.end());
    std::vector<std::string> args = {f->paths[0]};
    if (r.folders.empty()) args.push_back(f->folder);
    for (const std::string& folder : r.folders) args.push_back(f->dir.File(folder));
    const test::InProcessRun run = RunFamilyInProcess(args);
    EXPECT_FALSE(run.completed);
    EXPECT_TRUE(run.outcome.ended);
    const std::string said = run.outcome.out + run.outcome.err;
    EXPECT_NE(said.find(Expand(r.message, *f)), std::string::npos) << said;
    ExpectUntouched(*f, added);
  }
}

// A journal that cannot be finished ends the run and is left standing, with every file as
// it was: one that is no journal, one that renames anything but a result over the file
// beside it (a journal put into a folder that others may write), one of another user, and
// one whose results are neither beside nor in place of the members.
TEST(FamilyRun, AJournalThatCannotBeFinishedIsLeftAsItIs) {
  const struct {
    const char* what;
    std::string text;  // %F the folder
    std::string message;
    bool foreign = false;  // owned by another user (root only)
  } cases[] = {
      {"not a journal", "hoardsift-family journal\nrename\n",
       "%F/parent.db.family is not a journal of hoardsift-family"},
      {"another file renamed",
       "hoardsift-family journal\nrename %F/child1.db %F/parent.db 1 1\nend\n",
       "%F/parent.db.family is not a journal of hoardsift-family"},
      {"a relative name", "hoardsift-family journal\nrename parent.db~ parent.db 1 1\nend\n",
       "%F/parent.db.family is not a journal of hoardsift-family"},
      {"another user's", "hoardsift-family journal\nrename %F/parent.db~ %F/parent.db 1 1\nend\n",
       "Can't finish %F/parent.db.family: it belongs to another user (uid 65534)", true},
      {"results gone", "hoardsift-family journal\nrename %F/parent.db~ %F/parent.db 1 1\nend\n",
       "Can't finish %F/parent.db.family: neither %F/parent.db~ nor %F/parent.db is the result it "
       "lists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.foreign && geteuid() != 0) continue;  // only root can give a file away
    auto f = WriteTestFamily(tk::MakeFamily("family"));
    const std::string text = Expand(c.text, *f);
    tk::WriteFileBytes(f->Journal(), std::vector<uint8_t>(text.begin(), text.end()));
    if (c.foreign) {
      ASSERT_EQ(chown(f->Journal().c_str(), 65534, 65534), 0);
    }
    const test::InProcessRun run = RunFamilyInProcess(f->Args({}));
    EXPECT_FALSE(run.completed);
    EXPECT_NE(run.outcome.out.find(Expand(c.message, *f)), std::string::npos) << run.outcome.out;
    ExpectUntouched(*f, {"parent.db.family"});
  }
}

// A member that does not open now is left out, named, and left as it is; the others are
// collected.
TEST(FamilyRun, AMemberThatDoesNotOpenNowIsLeftOutWithItsDescendants) {
  auto f = WriteTestFamily(tk::MakeFamily("family"));
  std::vector<uint8_t> child1 = f->bytes[1];
  child1[732] ^= 1;  // parent_created
  tk::WriteFileBytes(f->paths[1], child1);
  const test::InProcessRun run = RunFamilyInProcess(f->Args({}));
  ASSERT_TRUE(run.completed) << run.outcome.err;
  EXPECT_NE(run.outcome.err.find("note: " + f->paths[1] + " is left out: it does not open now"),
            std::string::npos)
      << run.outcome.err;
  EXPECT_NE(run.outcome.err.find("note: " + f->paths[3] + " is left out: its parent " +
                                 f->paths[1] + " is left out"),
            std::string::npos)
      << run.outcome.err;
  EXPECT_EQ(tk::ReadFileBytes(f->paths[1]), child1);
  EXPECT_EQ(tk::ReadFileBytes(f->paths[3]), f->bytes[3]);
  // The rest is the family of the parent and child2.
  tk::FamilyImages rest;
  rest.members = {f->before.members[0], f->before.members[2]};
  rest.parent = {-1, 0};
  const std::vector<tk::DbImage> after = {tk::ReadDatabase(f->paths[0]),
                                          tk::ReadDatabase(f->paths[2])};
  EXPECT_EQ(tk::CompareFamily(rest, after, FamilyOptionsFor(false, false)), "");
}

// A family made member by member at the bases given. Each member holds a string, a code
// segment, a stack segment whose saved pc and live stack return into its parent's code,
// references to the strings of its ancestors (those of the databases above the top too)
// and garbage that refers to them.
struct Planned {
  std::string name;
  int parent;
  tk::Addr base;
};
struct Above {
  tk::Addr text;
  std::string path;
  int32_t created;
};

tk::Family MadeFamily(const std::vector<Planned>& planned, const std::vector<Above>& above = {}) {
  tk::Family family;
  family.name = "made";
  std::vector<tk::Addr> texts;
  std::vector<tk::CodeSeg> code;
  for (size_t m = 0; m < planned.size(); ++m) {
    const Planned& p = planned[m];
    family.members.push_back({p.name, p.parent,
                              tk::DbBuilder(tk::Layout::New(p.base),
                                            tk::kDefaultCreated + 600 * static_cast<int32_t>(m))});
    tk::DbBuilder& b = family.members.back().db;
    std::vector<tk::Word> refs;
    for (int a = p.parent; a >= 0; a = planned[static_cast<size_t>(a)].parent) {
      refs.push_back(texts[static_cast<size_t>(a)]);
    }
    for (const Above& o : above) refs.push_back(o.text);
    texts.push_back(b.String("member " + p.name));
    tk::CodeSpec plan;
    plan.code = {0x00100000 + static_cast<tk::Word>(m), 0x00200000};
    plan.constants = {texts.back(), b.IoReturn(3)};
    code.push_back(b.Code(plan));
    const tk::CodeSeg& into = p.parent < 0 ? code.back() : code[static_cast<size_t>(p.parent)];
    tk::StackSpec stack;
    stack.saved_pc = into.CodePointer(1);
    stack.live = {into.CodePointer(0), texts.back(), 0};
    b.Plain(refs);  // garbage
    refs.push_back(b.Stack(stack).start);
    refs.push_back(code.back().start);
    b.SetRoot(b.Plain(refs));
  }
  if (!above.empty()) family.members[0].db.SetParent(above.front().path, above.front().created);
  return family;
}

// The databases above a family's top: a chain of them at the bases given, nearest first,
// written into dir.
std::vector<Above> WriteAbove(const std::string& dir, const std::vector<tk::Addr>& bases,
                              std::vector<tk::DbImage>* images) {
  std::vector<Above> above(bases.size());
  for (size_t i = bases.size(); i-- > 0;) {
    tk::DbBuilder b(tk::Layout::New(bases[i]),
                    tk::kDefaultCreated - 86400 + 10 * static_cast<int32_t>(i));
    above[i].text = b.String("above " + std::to_string(i));
    b.SetRoot(b.Plain({above[i].text}));
    above[i].path = dir + "/above" + std::to_string(i) + ".db";
    above[i].created = b.header().created_date;
    if (i + 1 < bases.size()) b.SetParent(above[i + 1].path, above[i + 1].created);
    b.Write(above[i].path);
  }
  for (const Above& a : above) images->push_back(tk::ReadDatabase(a.path));
  return above;
}

// What -c merges in a parent is one object for its children too: two objects of a child
// that differ only in naming one or the other of two merged objects (or code segments) of
// the parent are identical, and merge.
TEST(FamilyRun, SharingInAChildSeesWhatItsParentMerged) {
  tk::Family family;
  family.members.push_back(
      {"parent.db", -1, tk::DbBuilder(tk::Layout::New(tk::kCandidateBases[0]))});
  family.members.push_back(
      {"child.db", 0,
       tk::DbBuilder(tk::Layout::New(tk::kCandidateBases[1]), tk::kDefaultCreated + 600)});
  tk::DbBuilder& p = family.members[0].db;
  const tk::Addr twin1 = p.Plain({tk::ShortInt(1), p.String("twin")});
  const tk::Addr twin2 = p.Plain({tk::ShortInt(1), p.String("twin")});
  tk::CodeSpec plan;
  plan.code = {0x00300001, 0x00300002};
  plan.constants = {tk::ShortInt(5)};
  const tk::CodeSeg code1 = p.Code(plan);
  const tk::CodeSeg code2 = p.Code(plan);
  p.SetRoot(p.Plain({twin1, twin2, code1.start, code2.start}));
  tk::DbBuilder& c = family.members[1].db;
  tk::CodeSpec calls;
  calls.code = {0x00400001};
  calls.constants = {code1.CodePointer(1)};
  const tk::Addr calls1 = c.Code(calls).start;
  calls.constants = {code2.CodePointer(1)};
  const tk::Addr calls2 = c.Code(calls).start;
  c.SetRoot(c.Plain(
      {c.Plain({twin1, tk::ShortInt(2)}), c.Plain({twin2, tk::ShortInt(2)}), calls1, calls2}));
  auto f = WriteTestFamily(std::move(family));

  const test::InProcessRun run = RunFamilyInProcess(f->Args({"-c"}));
  ASSERT_TRUE(run.completed) << run.outcome.out << run.outcome.err;
  tk::FamilyOptions options = FamilyOptionsFor(true, false);
  options.graph.no_duplicates = true;
  std::vector<tk::GraphStats> stats;
  options.member_stats = &stats;
  EXPECT_EQ(test::CheckFamilyCollected(*f, options), "");
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[1].merged, 2u);  // one of the two plain objects, one of the code segments
}

// The first free base of each member in turn would leave none for the grandchild; the run
// finds the placement that serves all.
TEST(FamilyPlacement, TakesThePlacementThatServesTheWholeFamily) {
  test::TempDir dir;
  std::vector<tk::DbImage> outside;
  const std::vector<Above> above = WriteAbove(dir.path(), {tk::kCandidateBases[0]}, &outside);
  auto f = WriteTestFamily(MadeFamily({{"top.db", -1, tk::kCandidateBases[1]},
                                       {"child.db", 0, tk::kCandidateBases[2]},
                                       {"grandchild.db", 1, tk::kCandidateBases[3]}},
                                      above));
  f->before.outside = outside;
  const test::InProcessRun run = RunFamilyInProcess(f->Args({"-c"}));
  ASSERT_TRUE(run.completed) << run.outcome.out << run.outcome.err;
  EXPECT_EQ(test::CheckFamilyCollected(*f, FamilyOptionsFor(true, false)), "");
  // The first free base of each would put the top at base 2, the child at base 1 and the
  // grandchild nowhere; the child takes base 3 instead, and the grandchild base 1.
  const tk::Addr expected[] = {tk::kCandidateBases[2], tk::kCandidateBases[3],
                               tk::kCandidateBases[1]};
  for (size_t m = 0; m < f->paths.size(); ++m) {
    EXPECT_EQ(tk::ReadDatabase(f->paths[m]).header.header, expected[m]) << f->paths[m];
  }
  // The databases above are never written.
  for (const Above& a : above)
    EXPECT_EQ(tk::ReadDatabase(a.path).bytes, outside[&a - &above[0]].bytes);
}

// A family that needs more address ranges than there are ends before anything is written.
TEST(FamilyPlacement, NotEnoughAddressSpacesEndsTheRunBeforeAnythingIsWritten) {
  test::TempDir dir;
  std::vector<tk::DbImage> outside;
  const std::vector<Above> above =
      WriteAbove(dir.path(), {tk::kCandidateBases[1], tk::kCandidateBases[0]}, &outside);
  // The grandchild lies below the bases of new databases: its old chain opens, but its new
  // one needs a fifth base.
  auto f = WriteTestFamily(MadeFamily({{"top.db", -1, tk::kCandidateBases[2]},
                                       {"child.db", 0, tk::kCandidateBases[3]},
                                       {"grandchild.db", 1, 0x1000000}},
                                      above));
  const test::InProcessRun run = RunFamilyInProcess(f->Args({}));
  EXPECT_FALSE(run.completed);
  EXPECT_TRUE(run.outcome.ended);
  EXPECT_NE(run.outcome.out.find(f->paths[2] + ": Not enough address spaces"), std::string::npos)
      << run.outcome.out;
  ExpectUntouched(*f);
}

}  // namespace
}  // namespace hs
