// hoardsift-inspect on families of databases: children lists the files whose parent chain
// it cannot follow, check names a parent collected without its child, and same --deep
// holds a member of a collected family against a backup taken with its family. The
// families are the test kit's, their collections made by hand (testkit/model.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "inspect/commands.h"
#include "platform/sys.h"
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

// Opens of the files named fail with EACCES while it lives, as for files the user may not
// read (the tests may run as root, who reads every file).
class Unreadable {
 public:
  explicit Unreadable(std::vector<std::string> paths) {
    paths_ = std::move(paths);
    g_sys.open = [](const char* path, int flags, mode_t mode) {
      for (const std::string& p : paths_) {
        if (p == path) {
          errno = EACCES;
          return -1;
        }
      }
      return kRealSysCalls.open(path, flags, mode);
    };
  }
  ~Unreadable() { g_sys.open = kRealSysCalls.open; }
  Unreadable(const Unreadable&) = delete;
  Unreadable& operator=(const Unreadable&) = delete;

 private:
  static inline std::vector<std::string> paths_;
};

// A database whose header names the parent path (which need not exist).
void WriteChild(const std::string& path, const std::string& parent) {
  tk::DbBuilder b(tk::Layout::New(tk::kCandidateBases[1]));
  b.SetParent(parent, tk::kDefaultCreated);
  b.SetRoot(b.Plain({tk::ShortInt(1)}));
  b.Write(path);
}

TEST(InspectChildren, FilesWhoseChainCannotBeFollowedAreListedAndMakeTheStatusTwo) {
  test::TempDir dir;
  const std::string fam = dir.File("fam"), other = dir.File("other");
  tk::Family family = tk::MakeFamily("family");
  const std::vector<std::string> paths = tk::WriteFamily(family, fam);
  const std::string parent = paths[0];
  std::filesystem::create_directories(other);
  // Beside the family: a database that begins like one but is cut short, a link whose
  // file is gone, a file that is no database, one that cannot be opened, children of
  // parents that cannot be found (by absolute and by relative name, and two generations
  // up) and of a parent that cannot be opened.
  std::vector<uint8_t> head = tk::ReadFileBytes(paths[1]);
  head.resize(100);
  tk::WriteFileBytes(fam + "/short.db", head);
  std::filesystem::create_symlink(dir.File("nowhere"), fam + "/dangling.db");
  tk::WriteFileBytes(fam + "/notes.txt", std::vector<uint8_t>{'h', 'i'});
  std::filesystem::copy_file(paths[2], fam + "/locked.db");
  WriteChild(fam + "/orphan.db", dir.File("gone/parent.db"));
  WriteChild(fam + "/rel.db", "no-such-parent-14.db");
  WriteChild(other + "/mid.db", other + "/missing.db");
  WriteChild(fam + "/via.db", other + "/mid.db");
  WriteChild(other + "/locked-parent.db", "");
  WriteChild(fam + "/above-locked.db", other + "/locked-parent.db");

  inspect::Options o;
  o.command = "children";
  o.args = {parent, fam};
  std::string text, json;
  int status = 0, json_status = 0;
  {
    const Unreadable locked({fam + "/locked.db", other + "/locked-parent.db"});
    status = inspect::ChildrenCommand(o, text);
    o.json = true;
    json_status = inspect::ChildrenCommand(o, json);
  }
  EXPECT_EQ(status, 2);
  EXPECT_EQ(json_status, 2);
  const std::string none = "No such file or directory";
  EXPECT_EQ(text, parent + " (created " + DateText(family.members[0].db.header().created_date) +
                      "): 3 databases have it in the parent chain:\n"
                      "    " +
                      fam +
                      "/child1.db  child\n"
                      "    " +
                      fam +
                      "/child2.db  child\n"
                      "    " +
                      fam + "/grandchild.db  grandchild, through " + tk::NormalPath(paths[1]) +
                      "\n"
                      "Collecting " +
                      parent +
                      " gives it a new creation time: these databases will "
                      "no longer open.\n"
                      "7 files could not be followed up their parent chains; each may have " +
                      parent +
                      " in it:\n"
                      "    " +
                      fam + "/above-locked.db  could not be read: its parent " + other +
                      "/locked-parent.db: Permission denied\n"
                      "    " +
                      fam + "/dangling.db  could not be read: " + none +
                      "\n"
                      "    " +
                      fam +
                      "/locked.db  could not be read: Permission denied\n"
                      "    " +
                      fam + "/orphan.db  parent not found: its parent " +
                      dir.File("gone/parent.db") + ": " + none +
                      "\n"
                      "    " +
                      fam + "/rel.db  parent not found: its parent no-such-parent-14.db: " + none +
                      " (a relative name, taken from the current folder)\n"
                      "    " +
                      fam +
                      "/short.db  could not be read: it is too short to be a mapped "
                      "database\n"
                      "    " +
                      fam + "/via.db  parent not found: " + other +
                      "/missing.db, the parent "
                      "of " +
                      other + "/mid.db: " + none + "\n");

  const Json j = Json::Parse(json);
  EXPECT_FALSE(j["complete"].Bool());
  EXPECT_EQ(j["dependents"].size(), 3u);
  ASSERT_EQ(j["unfollowed"].size(), 7u);
  const Json& via = j["unfollowed"][6];
  EXPECT_EQ(via["path"].String(), fam + "/via.db");
  EXPECT_EQ(via["status"].String(), "parent not found");
  EXPECT_EQ(via["file"].String(), other + "/missing.db");
  EXPECT_EQ(via["reason"].String(), none);
  ASSERT_EQ(via["through"].size(), 1u);
  EXPECT_EQ(via["through"][0].String(), other + "/mid.db");
  EXPECT_EQ(j["unfollowed"][2]["status"].String(), "could not be read");

  // With no child found the listing does not say that there is none; the program itself
  // ends with status 2 too.
  const Ran leaf = Inspect({"children", paths[3], fam});
  EXPECT_EQ(leaf.status, 2) << leaf.err;
  EXPECT_EQ(leaf.out.rfind("No database that could be followed in the folders given has " +
                               paths[3] + " in its parent chain.\n5 files could not be followed",
                           0),
            0u)
      << leaf.out;
  // Without such files the listing is complete, as before.
  const Ran missing = Inspect({"children", "--json", parent, other + "/none"});
  EXPECT_EQ(missing.status, 1);  // a folder that cannot be read is no listing at all
  std::filesystem::create_directories(other + "/empty");
  const Ran empty = Inspect({"children", "--json", parent, other + "/empty"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_TRUE(Json::Parse(empty.out)["complete"].Bool());
}

// The word reached from img's root by following word indexes.
Word At(const tk::DbImage& img, const std::vector<Word>& path) {
  Word w = img.root();
  for (Word i : path) w = img.WordAt(w + 4 * i);
  return w;
}

TEST(InspectCheck, AParentCollectedWithoutItsChildIsParentMoved) {
  test::TempDir dir;
  // The named family with its parent collected alone by hoardsift: the parent takes the
  // first free range after its own, where its children lie.
  const std::string fam = dir.File("fam");
  tk::Family family = tk::MakeFamily("family");
  const std::vector<std::string> paths = tk::WriteFamily(family, fam);
  const Ran collected = test::Collect({paths[0]});
  ASSERT_EQ(collected.status, 0) << collected.out;
  const Addr moved_to = tk::ReadDatabase(paths[0]).header.header;
  ASSERT_EQ(moved_to, tk::ReadDatabase(paths[1]).header.header);
  const std::string parent = tk::NormalPath(paths[0]);
  for (size_t m : {1, 3}) {
    SCOPED_TRACE(paths[m]);
    const Ran ran = Inspect({"check", paths[m]});
    EXPECT_EQ(ran.status, 2) << ran.out << ran.err;
    EXPECT_EQ(ran.err, "");
    const std::string child = m == 1 ? paths[1] : tk::NormalPath(paths[1]);
    EXPECT_TRUE(
        Contains(ran.out, "parent-moved: " + child + " requires parent " + parent + " created at "))
        << ran.out;
    EXPECT_TRUE(Contains(ran.out, "but it was created later, at ")) << ran.out;
    EXPECT_TRUE(Contains(ran.out, " and lies on the addresses of " + child + " (0x06400000)"))
        << ran.out;
    EXPECT_TRUE(Contains(ran.out, "To open " + paths[m] + " again, restore " + parent +
                                      " from a backup taken before that and collect it with its "
                                      "family: hoardsift-family " +
                                      parent + " " + fam))
        << ran.out;
    // The references into the moved parent are counted in it, not listed one by one.
    EXPECT_TRUE(Contains(ran.out, " values reachable from the root of " + paths[m] + " lead "))
        << ran.out;
    EXPECT_FALSE(Contains(ran.out, "bad-pointer")) << ran.out;
    EXPECT_TRUE(Contains(ran.out, "1 problem found")) << ran.out;
    const Ran json = Inspect({"check", "--json", paths[m]});
    EXPECT_EQ(json.status, 2);
    const Json j = Json::Parse(json.out);
    ASSERT_EQ(j["problems"].size(), 1u);
    EXPECT_EQ(j["problems"][0]["kind"].String(), "parent-moved");
    EXPECT_EQ(j["problems"][0]["address"].Number(), moved_to);
    EXPECT_EQ(j["problems"][0]["path"].size(), 0u);
  }

  // A parent collected clear of its child's addresses, or made anew earlier than the child
  // records: what the references into it lead to tells the two apart.
  struct Case {
    const char* what;
    Addr base;       // where the parent lies afterwards
    int32_t change;  // of its creation time
    const char* kind;
    const char* folded;  // in the message, or "" for none
  };
  const Case cases[] = {
      {"collected clear of the child", tk::kCandidateBases[2], 1000, "parent-moved",
       " (3 values reachable from the root of "},
      {"an older database in its place", tk::kCandidateBases[0], -100, "parent-timestamp", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tk::DbBuilder p(tk::Layout::New(tk::kCandidateBases[0]));
    const Addr a = p.Plain({tk::ShortInt(1)});
    const Addr b = p.String("parent");
    p.SetRoot(p.Plain({a, b}));
    p.Write(dir.File("p.db"));
    tk::DbBuilder child(tk::Layout::New(tk::kCandidateBases[1]));
    child.SetParent(dir.File("p.db"), p.header().created_date);
    child.SetRoot(child.Plain({a, b, a, tk::ShortInt(3)}));
    child.Write(dir.File("c.db"));
    tk::DbBuilder after = tk::ModelCollection({tk::ReadDatabase(dir.File("p.db"))}, c.base);
    after.header().created_date += c.change;
    after.Write(dir.File("p.db"));

    const Ran ran = Inspect({"check", "--json", dir.File("c.db")});
    EXPECT_EQ(ran.status, 2) << ran.out << ran.err;
    const Json j = Json::Parse(ran.out);
    ASSERT_EQ(j["problems"].size(), 1u) << ran.out;
    EXPECT_EQ(j["problems"][0]["kind"].String(), c.kind);
    const std::string message = j["problems"][0]["message"].String();
    EXPECT_FALSE(Contains(message, "lies on the addresses")) << message;
    if (*c.folded != '\0') {
      EXPECT_TRUE(Contains(message, std::string(c.folded) + dir.File("c.db") + " lead outside"))
          << message;
    }
  }
}

// A family written with its parent names into dir/family, a copy of it in dir/backup
// taken before the collection, and the family collected by hand into dir/family, edited
// first by edit.
struct Collected {
  std::string folder, backup;
  std::vector<std::string> names;  // the members' file names
  tk::FamilyImages before;
  std::vector<tk::DbImage> after;  // as collected, before edit
  std::string Member(size_t m) const { return folder + "/" + names[m]; }
  std::string Copy(size_t m) const { return backup + "/" + names[m]; }
};

using Edit = std::function<void(const Collected&, std::vector<tk::DbBuilder>&)>;

Collected CollectByHand(const test::TempDir& dir, tk::ParentNames parent_names,
                        const Edit& edit = nullptr) {
  Collected c{dir.File("family"), dir.File("backup"), {}, {}, {}};
  tk::Family family = tk::MakeFamily("family");
  const std::vector<std::string> paths = tk::WriteFamily(family, c.folder, parent_names);
  std::filesystem::copy(c.folder, c.backup);
  for (const tk::FamilyMember& member : family.members) c.names.push_back(member.name);
  c.before = tk::ImagesOf(family);
  std::vector<tk::DbBuilder> results = tk::ModelFamilyCollection(c.before);
  c.after = tk::ReadResults(results, c.before);
  if (edit) edit(c, results);
  for (size_t m = 0; m < paths.size(); ++m) results[m].Write(paths[m]);
  return c;
}

// Runs the real program from the folder given.
Ran InspectFrom(const std::string& folder, const std::vector<std::string>& args) {
  const std::string here = std::filesystem::current_path().string();
  std::filesystem::current_path(folder);
  Ran ran = Inspect(args);
  std::filesystem::current_path(here);
  return ran;
}

TEST(InspectSame, DeepHoldsEachMemberAgainstABackupTakenWithItsFamily) {
  for (tk::ParentNames names : {tk::ParentNames::kAbsolute, tk::ParentNames::kRelative}) {
    const bool relative = names == tk::ParentNames::kRelative;
    SCOPED_TRACE(relative ? "relative names" : "absolute names");
    test::TempDir dir;
    const Collected c = CollectByHand(dir, names);
    for (size_t m = 0; m < c.names.size(); ++m) {
      SCOPED_TRACE(c.names[m]);
      // Relative names are taken from the current folder: the family's own, for the
      // collected member; the backup's parents are read beside it.
      const std::vector<std::string> args = {
          "same", "--deep", "--backup", "--json", c.Copy(m), relative ? c.names[m] : c.Member(m)};
      const Ran ran = relative ? InspectFrom(c.folder, args) : Inspect(args);
      ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
      const Json j = Json::Parse(ran.out);
      EXPECT_TRUE(j["same"].Bool());
      // Its own objects are those the test kit reaches from its root; each parent is read
      // from the backup, and the objects of it that the member reaches are compared too.
      const Json& chain = j["chain"];
      std::vector<tk::DbImage> with_parents = {c.before.members[m]};
      size_t level = 1;
      for (int p = c.before.parent[m]; p >= 0; p = c.before.parent[p], ++level) {
        with_parents.push_back(c.before.members[p]);
        ASSERT_LT(level, chain.size());
        EXPECT_EQ(chain[level]["first"].String(), c.Copy(p));
        EXPECT_FALSE(chain[level]["same_file"].Bool());
        EXPECT_GT(chain[level]["objects"].Number(), 0);
      }
      EXPECT_EQ(chain.size(), level);
      EXPECT_EQ(chain[0]["objects"].Number(),
                static_cast<int64_t>(tk::Reachable(with_parents).objects()));
    }
    // Without --backup the backup's parents are the collected ones (absolute names), or
    // with relative names the folder's: neither is the parent the copy was made against.
    const Ran stale = Inspect({"same", "--deep", c.Copy(1), c.Member(1)});
    EXPECT_EQ(stale.status, 1);
    if (!relative) {
      EXPECT_TRUE(Contains(stale.err, "--backup reads the first")) << stale.err;
    }
  }

  // A family below an ancestor outside it: child1.db and its child collected below
  // parent.db, which stays; it is one file in both chains.
  test::TempDir dir;
  const std::string folder = dir.File("family"), backup = dir.File("backup");
  tk::Family family = tk::MakeFamily("family");
  const std::vector<std::string> paths = tk::WriteFamily(family, folder);
  const tk::FamilyImages whole = tk::ImagesOf(family);
  const tk::FamilyImages below{{whole.members[1], whole.members[3]}, {-1, 0}, {whole.members[0]}};
  std::filesystem::create_directories(backup);
  for (size_t m : {1, 3}) std::filesystem::copy(paths[m], backup);
  const std::vector<tk::DbBuilder> results = tk::ModelFamilyCollection(below);
  results[0].Write(paths[1]);
  results[1].Write(paths[3]);
  const Ran ran = Inspect({"same", "--deep", "--backup", backup + "/grandchild.db", paths[3]});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_TRUE(Contains(ran.out, " hold the same reachable graph through their parents: "))
      << ran.out;
  EXPECT_TRUE(
      Contains(ran.out, "\n    " + backup + "/child1.db and " + tk::NormalPath(paths[1]) + ": "))
      << ran.out;
  EXPECT_TRUE(Contains(ran.out, "\n    " + tk::NormalPath(paths[0]) +
                                    ", one file in both: its objects compared by address\n"))
      << ran.out;
}

TEST(InspectSame, DeepFindsInTheParentsWhatTheMembersOwnGraphsDoNotShow) {
  // Members: 0 parent.db, 1 child1.db, 2 child2.db, 3 grandchild.db. child1.db's root[0]
  // is its links {dup2, the only-child1 object, ...} into parent.db; parent.db's root[3]
  // and root[4] are its duplicates dup1 and dup2, child2.db's stack segment (root[0])
  // holds the third, dup3, in its first register.
  struct Case {
    const char* what;
    Edit edit;
    size_t member;
    const char* found;  // in the difference
  };
  const Case cases[] = {
      {"a word of a parent object that only child1.db reaches",
       [](const Collected& c, std::vector<tk::DbBuilder>& r) {
         // only-child1 = {text, a mutable {42}}
         const Addr mutable_object = c.after[0].WordAt(At(c.after[1], {0, 1}) + 4);
         r[0].SetWord(mutable_object, tk::ShortInt(43));
       },
       1, "word 0 holds 0x00000055 in the first and 0x00000057 in the second"},
      {"a reference of child1.db left at the old parent address",
       [](const Collected& c, std::vector<tk::DbBuilder>& r) {
         const Addr links = At(c.after[1], {0});
         r[1].SetWord(links + 12, c.before.members[1].WordAt(At(c.before.members[1], {0}) + 12));
       },
       1, "word 3 holds "},
      {"the duplicates merged as -c merges them, without --shared",
       [](const Collected& c, std::vector<tk::DbBuilder>& r) {
         const Addr dup1 = At(c.after[0], {3});
         r[0].SetWord(c.after[0].root() + 16, dup1);
         r[1].SetWord(At(c.after[1], {0}), dup1);
         r[2].SetWord(At(c.after[2], {0}) + 4 * tk::kFirstRegister, dup1);
       },
       2, " of the first are both object "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const Collected f = CollectByHand(dir, tk::ParentNames::kAbsolute, c.edit);
    const Ran ran = Inspect({"same", "--deep", "--backup", f.Copy(c.member), f.Member(c.member)});
    EXPECT_EQ(ran.status, 2) << ran.out << ran.err;
    EXPECT_TRUE(Contains(ran.out, c.found)) << ran.out;
    if (c.member == 1) {
      // parent.db's own graph does not show either.
      const Ran parent = Inspect({"same", f.Copy(0), f.Member(0)});
      EXPECT_EQ(parent.status, 0) << parent.out << parent.err;
    }
    if (std::string(c.found) == " of the first are both object ") {
      // With --shared the merges are accepted: the holder, its string and its 3 cells.
      const Ran shared =
          Inspect({"same", "--deep", "--backup", "--shared", "--json", f.Copy(2), f.Member(2)});
      EXPECT_EQ(shared.status, 0) << shared.out << shared.err;
      EXPECT_EQ(Json::Parse(shared.out)["merged"].Number(), 5);
    }
  }
}

}  // namespace
}  // namespace hs
