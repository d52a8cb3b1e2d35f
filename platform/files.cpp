/*
 * Examines and flushes files and folders through the g_sys table and keeps no state between calls.
 * Failures come back as return values with errno for the reason, so cleanup that could change
 * errno saves and restores it. FollowLinks settles which name is meant, and an identity taken by
 * IdentifyOpenFile can later be compared with that name by NameState.
 */
#include "platform/files.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>

#include "base/retry.h"
#include "platform/sys.h"

namespace hs {

int StatRetry(const char* path, struct stat* buffer) {
  return RetryOnEintr([&] { return g_sys.stat(path, buffer); });
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool SyncFolder(const std::string& path) {
  const File folder = OpenRetry(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (folder < 0) return false;
  const int r = RetryOnEintr([&] { return g_sys.fsync(folder); });
  // Kept across the close, which may overwrite the reason why the flush failed.
  const int error = errno;
  g_sys.close(folder);
  errno = error;
  return r == 0;
}

bool FollowLinks(std::string* path) {
  // As many links as the system itself follows in one name.
  constexpr int kMostLinks = 40;
  for (int links = 0;; ++links) {
    struct stat st;
    if (RetryOnEintr([&] { return g_sys.lstat(path->c_str(), &st); }) != 0) return false;
    if (!S_ISLNK(st.st_mode)) return true;
    // Forty links are followed; a name that is still a link after them fails, which also ends a
    // loop of links.
    if (links == kMostLinks) {
      errno = ELOOP;
      return false;
    }
    char text[PATH_MAX];
    const ssize_t n = g_sys.readlink(path->c_str(), text, sizeof text);
    if (n < 0) return false;
    // readlink cuts a long text without notice, so a full buffer may hold only part of it and
    // counts as too long.
    if (n == 0 || n == static_cast<ssize_t>(sizeof text)) {
      errno = n == 0 ? ENOENT : ENAMETOOLONG;
      return false;
    }
    const size_t slash = path->find_last_of('/');
    // A relative text replaces only the last part: "/data/db" linked to "v2/db" becomes
    // "/data/v2/db". A bare name has no folder to keep.
    if (text[0] == '/' || slash == std::string::npos) {
      path->assign(text, static_cast<size_t>(n));
    } else {
      path->replace(slash + 1, std::string::npos, text, static_cast<size_t>(n));
    }
  }
}

bool IdentifyOpenFile(File file, struct stat* st, FileIdentity* id) {
  if (g_sys.fstat(file, st) != 0) return false;
  *id = FileIdentity{st->st_dev, st->st_ino};
  return true;
}

int NameState(const char* name, const FileIdentity& id) {
  struct stat st;
  if (RetryOnEintr([&] { return g_sys.lstat(name, &st); }) != 0) return -1;
  return S_ISREG(st.st_mode) && FileIdentity{st.st_dev, st.st_ino} == id ? 1 : 0;
}

OwnerLeft RestoreOwner(File file, const struct stat& created, uid_t owner, gid_t group) {
  const bool owner_differs = created.st_uid != owner;
  const bool group_differs = created.st_gid != group;
  if (g_sys.fchown(file, owner, group) == 0) return {};
  // The group alone is tried only where both differ; otherwise this would repeat the failed
  // request or change nothing. An id of -1 leaves the owner as it is.
  const bool group_set =
      owner_differs && group_differs && g_sys.fchown(file, static_cast<uid_t>(-1), group) == 0;
  return {owner_differs, group_differs && !group_set};
}

bool ListFolder(const std::string& folder, std::vector<std::string>* names) {
  DIR* d = g_sys.opendir(folder.c_str());
  if (d == nullptr) return false;
  names->clear();
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno that was cleared before
    // tells them apart.
    errno = 0;
    const struct dirent* e = g_sys.readdir(d);
    if (e == nullptr) break;
    const std::string name = e->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  const int error = errno;
  g_sys.closedir(d);
  errno = error;
  return error == 0;
}

bool MakeAbsolute(std::string* path) {
  if (!path->empty() && (*path)[0] == '/') return true;
  char here[PATH_MAX];
  if (g_sys.getcwd(here, sizeof here) == nullptr) return false;
  // The root is dropped when joining, so that "/" and "a" give "/a" and not "//a".
  const std::string folder = here;
  *path = (folder == "/" ? "" : folder) + "/" + *path;
  return true;
}

}  // namespace hs
