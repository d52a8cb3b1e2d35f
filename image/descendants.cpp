/*
 * Finds the databases that depend on a given one by walking upward from each candidate file, since
 * a header names only its parent. FindDescendants identifies the ancestor and reads its header,
 * then FindDescendantsOf lists the folders and hands each database header to Follow, which climbs
 * until it meets the ancestor, a dead end or a loop. Files are compared by identity, not by name,
 * so links and different spellings of a path count as one file. Failures travel through errno up
 * to the caller that words the message.
 */
#include "image/descendants.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace hs::image {
namespace {

// Far more generations than any address space can hold databases for.
constexpr size_t kMaxGenerations = 65536;

// The length is bounded by the field, because a name that fills it has no terminating zero.
std::string ParentOf(const DatabaseHeader& h) {
  return std::string(h.parent, strnlen(h.parent, sizeof h.parent));
}

// Why a header record could not be read, as a phrase.
std::string Unreadable(HeaderRead read, int error) {
  if (read == HeaderRead::kNoDatabase) return "it is not a mapped database";
  return error != 0 ? std::strerror(error) : "it is too short to be a mapped database";
}

// kUnrelated covers a chain that ends at a database without a parent, one that loops, and one that
// reaches the generation limit.
enum class Outcome { kDescends, kUnrelated, kUnfollowed };

// Follows the parent chain of the database at path (whose header is h and identity
// self) up to the ancestor.
Outcome Follow(const std::string& path, DatabaseHeader h, FileIdentity self,
               const FileIdentity& ancestor, const DatabaseHeader& ancestor_header, Descendant* d,
               Unfollowed* u) {
  d->path = path;
  std::vector<FileIdentity> seen{self};
  // Copies the databases passed so far and takes the error number from errno, so errno must hold
  // the right error at the call.
  auto unfollowed = [&](Unfollowed::Status status, const std::string& file, std::string reason) {
    *u = Unfollowed{path, status, file, std::move(reason), d->through};
    u->error = errno;
    return Outcome::kUnfollowed;
  };
  for (size_t step = 0; step < kMaxGenerations; ++step) {
    const std::string parent = ParentOf(h);
    if (parent.empty()) return Outcome::kUnrelated;
    FileIdentity id;
    if (!IdentifyFile(parent, &id)) {
      std::string reason = std::strerror(errno);
      if (parent[0] != '/') reason += " (a relative name, taken from the current folder)";
      return unfollowed(Unfollowed::kParentNotFound, parent, std::move(reason));
    }
    // Tested before the header is read, so the ancestor never enters through: for c with parent b,
    // whose parent is the ancestor, through is {b} and the generation is 2.
    if (id == ancestor) {
      d->opens_now = d->opens_now && h.parent_created == ancestor_header.created_date;
      return Outcome::kDescends;
    }
    // A chain that comes back on itself, such as x, y, x, can never reach the ancestor.
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) return Outcome::kUnrelated;
    seen.push_back(id);
    DatabaseHeader next;
    int error = 0;
    const HeaderRead read = ReadHeader(parent, &next, &error);
    if (read != HeaderRead::kRead) {
      // ReadHeader hands its error back in a variable, while the lambda reads errno.
      errno = error;
      const Outcome o = unfollowed(Unfollowed::kUnreadable, parent, Unreadable(read, error));
      u->read = read;
      return o;
    }
    // Compares the creation time that the child recorded with the parent's own, so it must come
    // before h is replaced by next. One mismatch keeps opens_now false for good.
    d->opens_now = d->opens_now && h.parent_created == next.created_date;
    d->through.push_back(parent);
    d->through_ids.push_back(id);
    h = next;
  }
  return Outcome::kUnrelated;
}

}  // namespace

const char* StatusText(Unfollowed::Status status) {
  return status == Unfollowed::kUnreadable ? "could not be read" : "parent not found";
}

bool FindDescendantsOf(const FileIdentity& ancestor, const DatabaseHeader& header,
                       const std::vector<std::string>& folders, Descendants* out,
                       std::string* unlisted) {
  *out = Descendants{};
  out->header = header;
  // Starting with the ancestor keeps it from being listed as a candidate when it lies in one of
  // the folders.
  std::vector<FileIdentity> seen{ancestor};
  for (const std::string& folder : folders) {
    std::vector<std::string> entries;
    if (!ListFolder(folder, &entries)) {
      *unlisted = folder;
      return false;
    }
    // Sorting fixes which name stands for a file that has several: the first one met is kept.
    std::sort(entries.begin(), entries.end());
    for (const std::string& entry : entries) {
      const std::string name =
          !folder.empty() && folder.back() == '/' ? folder + entry : folder + "/" + entry;
      FileIdentity id;
      bool regular = false;
      if (!IdentifyFile(name, &id, &regular)) {
        // A name that leads nowhere, such as a link whose file is gone.
        Unfollowed u{name, Unfollowed::kUnreadable, name, std::strerror(errno), {}};
        u.error = errno;
        out->unfollowed.push_back(std::move(u));
        continue;
      }
      if (!regular || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
      DatabaseHeader h;
      int error = 0;
      const HeaderRead read = ReadHeader(name, &h, &error);
      // An ordinary file in the folder is passed over silently, whereas in Follow a parent that is
      // no database makes the chain unfollowed.
      if (read == HeaderRead::kNoDatabase) continue;
      if (read == HeaderRead::kUnreadable) {
        Unfollowed u{name, Unfollowed::kUnreadable, name, Unreadable(read, error), {}};
        u.error = error;
        out->unfollowed.push_back(std::move(u));
        continue;
      }
      // Checked here because ParentOf would take an unterminated name cut off at the end of the
      // field as a real one.
      if (std::memchr(h.parent, '\0', sizeof h.parent) == nullptr) {
        Unfollowed u{name, Unfollowed::kUnreadable, name, "its parent name has no end", {}};
        u.read = HeaderRead::kNoDatabase;
        out->unfollowed.push_back(std::move(u));
        continue;
      }
      Descendant d;
      Unfollowed u;
      switch (Follow(name, h, id, ancestor, header, &d, &u)) {
        case Outcome::kDescends:
          d.id = id;
          d.header = h;
          out->found.push_back(std::move(d));
          break;
        case Outcome::kUnfollowed:
          out->unfollowed.push_back(std::move(u));
          break;
        case Outcome::kUnrelated:
          break;
      }
    }
  }
  // Stability keeps the order of folders and names within each generation.
  std::stable_sort(
      out->found.begin(), out->found.end(),
      [](const Descendant& x, const Descendant& y) { return x.generation() < y.generation(); });
  return true;
}

Descendants FindDescendants(const std::string& path, const std::vector<std::string>& folders) {
  FileIdentity self;
  if (!IdentifyFile(path, &self)) {
    throw Failure(Format("Unable to open %s: %s", path.c_str(), std::strerror(errno)));
  }
  DatabaseHeader header;
  if (!ReadHeaderRecord(path, &header)) {
    throw Failure(Format("%s is not a mapped database", path.c_str()));
  }
  Descendants out;
  std::string unlisted;
  if (!FindDescendantsOf(self, header, folders, &out, &unlisted)) {
    throw Failure(
        Format("Unable to read the folder %s: %s", unlisted.c_str(), std::strerror(errno)));
  }
  return out;
}

}  // namespace hs::image
