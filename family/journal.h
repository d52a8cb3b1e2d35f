// The journal of the renames that replace the members by their results. It is written and
// flushed, beside the top member, once every result is complete under <file>~ and flushed
// with its folder, and before the first rename; it is removed once every rename is done and
// every folder flushed. A run that finds it finishes the renames it lists, whichever of
// them a crash left undone.
//
// The file: a first line "hoardsift-family journal", then one line per rename
//   rename <from> <to> <created> <inode>
// (the result, the file it replaces, the result's creation time and inode; in the names a
// backslash, blank, tab, carriage return and line feed are written \\ \s \t \r \n), then a
// line "end". It is written as <journal>~ and renamed to its name, so that it stands
// whole or not at all.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"

namespace hs::family {

struct Rename {
  std::string from;  // the result, <file>~, by an absolute name
  std::string to;    // the file it replaces, by an absolute name
  int32_t created = 0;
  ino_t inode = 0;
  FileIdentity id;  // the file the run created (device too; not in the journal)
};

// The journal of a family whose top member is the file top_file (links followed).
std::string JournalName(const std::string& top_file);

// Writes the journal (as journal + "~", then renamed) and flushes it and its folder.
void WriteJournal(const std::string& journal, const std::vector<Rename>& renames);

// The renames that the journal lists; ends the run when it is not a journal.
std::vector<Rename> ReadJournal(const std::string& journal);

// Renames each result over the file it replaces, flushes their folders and removes the
// journal. When recovering, a rename that was done already is passed over, and a result is
// known by its inode and creation time; otherwise by the identity the run noted, and the
// name must still lead to it.
void FinishRenames(const std::string& journal, const std::vector<Rename>& renames, bool recovering);

}  // namespace hs::family
