// Deterministic generators of valid databases. The same name, fraction and seed give
// the same file on every run; print the seed with any failure.
//
// Shapes (MakeShape names):
//   demo     a small database with a parent, garbage, code and stack segments,
//            mutable objects, I/O references and duplicates
//   lists    long lists: forward and backward layouts, mutable cells, one-word cells,
//            lists of strings, garbage between cells
//   trees    wide trees, one very wide node
//   dags     nodes shared by several parents
//   cycles   rings, self loops, cycles through mutable objects
//   strings  strings and raw data of every raw kind
//   code     code segments with constants and return addresses between them
//   stacks   stack segments with interior pointers, registers, dead words, live stacks
//   mutable  mutable objects, arrays, cycles and byte arrays
//   io       I/O references in a database whose I/O area and nil differ from a new one's
//   parent   a parent database and a child pointing into it
//   garbage  about half garbage, interleaved with live objects and pointing at them
//   dups     many identical immutable structures (and mutable ones that must stay apart)
//   mixed    a random mixture of all of the above, small (fuzzing seeds)
//   deep     a list of 4 million one-word cells (scaled by the fraction)
//   full     the target layout's areas nearly full: about 32 MB of small immutable objects
//            in the i area, a few MB in the m area, millions of objects, 30-50 % garbage
//   full-lists, full-trees, full-dups
//            the same sizes and garbage made of long lists, of wide trees, and of many
//            identical structures (for the sharing pass)
//   used-dag, used-lists, used-dups
//            full size with a used heap's layout: objects made over a long time, pointing
//            back to objects made before them anywhere in the area, 40 % garbage between,
//            so that a walk from the root visits them in no order of their addresses:
//            a dag (word 0 of each node in one of 16 chains woven through the area, the
//            other words to random earlier objects), lists whose cells lie all over the
//            area, and the structures of full-dups all over the area
// The fraction scales sizes (1/8, 1/2 and 1 for benchmarks); every shape fits a new
// database's layout, so its live part fits a collection's target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testkit/builder.h"

namespace tk {

// Where shapes place their databases.
constexpr Addr kShapeBase = 0x4000000;
constexpr Addr kShapeParentBase = 0x6400000;

struct Shape {
  std::string name;
  uint64_t seed = 1;
  double fraction = 1;
  DbBuilder db;
  std::optional<DbBuilder> parent;  // written beside the database by WriteShape
};

// The shape names with a line of description each, in the order above.
const std::vector<std::pair<std::string, std::string>>& ShapeCatalog();
// Throws std::invalid_argument for an unknown name or a fraction outside (0, 1].
Shape MakeShape(const std::string& name, double fraction = 1, uint64_t seed = 1);

// Fills b (the layout of a new database, at any base) with the contents of the full-size
// shape of that name (full, full-lists, full-trees, full-dups, used-dag, used-lists,
// used-dups) at the fraction given, garbage included, and returns the word that keeps them
// alive, for a root to hold. Throws std::invalid_argument for another name.
Word FullSizeContents(DbBuilder& b, const std::string& name, double fraction, uint64_t seed);

// Places in b a random small mixture of the shapes' pieces (the contents of the `mixed`
// shape without a parent, garbage among them at a random chance) and returns the words
// that keep them alive, for a root to hold.
std::vector<Word> MixedPieces(DbBuilder& b, uint64_t seed);

// The parent file of a shape written at path: path + ".parent", made absolute.
std::string ParentPathFor(const std::string& path);
// Writes the parent (if any) at ParentPathFor(path), records it as the database's parent
// (path and creation time), then writes the database at path.
void WriteShape(Shape& shape, const std::string& path);

struct ShapeSummary {
  uint64_t objects = 0;  // placed in the database's areas
  uint64_t live_objects = 0;
  uint64_t live_bytes = 0;  // length words included
  uint64_t garbage_bytes = 0;
  std::string error;  // from the reachability walk; "" for a valid shape
};
ShapeSummary Summarize(const Shape& shape);
// "demo (seed 1, fraction 1): 412 objects, 250 live; 6120 live bytes, 3984 garbage bytes"
std::string SummaryLine(const Shape& shape, const ShapeSummary& summary);

}  // namespace tk
