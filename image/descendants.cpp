#include "image/descendants.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace hs::image {
namespace {

// Far more generations than any address space can hold databases for.
constexpr size_t kMaxGenerations = 65536;

std::string ParentOf(const DatabaseHeader& h) {
  return std::string(h.parent, strnlen(h.parent, sizeof h.parent));
}

// Why a header record could not be read, as a phrase.
std::string Unreadable(HeaderRead read, int error) {
  if (read == HeaderRead::kNoDatabase) return "it is not a mapped database";
  return error != 0 ? std::strerror(error) : "it is too short to be a mapped database";
}

enum class Outcome { kDescends, kUnrelated, kUnfollowed };

// Follows the parent chain of the database at path (whose header is h and identity
// self) up to the ancestor.
Outcome Follow(const std::string& path, DatabaseHeader h, FileId self, const FileId& ancestor,
               const DatabaseHeader& ancestor_header, Descendant* d, Unfollowed* u) {
  d->path = path;
  std::vector<FileId> seen{self};
  auto unfollowed = [&](Unfollowed::Status status, const std::string& file, std::string reason) {
    *u = Unfollowed{path, status, file, std::move(reason), d->through};
    return Outcome::kUnfollowed;
  };
  for (size_t step = 0; step < kMaxGenerations; ++step) {
    const std::string parent = ParentOf(h);
    if (parent.empty()) return Outcome::kUnrelated;
    FileId id;
    if (!IdentifyFile(parent, &id)) {
      std::string reason = std::strerror(errno);
      if (parent[0] != '/') reason += " (a relative name, taken from the current folder)";
      return unfollowed(Unfollowed::kParentNotFound, parent, std::move(reason));
    }
    if (id == ancestor) {
      d->opens_now = d->opens_now && h.parent_created == ancestor_header.created_date;
      return Outcome::kDescends;
    }
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) return Outcome::kUnrelated;
    seen.push_back(id);
    DatabaseHeader next;
    int error = 0;
    const HeaderRead read = ReadHeader(parent, &next, &error);
    if (read != HeaderRead::kRead) {
      return unfollowed(Unfollowed::kUnreadable, parent, Unreadable(read, error));
    }
    d->opens_now = d->opens_now && h.parent_created == next.created_date;
    d->through.push_back(parent);
    h = next;
  }
  return Outcome::kUnrelated;
}

}  // namespace

const char* StatusText(Unfollowed::Status status) {
  return status == Unfollowed::kUnreadable ? "could not be read" : "parent not found";
}

Descendants FindDescendants(const std::string& path, const std::vector<std::string>& folders) {
  Descendants out;
  FileId self;
  if (!IdentifyFile(path, &self)) {
    throw Failure(Format("Unable to open %s: %s", path.c_str(), std::strerror(errno)));
  }
  if (!ReadHeaderRecord(path, &out.header)) {
    throw Failure(Format("%s is not a mapped database", path.c_str()));
  }

  std::vector<FileId> seen{self};
  for (const std::string& folder : folders) {
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      names.push_back(it->path().string());
    }
    if (ec) {
      throw Failure(
          Format("Unable to read the folder %s: %s", folder.c_str(), ec.message().c_str()));
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      FileId id;
      bool regular = false;
      if (!IdentifyFile(name, &id, &regular)) {
        // A name that leads nowhere, such as a link whose file is gone.
        out.unfollowed.push_back(
            Unfollowed{name, Unfollowed::kUnreadable, name, std::strerror(errno), {}});
        continue;
      }
      if (!regular || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
      DatabaseHeader h;
      int error = 0;
      const HeaderRead read = ReadHeader(name, &h, &error);
      if (read == HeaderRead::kNoDatabase) continue;
      if (read == HeaderRead::kUnreadable) {
        out.unfollowed.push_back(
            Unfollowed{name, Unfollowed::kUnreadable, name, Unreadable(read, error), {}});
        continue;
      }
      Descendant d;
      Unfollowed u;
      switch (Follow(name, h, id, self, out.header, &d, &u)) {
        case Outcome::kDescends:
          out.found.push_back(std::move(d));
          break;
        case Outcome::kUnfollowed:
          out.unfollowed.push_back(std::move(u));
          break;
        case Outcome::kUnrelated:
          break;
      }
    }
  }
  std::stable_sort(
      out.found.begin(), out.found.end(),
      [](const Descendant& x, const Descendant& y) { return x.generation() < y.generation(); });
  return out;
}

}  // namespace hs::image
