// Families of databases: a database and the databases made against it, each a file in one
// folder that records its parent by path and the parent's creation time.
//
// Each member lies where new databases are placed: at the first base of a new database
// whose range holds the base of none of its ancestors. So a member of generation g (the
// top being 1) lies at kCandidateBases[g - 1], and all members of one generation share
// their addresses, as children made one after another against one parent do; they never
// open together, since none is an ancestor of another.
//
// How deep a chain can be: a database opens only where its range is clear of every
// database of its chain, and new databases are placed only at the 4 candidate bases, each
// range holding no other candidate's base. So a chain holds at most 4 databases (the top
// and 3 generations below it), kMaxChain, and a family collection, which places each
// member anew clear of its new chain, can place no deeper one either.
//
// Families (MakeFamily names):
//   family         parent.db; child1.db and child2.db, both at the parent's next base;
//                  grandchild.db, a child of child1.db. Code segments in the parent with
//                  return addresses into them in the children's stack segments (saved pc
//                  and live stack); I/O references in every member; duplicate immutable
//                  structures in the parent that -c merges, one of them referred to by
//                  child1.db, a third one only by child2.db; objects of the parent only a
//                  child reaches (a list, a code segment through a saved pc only), objects
//                  of child1.db only the grandchild reaches; references from the grandchild
//                  into its parent and its grandparent; garbage in every member, some of it
//                  the only thing that refers to an object of the parent.
//   family-deep    a chain of kMaxChain members, g1-1.db to g4-1.db, each with random
//                  contents and references into every ancestor (seeded).
//   family-random  2 to 7 members in a random tree of up to kMaxChain generations, named
//                  g<generation>-<n>.db, with contents as family-deep's (seeded).
//   family-full    family's four members, each also holding the contents of a full-size
//                  shape (full, used-dag, full-lists, full-trees) of which its root keeps
//                  half and only its descendants the other half: for measuring.
// In every family each member refers to objects and code of each of its ancestors, both
// ones that the ancestor's root reaches and ones that only descendants reach, and holds
// garbage that refers into its ancestors.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "testkit/builder.h"
#include "testkit/reader.h"

namespace tk {

constexpr int kMaxChain = static_cast<int>(std::size(kCandidateBases));

// How members record their parents: by absolute path, or by file name alone, which the
// run-time system resolves from its current folder: such a family opens with its folder
// as the current folder (and the checks take the folder to resolve names from).
enum class ParentNames { kAbsolute, kRelative };

struct FamilyMember {
  std::string name;  // file name in the family's folder
  int parent = -1;   // index of the parent member; -1 for the top
  DbBuilder db;
};

struct Family {
  std::string name;
  uint64_t seed = 1;
  std::vector<FamilyMember> members;  // generation by generation; member 0 is the top
  std::string folder;                 // where NameFamily put it

  // folder/name of member m.
  std::string Path(size_t m) const;
  // The number of ancestors of member m.
  int Depth(size_t m) const;
};

// The family names with a line of description each, in the order above.
const std::vector<std::pair<std::string, std::string>>& FamilyCatalog();
// Throws std::invalid_argument for an unknown name.
Family MakeFamily(const std::string& name, uint64_t seed = 1);

// Records in each member's header its parent's path in folder (absolute, or the file name
// alone) and the parent's creation time.
void NameFamily(Family& family, const std::string& folder, ParentNames names);
// NameFamily, then writes every member into folder (made when missing); returns the
// members' paths, by member.
std::vector<std::string> WriteFamily(Family& family, const std::string& folder,
                                     ParentNames names = ParentNames::kAbsolute);
// The family as its written files would read back (each image with its Path), without
// touching the disk.
FamilyImages ImagesOf(const Family& family);

// One line per member: "child1.db at 0x06400000, parent parent.db: 180 objects, 120 live
// (14 reached only from descendants), 2048 live bytes, 560 garbage bytes"; a last line
// names a walk error, if any.
std::vector<std::string> FamilySummary(const Family& family);

}  // namespace tk
