// What every member must keep, worked out before anything is written: its own root, and
// every value that the reachable objects of its descendants hold into it (object pointers
// and code pointers alike). A descendant's reachable objects depend on its own
// descendants, so the members are walked bottom-up, the last of the run's order first,
// each read from its file without mapping it (members of one generation share their
// addresses): the walk of the heap rules, from its root and then from the values that its
// descendants hold into it, notes each value that leads into a member above it.
#pragma once

#include "family/plan.h"

namespace hs::family {

// Fills each member's references and reach. A member that cannot be read, or whose walk
// meets what the collection would stop at, ends the run with a message naming it. The top
// member's walk finds no reference that the run needs: with walk_top false it is read and
// checked as a file but not walked (its reach stays empty), and what its walk would find
// its collection finds, before any other member is touched.
void FindReferences(Family& family, bool walk_top);

}  // namespace hs::family
