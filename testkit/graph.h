// Graph checks on database images, built from the copy rules of the object format.
//
// CompareGraphs pairs the objects reachable from the source's root with those reachable
// from the result's root (a bisimulation, with an explicit work stack) and checks every
// word by what a collection does to it:
//   - zero stays zero; in plain word objects the source nil becomes the result nil;
//     short integers stay; in code-segment constants and stack segments a word with
//     bit 0 set stays as it is even when it equals the nil;
//   - an object pointer into the source pairs with a result object of the same length
//     word (stack segments lose MUTABLE_BIT and lie in the i area; mutable objects lie
//     in the m area, all others in the i area); pointers into a parent stay equal;
//   - I/O pointers and return addresses go to the entry of the same number in the
//     result's I/O area;
//   - code pointers into source code segments (found by the end marker and offset word)
//     go to the same offset in the paired segment; others stay equal;
//   - interior pointers of stack segments (saved sp, handler, registers, live stack)
//     keep their offset; the saved pc is always a code pointer;
//   - an ENTRY_WORD_BIT segment's word 0 holds the address of its own word 1;
//   - raw data, code words and the rest of code segments, stack word 0, the register
//     count and dead words are equal.
// A source object pairs with one result object; without `shared` no two source objects
// pair with one result object. The reached result objects must not overlap, every other
// word of the result's used parts must be zero and each area's pointer must end the last
// page that its objects need; CheckCopyOrder adds that they lie in the order of a
// depth-first copy. The result's header must be a new database's (layout, I/O record) at
// a base clear of the source chain's, naming the source's parent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testkit/reader.h"

namespace tk {

struct AreaCount {
  uint64_t objects = 0;
  uint64_t bytes = 0;  // length words included
};

// One word that differs from what the copy rules expect.
struct WordDiff {
  const DbImage* source = nullptr;
  const DbImage* result = nullptr;
  Addr source_object = 0;
  Addr result_object = 0;
  Word source_length_word = 0;
  Word index = 0;  // word index in the object
  Word source_word = 0;
  Word result_word = 0;
};
using Tolerance = std::function<bool(const WordDiff&)>;

struct GraphStats {
  AreaCount source[2];  // distinct source objects reached, by area (i, m)
  AreaCount result[2];  // distinct result objects reached, by area (i, m)
  uint64_t merged = 0;  // source objects that paired with a result object already paired
};

struct GraphOptions {
  // A -c result: several immutable source objects (not stack segments, nor one-word
  // objects holding 1) may pair with one result object, when they are identical: equal
  // length words and words, but for pointers to objects merged in turn, and with no
  // merge resting on itself through a cycle.
  bool shared = false;
  // Also run CheckNoDuplicates on the result.
  bool no_duplicates = false;
  // Also run CheckCopyOrder on the result.
  bool copy_order = false;
  // Consulted for each word that differs; true accepts the difference and follows
  // neither word.
  Tolerance tolerate;
  GraphStats* stats = nullptr;  // filled when set
};

// "" when the result is a collection of the source (source_chain[0] is the collected
// database, the rest its parents): a database committed once with the header described
// above, whose used parts hold the source's graph reachable from its root and nothing
// else; else the first difference, with its path from the root where it lies in the
// graph. A source that breaks the format (a bad pointer, a code pointer without segment,
// a malformed stack segment) is reported as such.
std::string CompareGraphs(const std::vector<DbImage>& source_chain, const DbImage& result,
                          const GraphOptions& options = {});

// Accepts the words that the sharing pass's -s flag overwrites with the short integer 1
// in code segments: the first constant, and the word three after the end marker; never
// the constant count.
Tolerance AllowStrippedCodeWords();

struct ReachStats {
  AreaCount area[2];
  std::vector<Addr> order;  // with keep_order: objects in the order a copy first reaches them
  std::string error;        // "" or the first malformed word met
  uint64_t objects() const { return area[0].objects + area[1].objects; }
  uint64_t bytes() const { return area[0].bytes + area[1].bytes; }
};

// The objects of chain[0] reachable from its root, without entering parents.
ReachStats Reachable(const std::vector<DbImage>& chain, bool keep_order = false);
ReachStats Reachable(const DbImage& image, bool keep_order = false);  // without parents

// "" when the result's areas hold exactly its reachable objects, back to back from each
// area's bottom in the order in which a depth-first copy from the root allocates them
// (mutable ones in the m area, all others in the i area), followed by zero words up to a
// pointer at the end of the last page in use.
std::string CheckCopyOrder(const DbImage& result);

// --- Families ---
//
// CompareFamily holds the members of a family after a family collection against the
// members before it. Each member's graph is walked from its root, following references
// into its parents, and paired with the result's, by the same rules as CompareGraphs:
// a reference into a member ancestor pairs with an object of that ancestor's result (a
// code pointer at the same offset in the paired segment), so an object of a parent is
// paired with one result object whichever member reaches it; references into the top
// member's ancestors outside the family stay equal; nil and I/O entries go by each
// database's own values. With graph.shared, identical immutable objects of one member
// may be merged, as -c does. Then:
//   - no garbage: every result holds exactly the objects paired with it, which are those
//     that its own root or the reachable objects of its descendants reach (an object of a
//     parent that only a child reaches stays), every other word of its used parts zero
//     and each area's pointer at the end of the last page they need;
//   - headers: each result is a new database committed once; a member's parent field
//     names its collected parent (relative names resolved from folder) and its
//     parent_created is that parent's created_date; the top member keeps its parent name
//     and the creation time of its parent outside the family; each result's range is
//     clear of the ranges of its new chain (its collected ancestors and the databases
//     outside), so that it opens; the members before the collection opened too;
//   - graph.copy_order, for each member: the objects that its own root reaches lie at the
//     start of its areas in the order of a depth-first copy from the root (a collection
//     copies from the root first); when they are all of its objects (no descendant reaches
//     further ones), also that nothing follows them. The order in which references from
//     descendants are copied is the collection's choice and is not checked;
//   - graph.no_duplicates: CheckNoDuplicates on each result (from its own root).
// graph.stats gets the totals over the members, member_stats each member's figures.
struct FamilyOptions {
  GraphOptions graph;
  std::string folder;  // where relative parent names are resolved from; "" the current folder
  std::vector<GraphStats>* member_stats = nullptr;  // filled, by member, when set
};

// "" when after[m] (the result of before.members[m], its path the name the member is
// opened by) is a correct family collection of before, else the first difference, with
// the member it concerns and its path from the root.
std::string CompareFamily(const FamilyImages& before, const std::vector<DbImage>& after,
                          const FamilyOptions& options = {});

// For each member, the objects that its root or the reachable objects of its descendants
// reach, in the order in which a walk from the members' roots, parents before children,
// first reaches them: the member's own graph in the order of a depth-first copy, then
// what its descendants add, each reference from them a further root in turn. The error
// of each is that of the whole walk.
std::vector<ReachStats> FamilyReachable(const FamilyImages& family, bool keep_order = false);

// "" when no two distinct reachable immutable objects of the result are identical
// (length word and every word), else the first pair. Stack segments and one-word objects
// holding 1, which sharing never merges, are left out. Meant for acyclic immutable
// structure: objects on cycles can be identical without being merged.
std::string CheckNoDuplicates(const DbImage& result);

}  // namespace tk
