// What a family run works on: the settings of its command line, the members of the family
// with their files and parents, and what the run works out for each before anything is
// written (the references into it from its descendants, where its result goes).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "heap/ranges.h"
#include "platform/files.h"
#include "store/format.h"

namespace hs::family {

struct Settings {
  std::string dbase;                 // the top member, as given
  std::vector<std::string> folders;  // where its descendants are looked for
  bool c_flag = false;               // -c: the sharing pass before each copy
  bool s_flag = false;               // -s: with -c, the sharing pass's code-segment writes
  bool v_flag = false;               // -v: each member's run as hoardsift -v prints it
  bool n_flag = false;               // -n: a dry run
};

// A value that a member's descendants hold into it: an object pointer or a code pointer,
// and the first member (in the run's order) whose reachable objects hold it.
struct Reference {
  Word value;
  bool code;
  int origin;
};

// What the walk of a member found reachable: objects and bytes (length words included)
// by area, and of them what only its descendants' references reach.
struct Reach {
  uint64_t objects[2] = {0, 0};
  uint64_t bytes[2] = {0, 0};
  uint64_t from_descendants_objects = 0;
  uint64_t from_descendants_bytes = 0;
  uint64_t garbage_bytes = 0;  // of the areas' used parts, neither reachable nor unused
  uint64_t unused_bytes = 0;   // the zero words after the last reachable object of each area
};

struct Member {
  std::string path;    // as given (the top) or as found in its folder
  std::string file;    // the file it names, links followed: the one that is replaced
  std::string target;  // file + "~": where its result is written
  FileIdentity id;
  struct stat status {};              // of the file before the run: mode, owner, group, links
  DatabaseHeader header{};            // the header record of the file
  int parent = -1;                    // index of its parent among the members; -1 for the top
  int generation = 1;                 // the top is generation 1
  std::vector<Reference> references;  // held into it by its descendants, ascending by value
  Reach reach;

  // The used parts of its areas, by its header.
  SourceRanges Ranges() const {
    return SourceRanges{header.i_area.bottom, header.i_area.pointer, header.m_area.bottom,
                        header.m_area.pointer};
  }
};

// A database above the top member: kept as it is.
struct Outside {
  std::string path;
  DatabaseHeader header{};
};

struct Family {
  std::vector<Member> members;   // in the run's order: the top, then generation by generation,
                                 // each generation by path
  std::vector<Outside> outside;  // the top's ancestors, nearest first
  std::vector<Addr> bases;       // where each member's result goes (by PlaceFamily)
};

// The members that are ancestors of member m, nearest first.
std::vector<int> AncestorsOf(const Family& f, int m);

}  // namespace hs::family
