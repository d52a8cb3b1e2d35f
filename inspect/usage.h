// What the used part of each area holds, as the walk from the root finds it: reachable
// objects by kind, garbage (everything the walk does not reach), and the unused zero
// words after the last object; with pages, the same page by page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/walk.h"

namespace hs::inspect {

using namespace image;

struct Count {
  uint64_t objects = 0;
  uint64_t bytes = 0;  // length words included
};

struct PageUsage {
  uint32_t bytes = 0;  // of the used part on this page
  uint32_t reachable = 0;
  uint32_t garbage = 0;
  uint32_t unused = 0;
  bool missing = false;  // no file page: nothing of it can be read
};

struct AreaUsage {
  uint64_t used_bytes = 0;  // pointer - bottom
  uint64_t used_pages = 0;
  Count reachable[kKinds];  // by kind
  Count Reachable() const;
  uint64_t garbage_bytes = 0;
  uint64_t unused_bytes = 0;
  uint64_t missing_bytes = 0;  // on pages without a file page
  std::vector<PageUsage> pages;
};

struct Usage {
  AreaUsage area[2];
  uint64_t max_depth = 0;
  std::vector<Problem> problems;
  Count Reachable() const;
};

// The most pages of an area that are accounted for one by one.
constexpr uint64_t kMaxPagesShown = 65536;

// The most steps that the whole paths of a walk's problems may hold together: each
// problem's path may be as long as the chain of references that leads to it, so a long
// chain with many problems along it would ask for a square of the chain's length.
constexpr uint64_t kMaxPathSteps = uint64_t{1} << 24;

// Walks the chain's database from its root. With pages, fills each area's pages (and
// fails for an area of more than kMaxPagesShown pages). With whole_paths, each problem
// carries its path whole (and the walk fails when they hold more than kMaxPathSteps).
Usage MeasureUsage(const Chain& chain, bool pages, bool whole_paths = false);

// When nothing is reachable from the database's root: a sentence that names the file
// and tells why, from its root's value; "" when something is reachable.
std::string EmptyNote(const Chain& chain, const Usage& usage);

// The problems of the files of the chain: parents created at other times than their
// children record (parent-moved for a parent created later, or one that ended the chain
// lying on the addresses of a database below it: collected or rebuilt without its child;
// parent-timestamp for any other), and page-table entries whose pages lie past the end
// of a file.
std::vector<Problem> FileProblems(const Chain& chain);

}  // namespace hs::inspect
