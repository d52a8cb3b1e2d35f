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

}  // namespace
}  // namespace hs
