// Where each member's result goes. A member is collected with only itself mapped (its
// parents are never entered: references into those collected before it are moved by
// their tables, into the top's ancestors kept), so its result needs a base of a new
// database whose range holds the base of none of: the member itself as it is, the results
// of its member ancestors, and the top's ancestors. That is the rule by which hoardsift
// places a target, with the member's new chain in place of its old one.
//
// Each member takes the first such base in the order in which hoardsift tries them, unless
// that leaves no base for one of its descendants while another would: the placement is the
// first in that order, member by member in the run's order, that places the whole family.
// When the first free base serves every member, that is what each gets.
#pragma once

#include "family/plan.h"

namespace hs::family {

// Fills family.bases; ends the run with "Not enough address spaces", naming the member,
// when no placement exists.
void PlaceFamily(Family& family);

}  // namespace hs::family
