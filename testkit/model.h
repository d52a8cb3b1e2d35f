// Collections done by hand: what a correct run writes, made from the copy rules alone.
// Apart from the walk that orders the copy, nothing is shared with the graph checker, so
// that each checks the other; tests edit the results (DbBuilders) into faulty ones.
#pragma once

#include <cstdint>
#include <vector>

#include "testkit/builder.h"
#include "testkit/reader.h"

namespace tk {

// hoardsift on chain[0] (the rest its parents) into a new database at base: the objects
// that the root reaches, in the order of a depth-first copy, their words moved by the copy
// rules; the parent name and parent_created of the source.
DbBuilder ModelCollection(const std::vector<DbImage>& chain, Addr base);

// A family collection of before: each member into a new database at bases[m], or by
// default at the first base of a new database whose range holds the base of none of its
// collected ancestors, of the databases outside the family and of the member itself as
// it was (it is mapped while it is collected). Each result holds what the member's root
// and its descendants' reachable objects reach, in the order FamilyReachable gives (the
// root's graph first); references into member ancestors lead to their copies, others stay.
// Each result keeps its parent name, records its collected parent's creation time, and is
// created `later` seconds after the member was. Throws std::runtime_error when a member
// finds no free base.
std::vector<DbBuilder> ModelFamilyCollection(const FamilyImages& before,
                                             std::vector<Addr> bases = {}, int32_t later = 1000);

// The results as their files would read back, each with its member's path (the name whose
// old file it replaces).
std::vector<DbImage> ReadResults(const std::vector<DbBuilder>& results, const FamilyImages& before);

}  // namespace tk
