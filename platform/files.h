// Files by their names: the folder that holds one and the flush of its entries, symbolic
// links followed, the identity of a file that a program created, its owner and group put
// back, the entries of a folder and the absolute name of a file. What the programs that
// replace database files share.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/primitives.h"

namespace hs {

// stat(), tried again while it is interrupted.
int StatRetry(const char* path, struct stat* buffer);

// The folder that holds path: "." for a bare name, "/" for a name in the root.
std::string FolderOf(const std::string& path);

// Forces the entries of the folder that holds path to stable storage, so that a file
// created or renamed there survives a power failure. Returns whether it worked.
bool SyncFolder(const std::string& path);

// Turns path into the name of the file that it leads to through symbolic links, each
// link's text read from the folder that holds the link; a name that is no link stays as
// it is. False, with errno, when a name on the way cannot be examined or read.
bool FollowLinks(std::string* path);

// A file by device and inode: what a name must still lead to before a program does
// anything to the file by that name again.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The status and identity of the open file; false, with errno, when it cannot be examined.
bool IdentifyOpenFile(File file, struct stat* st, FileIdentity* id);

// What name is now, itself and not what a link there leads to: 1 the regular file id, 0
// another file or a link, -1 nothing that can be examined (errno tells why).
int NameState(const char* name, const FileIdentity& id);

// What could not be put back of a file's owner and group.
struct OwnerLeft {
  bool owner = false;
  bool group = false;
};

// Gives the open file, whose status as created is created, the owner and group given
// where the user may: root always; anyone else the group alone, where the user belongs
// to it.
OwnerLeft RestoreOwner(File file, const struct stat& created, uid_t owner, gid_t group);

// The names of the entries of folder (without "." and ".."), in no particular order;
// false, with errno, when it cannot be read.
bool ListFolder(const std::string& folder, std::vector<std::string>* names);

// path made absolute from the current folder where it is relative (lexically: nothing
// is resolved); false, with errno, when the current folder cannot be named.
bool MakeAbsolute(std::string* path);

}  // namespace hs
