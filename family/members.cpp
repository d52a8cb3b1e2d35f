#include "family/members.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "base/messages.h"
#include "family/messages.h"
#include "image/file.h"
#include "platform/primitives.h"
#include "platform/sys.h"
#include "store/store.h"

namespace hs::family {

using image::Format;

std::vector<int> AncestorsOf(const Family& f, int m) {
  std::vector<int> ancestors;
  for (int p = f.members[static_cast<size_t>(m)].parent; p >= 0;
       p = f.members[static_cast<size_t>(p)].parent) {
    ancestors.push_back(p);
  }
  return ancestors;
}

namespace {

enum class HeaderRead { kRead, kUnopenable, kNotDatabase, kShort };

// The header record at the start of the file at path.
HeaderRead ReadHeader(const std::string& path, DatabaseHeader* header) {
  const File file = OpenRetry(path.c_str(), O_RDONLY | kNoWaiting);
  if (file < 0) return HeaderRead::kUnopenable;
  unsigned char bytes[sizeof(DatabaseHeader)];
  const int64_t got = ReadUpTo(file, bytes, sizeof bytes);
  const int error = errno;
  g_sys.close(file);
  errno = error;
  if (got < 0) return HeaderRead::kUnopenable;
  if (got < 4 || std::memcmp(bytes, kMagic, 4) != 0) return HeaderRead::kNotDatabase;
  if (got < static_cast<int64_t>(sizeof bytes)) return HeaderRead::kShort;
  std::memcpy(header, bytes, sizeof bytes);
  return HeaderRead::kRead;
}

// The header of a database that the run needs, or the end of the run with the message
// that the open of it would give.
DatabaseHeader NeedHeader(const std::string& path) {
  DatabaseHeader h;
  switch (ReadHeader(path, &h)) {
    case HeaderRead::kRead:
      break;
    case HeaderRead::kUnopenable:
      SystemErrorMessage("Unable to open %s", path.c_str());
    case HeaderRead::kNotDatabase:
      FatalMessage("%s is not a mapped database", path.c_str());
    case HeaderRead::kShort:
      FatalMessage("%s is too short to be a mapped database", path.c_str());
  }
  if (std::memchr(h.parent, '\0', sizeof h.parent) == nullptr) {
    FatalMessage("%s is not a mapped database", path.c_str());
  }
  return h;
}

std::string ParentName(const DatabaseHeader& h) {
  return std::string(h.parent, strnlen(h.parent, sizeof h.parent));
}

// The identity of the file that path names (links followed); false, with errno, when there
// is none.
bool Identify(const std::string& path, FileIdentity* id, struct stat* st = nullptr) {
  struct stat buffer;
  if (StatRetry(path.c_str(), &buffer) != 0) return false;
  *id = FileIdentity{buffer.st_dev, buffer.st_ino};
  if (st != nullptr) *st = buffer;
  return true;
}

std::string Join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// The ctime() text of t with its newline, in a buffer of the caller's.
void CtimeText(int32_t t, char (&text)[64]) {
  std::snprintf(text, sizeof text, "%s\n", DateText(t));
}

// The top's ancestors, each read by the name its child records, with the checks that
// the open of the top makes of them.
std::vector<Outside> ReadOutside(const Member& top) {
  std::vector<Outside> outside;
  std::vector<FileIdentity> seen{top.id};
  const DatabaseHeader* child = &top.header;
  std::string child_path = top.path;
  while (child->parent[0] != '\0') {
    const std::string name = ParentName(*child);
    FileIdentity id;
    if (!Identify(name, &id)) FatalMessage("Unable to open %s", name.c_str());
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
      FatalMessage("%s: its parent chain comes back to %s", top.path.c_str(), name.c_str());
    }
    seen.push_back(id);
    const DatabaseHeader h = NeedHeader(name);
    if (h.RTS_IF_version != RTS_IF_VERSION) {
      FatalMessage("Database %s (version %i) is incompatible with this RTS (version %i).\n",
                   name.c_str(), h.RTS_IF_version, RTS_IF_VERSION);
    }
    if (!AreaIsSound(&h, &h.i_area, &h.m_area) || !AreaIsSound(&h, &h.m_area, &h.i_area)) {
      FatalMessage("%s is not a mapped database", name.c_str());
    }
    if (child->parent_created != h.created_date) {
      char required[64];
      char actual[64];
      CtimeText(child->parent_created, required);
      CtimeText(h.created_date, actual);
      InternalErrorMessage(
          "Database timestamp mismatch:\n%s requires parent created at %s%s actually created at %s",
          child_path.c_str(), static_cast<const char*>(required), name.c_str(),
          static_cast<const char*>(actual));
    }
    outside.push_back(Outside{name, h});
    child = &outside.back().header;
    child_path = name;
  }
  return outside;
}

// A database file found in one of the folders.
struct Found {
  std::string path;
  FileIdentity id;
  struct stat status;
  DatabaseHeader header;
};

// The database files of the folders, in the order of the folders and of their names;
// every file only once, the top not among them.
std::vector<Found> ScanFolders(const Settings& settings, const FileIdentity& top) {
  std::vector<Found> found;
  std::vector<FileIdentity> seen{top};
  for (const std::string& folder : settings.folders) {
    std::vector<std::string> names;
    if (!ListFolder(folder, &names)) {
      SystemErrorMessage("Unable to read the folder %s", folder.c_str());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      Found f;
      f.path = Join(folder, name);
      if (!Identify(f.path, &f.id, &f.status)) {
        // A link that leads nowhere names no database.
        if (errno == ENOENT || errno == ELOOP) continue;
        SystemErrorMessage("Can't continue: stat failed on %s", f.path.c_str());
      }
      if (!S_ISREG(f.status.st_mode)) continue;
      if (std::find(seen.begin(), seen.end(), f.id) != seen.end()) continue;
      seen.push_back(f.id);
      switch (ReadHeader(f.path, &f.header)) {
        case HeaderRead::kRead:
          break;
        case HeaderRead::kNotDatabase:
          continue;
        case HeaderRead::kUnopenable:
          // It might be a member: collecting the others without it could break it.
          SystemErrorMessage("Unable to open %s", f.path.c_str());
        case HeaderRead::kShort:
          FatalMessage("%s is too short to be a mapped database", f.path.c_str());
      }
      if (std::memchr(f.header.parent, '\0', sizeof f.header.parent) == nullptr) {
        FatalMessage("%s is not a mapped database", f.path.c_str());
      }
      found.push_back(f);
    }
  }
  return found;
}

// For each file found, the index among found of its parent if it descends from the top
// (-1 for the top itself), or -2 when it does not descend from it.
constexpr int kTop = -1;
constexpr int kUnrelated = -2;

std::vector<int> LinkToTop(const std::vector<Found>& found, const Member& top) {
  std::map<std::pair<dev_t, ino_t>, int> index;
  for (size_t i = 0; i < found.size(); ++i) {
    index[{found[i].id.device, found[i].id.inode}] = static_cast<int>(i);
  }
  std::vector<int> parent(found.size(), kUnrelated);
  for (size_t i = 0; i < found.size(); ++i) {
    const Found& f = found[i];
    std::vector<FileIdentity> seen{f.id};
    DatabaseHeader h = f.header;
    std::string holder = f.path;
    std::string outside_step;  // a database on the way that is not in the folders
    int first = kUnrelated;    // the parent of f, once known
    for (bool first_step = true;; first_step = false) {
      const std::string name = ParentName(h);
      if (name.empty()) break;
      FileIdentity id;
      if (!Identify(name, &id)) {
        FatalMessage("%s: its parent %s cannot be found", holder.c_str(), name.c_str());
      }
      if (id == top.id) {
        if (!outside_step.empty()) {
          FatalMessage("%s descends from %s through %s, which is not in the folders given",
                       f.path.c_str(), top.path.c_str(), outside_step.c_str());
        }
        parent[i] = first_step ? kTop : first;
        break;
      }
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) break;  // never opens
      seen.push_back(id);
      const auto it = index.find({id.device, id.inode});
      if (first_step) first = it != index.end() ? it->second : kUnrelated;
      if (it != index.end()) {
        h = found[static_cast<size_t>(it->second)].header;
        holder = found[static_cast<size_t>(it->second)].path;
        continue;
      }
      if (outside_step.empty()) outside_step = name;
      DatabaseHeader next;
      if (ReadHeader(name, &next) != HeaderRead::kRead) {
        FatalMessage("%s: its parent %s cannot be read", holder.c_str(), name.c_str());
      }
      h = next;
      holder = name;
    }
  }
  return parent;
}

Member MemberOf(const std::string& path, const FileIdentity& id, const struct stat& status,
                const DatabaseHeader& header) {
  Member m;
  m.path = path;
  m.file = path;
  if (!FollowLinks(&m.file)) SystemErrorMessage("Can't continue: stat failed on %s", path.c_str());
  m.target = m.file + "~";
  m.id = id;
  m.status = status;
  m.header = header;
  return m;
}

// Whether a member opens now against its parent: the parent's creation time is the one
// recorded, and the parent is of the version that a parent must be.
bool OpensOn(const DatabaseHeader& child, const DatabaseHeader& parent) {
  return child.parent_created == parent.created_date && parent.RTS_IF_version == RTS_IF_VERSION;
}

}  // namespace

Family FindFamily(const Settings& settings) {
  const char* given = settings.dbase.c_str();
  FileIdentity top_id;
  struct stat top_status;
  if (!Identify(settings.dbase, &top_id, &top_status)) {
    SystemErrorMessage("Can't continue: stat failed on %s", given);
  }
  Family family;
  family.members.push_back(
      MemberOf(settings.dbase, top_id, top_status, NeedHeader(settings.dbase)));
  family.outside = ReadOutside(family.members[0]);

  const std::vector<Found> found = ScanFolders(settings, top_id);
  const std::vector<int> parent = LinkToTop(found, family.members[0]);

  // Generations from the top down; a member whose parent was left out is left out too.
  std::vector<int> generation(found.size(), 0);
  std::vector<bool> left_out(found.size(), false);
  bool more = true;
  for (int g = 2; more; ++g) {
    more = false;
    for (size_t i = 0; i < found.size(); ++i) {
      const int p = parent[i];
      if (p == kUnrelated || generation[i] != 0) continue;
      const int parent_generation = p == kTop ? 1 : generation[static_cast<size_t>(p)];
      if (parent_generation != g - 1) continue;
      generation[i] = g;
      more = true;
      const Found& f = found[i];
      const bool parent_left = p != kTop && left_out[static_cast<size_t>(p)];
      const DatabaseHeader& ph =
          p == kTop ? family.members[0].header : found[static_cast<size_t>(p)].header;
      if (parent_left) {
        left_out[i] = true;
        Note(f.path + " is left out: its parent " + found[static_cast<size_t>(p)].path +
             " is left out");
      } else if (!OpensOn(f.header, ph)) {
        left_out[i] = true;
        Note(f.path + " is left out: it does not open now (it records its parent as created " +
             DateText(f.header.parent_created) + ", and the parent was created " +
             DateText(ph.created_date) + ")");
      }
    }
  }

  // The run's order: generation by generation, each by path.
  std::vector<size_t> order;
  for (size_t i = 0; i < found.size(); ++i) {
    if (parent[i] != kUnrelated && !left_out[i]) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return generation[a] != generation[b] ? generation[a] < generation[b]
                                          : found[a].path < found[b].path;
  });
  std::vector<int> member_of(found.size(), -1);
  for (size_t i : order) {
    const Found& f = found[i];
    member_of[i] = static_cast<int>(family.members.size());
    Member m = MemberOf(f.path, f.id, f.status, f.header);
    m.parent = parent[i] == kTop ? 0 : member_of[static_cast<size_t>(parent[i])];
    m.generation = generation[i];
    family.members.push_back(std::move(m));
  }
  for (const Member& m : family.members) {
    if (m.status.st_nlink > 1) {
      Note(Format("%s has %u hard links; the other names will keep the old database",
                  m.file.c_str(), static_cast<unsigned>(m.status.st_nlink)));
    }
  }
  return family;
}

}  // namespace hs::family
