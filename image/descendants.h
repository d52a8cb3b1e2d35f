// The databases in some folders whose parent chain includes a database: its children,
// their children and so on. Each file of the folders (the folders themselves, not below
// them) that begins with the database magic is followed up its parent chain, each parent
// by the name its child records (a relative name from the current folder, as the
// collector opens it), until the chain reaches the database, ends, or comes back on
// itself. A file whose chain cannot be followed to its end, because a file on the way
// cannot be read or a parent name names no file, is kept apart: it may depend on the
// database as well.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "image/file.h"

namespace hs::image {

struct Descendant {
  std::string path;
  FileIdentity id;
  DatabaseHeader header{};
  std::vector<std::string> through;  // the databases between it and the ancestor, its parent first
  std::vector<FileIdentity> through_ids;  // the same, by identity
  bool opens_now = true;                  // every creation time on the way is the recorded one
  size_t generation() const { return through.size() + 1; }
};

// A file whose parent chain could not be followed to its end.
struct Unfollowed {
  enum Status { kUnreadable, kParentNotFound };
  std::string path;  // the file in the folder
  Status status = kUnreadable;
  std::string file;                  // the file that could not be read, or the parent name
  std::string reason;                // why, as a phrase: the system's error text, or what is wrong
  std::vector<std::string> through;  // the databases followed from it before, its parent first
  // How the header record of the file that could not be read was read: not at all (an
  // error, errno in error) or too short (error 0); kNoDatabase for a header whose parent
  // name has no end.
  HeaderRead read = HeaderRead::kUnreadable;
  int error = 0;
};
// "could not be read" or "parent not found".
const char* StatusText(Unfollowed::Status status);

struct Descendants {
  DatabaseHeader header{};        // the ancestor's
  std::vector<Descendant> found;  // generation by generation; in each, as the folders list them
  std::vector<Unfollowed> unfollowed;  // as the folders list them
};

// The descendants in the folders of the database whose identity is ancestor and whose
// header record is header, each folder's files by name, the folders listed through the
// system-call table. False, with errno, when a folder cannot be listed: *unlisted names it.
bool FindDescendantsOf(const FileIdentity& ancestor, const DatabaseHeader& header,
                       const std::vector<std::string>& folders, Descendants* out,
                       std::string* unlisted);

// The same for the database at path. A database that cannot be read, or a folder that
// cannot be listed, is a Failure.
Descendants FindDescendants(const std::string& path, const std::vector<std::string>& folders);

}  // namespace hs::image
