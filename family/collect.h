// The collection of each member, top-down: the member opened alone, its result created as
// <file>~ at the base that the placement chose (or, for a dry run, made in memory only),
// the sharing pass with -c, the copy from its roots, and the table of where the values
// that its descendants hold went, which the members below use.
//
// The roots of a member, in this order: its own root, then the values that its
// descendants hold into it in ascending order of value (object pointers and code pointers
// alike). The same family gives the same order, and so the same results.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "family/plan.h"
#include "heap/moved.h"
#include "store/store.h"

namespace hs::family {

// What the collection of a member wrote, or would write.
struct Written : ResultFigures {
  int32_t created = 0;  // the result's creation time
  FileIdentity id;      // the file created (not for a dry run)
};

// The files that the run has created, for the interrupt handler, which may read them at
// any moment: they change only while interrupts are held off. Once replacing is set, the
// results are no longer the run's to remove.
struct MadeFiles {
  std::vector<std::pair<std::string, FileIdentity>> files;
  std::string journal;  // the journal of the renames, once it is to be written
  std::atomic<bool> replacing{false};
};
extern MadeFiles g_made;

class Collection {
 public:
  // in_memory: a dry run; nothing is created or written.
  Collection(const Family& family, const Settings& settings, bool in_memory);

  // Collects member m; the members before it in the run's order must be collected.
  void Collect(int m);
  const Written& written(int m) const { return written_[static_cast<size_t>(m)]; }

 private:
  const Family& family_;
  const Settings& settings_;
  const bool in_memory_;
  std::vector<MovedTable> tables_;
  std::vector<Written> written_;
};

}  // namespace hs::family
