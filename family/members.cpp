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
#include "image/descendants.h"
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

// The header of a database that the run needs, or the end of the run with the message
// that the open of it would give.
DatabaseHeader NeedHeader(const std::string& path) {
  DatabaseHeader h;
  int error = 0;
  switch (image::ReadHeader(path, &h, &error)) {
    case image::HeaderRead::kRead:
      break;
    case image::HeaderRead::kUnreadable:
      if (error == 0) FatalMessage("%s is too short to be a mapped database", path.c_str());
      errno = error;
      SystemErrorMessage("Unable to open %s", path.c_str());
    case image::HeaderRead::kNoDatabase:
      FatalMessage("%s is not a mapped database", path.c_str());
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

// Ends the run for the first file of the folders whose parent chain the search could not
// follow: it might be a member, and collecting the others without it could break it.
void RefuseUnfollowed(const image::Unfollowed& u) {
  const std::string holder = u.through.empty() ? u.path : u.through.back();
  if (u.status == image::Unfollowed::kParentNotFound) {
    FatalMessage("%s: its parent %s cannot be found", holder.c_str(), u.file.c_str());
  }
  if (u.file != u.path) {
    FatalMessage("%s: its parent %s cannot be read", holder.c_str(), u.file.c_str());
  }
  if (u.read == image::HeaderRead::kNoDatabase) {
    FatalMessage("%s is not a mapped database", u.path.c_str());
  }
  if (u.error == 0) FatalMessage("%s is too short to be a mapped database", u.path.c_str());
  errno = u.error;
  SystemErrorMessage("Unable to open %s", u.path.c_str());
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

  image::Descendants descendants;
  std::string unlisted;
  if (!image::FindDescendantsOf(top_id, family.members[0].header, settings.folders, &descendants,
                                &unlisted)) {
    SystemErrorMessage("Unable to read the folder %s", unlisted.c_str());
  }
  for (const image::Unfollowed& u : descendants.unfollowed) {
    // A link that leads nowhere names no database.
    if (u.file == u.path && u.read == image::HeaderRead::kUnreadable &&
        (u.error == ENOENT || u.error == ELOOP)) {
      continue;
    }
    RefuseUnfollowed(u);
  }
  // Each descendant's parent among them (kTop for the top itself); every database on the
  // way to the top must be one of them.
  const std::vector<image::Descendant>& found = descendants.found;
  constexpr int kTop = -1;
  std::vector<int> parent(found.size(), kTop);
  for (size_t i = 0; i < found.size(); ++i) {
    for (size_t step = 0; step < found[i].through_ids.size(); ++step) {
      const auto it = std::find_if(found.begin(), found.end(), [&](const image::Descendant& d) {
        return d.id == found[i].through_ids[step];
      });
      if (it == found.end()) {
        FatalMessage("%s descends from %s through %s, which is not in the folders given",
                     found[i].path.c_str(), family.members[0].path.c_str(),
                     found[i].through[step].c_str());
      }
      if (step == 0) parent[i] = static_cast<int>(it - found.begin());
    }
  }

  // Generations from the top down (the search gives them in that order); a member whose
  // parent was left out is left out too.
  std::vector<bool> left_out(found.size(), false);
  for (size_t i = 0; i < found.size(); ++i) {
    const int p = parent[i];
    const image::Descendant& f = found[i];
    const DatabaseHeader& ph =
        p == kTop ? family.members[0].header : found[static_cast<size_t>(p)].header;
    if (p != kTop && left_out[static_cast<size_t>(p)]) {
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

  // The run's order: generation by generation, each by path.
  std::vector<size_t> order;
  for (size_t i = 0; i < found.size(); ++i) {
    if (!left_out[i]) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return found[a].generation() != found[b].generation()
               ? found[a].generation() < found[b].generation()
               : found[a].path < found[b].path;
  });
  std::vector<int> member_of(found.size(), -1);
  for (size_t i : order) {
    const image::Descendant& f = found[i];
    FileIdentity id;
    struct stat status;
    if (!Identify(f.path, &id, &status) || !(id == f.id)) {
      SystemErrorMessage("Can't continue: stat failed on %s", f.path.c_str());
    }
    member_of[i] = static_cast<int>(family.members.size());
    Member m = MemberOf(f.path, f.id, status, f.header);
    m.parent = parent[i] == kTop ? 0 : member_of[static_cast<size_t>(parent[i])];
    m.generation = static_cast<int>(f.generation()) + 1;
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
