// Databases that several tests run whole collections on.
#pragma once

#include <string>

#include "testkit/family.h"

namespace hs::test {

// A small database with a parent, exercising every path of a run at a few calls each:
// objects in both areas over several pages, garbage, equal strings and lists for the
// sharing pass (a level bucket that grows), code and stack segments with return
// addresses, interior pointers and I/O references, and pointers into the parent.
// Returns the parent's path (path + ".parent", absolute), as the database records it.
std::string WriteSampleChain(const std::string& path);

// A database whose copy takes a while: every word of a long live stack is a return
// address to the start of one long code segment, whose end marker the copy looks for
// each time; with list_cells, a list of that many cells gives the copy and the commit
// pages to write.
void WriteSlowDatabase(const std::string& path, int live_words = 16000, int list_cells = 0);

// The test kit's family `family` with work added to every member that makes its run take
// a while: a long code segment, a live stack of live_words return addresses into it and,
// below the top, into the parent's, and a list of list_cells cells.
tk::Family MakeSlowFamily(int live_words, int list_cells);

}  // namespace hs::test
