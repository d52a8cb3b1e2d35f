// What a run that collects a database together with the databases made against it knows
// of the ones collected before: for each collected ancestor of the database now collected,
// its old ranges and where its collection put what the database refers to. A reference
// into the old ranges of one of them moves to the copy of what it leads to, a code
// pointer to the same place in the copy of its code segment. The tables live in host
// memory, outside the address window: the old databases are no longer mapped when their
// descendants are collected, and databases of one generation share their addresses.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "heap/ranges.h"
#include "platform/window.h"

namespace hs {

// What the collection of one database did with the values that its descendants hold into
// it: each such value (an object pointer, or a code pointer into a code segment) and the
// value that replaces it.
class MovedTable {
 public:
  // Records that the value old is replaced by now. Before Seal.
  void Add(Word old, Word now) { entries_.push_back(Entry{old, now, old}); }
  // Orders the table for Find and gives each value the lowest old value that is replaced
  // by the same one, for Canonical.
  void Seal();

  // The value that replaces old; false when the table has none.
  bool Find(Word old, Word* now) const;
  // The lowest old value that is replaced by the same value as old (old itself when the
  // table has no other, or none for old): the values that the sharing pass compares stand
  // for the same copy exactly when their canonical values are equal.
  Word Canonical(Word old) const;
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Word old;
    Word now;
    Word first;  // the lowest old value with the same now
  };
  const Entry* Lookup(Word old) const;
  std::vector<Entry> entries_;  // ascending by old once sealed
};

// The collected ancestors of the database now collected, each by its old ranges and its
// table. Ancestors lie apart, so a value lies in the old ranges of one at most.
class Moves {
 public:
  void Add(const SourceRanges& old, const MovedTable* table) {
    ancestors_.emplace_back(old, table);
  }
  // The table of the ancestor whose old ranges hold w, or null.
  const MovedTable* TableOf(Word w) const {
    for (const auto& [ranges, table] : ancestors_) {
      if (ranges.Contains(w)) return table;
    }
    return nullptr;
  }
  bool Holds(Word w) const { return TableOf(w) != nullptr; }
  bool Find(Word w, Word* now) const {
    const MovedTable* t = TableOf(w);
    return t != nullptr && t->Find(w, now);
  }
  Word Canonical(Word w) const {
    const MovedTable* t = TableOf(w);
    return t != nullptr ? t->Canonical(w) : w;
  }
  // Whether the old ranges of one of them overlap the ranges own.
  bool Overlap(const SourceRanges& own) const;
  bool empty() const { return ancestors_.empty(); }

 private:
  std::vector<std::pair<SourceRanges, const MovedTable*>> ancestors_;
};

}  // namespace hs
