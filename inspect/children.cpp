// children: the databases in some folders whose parent chain includes a database. A
// collection gives the database a new creation time, and the run-time system opens a
// child only when its parent's creation time is the one the child records: every such
// database stops opening once its ancestor is collected.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "image/file.h"
#include "inspect/commands.h"
#include "inspect/json.h"

namespace hs::inspect {
namespace {

// Far more generations than any address space can hold databases for.
constexpr size_t kMaxGenerations = 65536;

struct Dependent {
  std::string path;
  std::vector<std::string> through;  // the databases between it and the ancestor
  bool opens_now = true;             // every creation time on the way is the recorded one
  size_t generation() const { return through.size() + 1; }
};

std::string ParentOf(const DatabaseHeader& h) {
  return std::string(h.parent, strnlen(h.parent, sizeof h.parent));
}

// Follows the parent chain of the database at path (whose header is h) up to the
// ancestor; false when the chain does not lead there.
bool Descends(const std::string& path, DatabaseHeader h, const FileId& ancestor,
              const DatabaseHeader& ancestor_header, FileId self, Dependent* d) {
  d->path = path;
  std::vector<FileId> seen{self};
  for (size_t step = 0; step < kMaxGenerations; ++step) {
    const std::string parent = ParentOf(h);
    FileId id;
    if (parent.empty() || !IdentifyFile(parent, &id)) return false;
    if (id == ancestor) {
      d->opens_now = d->opens_now && h.parent_created == ancestor_header.created_date;
      return true;
    }
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) return false;
    seen.push_back(id);
    DatabaseHeader next;
    if (!ReadHeaderRecord(parent, &next)) return false;
    d->opens_now = d->opens_now && h.parent_created == next.created_date;
    d->through.push_back(parent);
    h = next;
  }
  return false;
}

std::string Relation(const Dependent& d) {
  if (d.generation() == 1) return "child";
  if (d.generation() == 2) return "grandchild, through " + d.through.front();
  return Format("descendant %zu generations down, through ", d.generation()) + d.through.front();
}

}  // namespace

int ChildrenCommand(const Options& o, std::string& out) {
  const std::string& path = o.args[0];
  FileId self;
  if (!IdentifyFile(path, &self)) {
    throw Failure(Format("Unable to open %s: %s", path.c_str(), std::strerror(errno)));
  }
  DatabaseHeader header;
  if (!ReadHeaderRecord(path, &header)) {
    throw Failure(Format("%s is not a mapped database", path.c_str()));
  }

  std::vector<Dependent> dependents;
  std::vector<FileId> seen{self};
  for (size_t i = 1; i < o.args.size(); ++i) {
    const std::string& folder = o.args[i];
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
      if (!IdentifyFile(name, &id, &regular) || !regular) continue;
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
      DatabaseHeader h;
      Dependent d;
      if (ReadHeaderRecord(name, &h) && Descends(name, h, self, header, id, &d)) {
        dependents.push_back(d);
      }
    }
  }
  std::stable_sort(
      dependents.begin(), dependents.end(),
      [](const Dependent& x, const Dependent& y) { return x.generation() < y.generation(); });

  if (o.json) {
    JsonWriter j;
    j.BeginObject();
    j.Field("database", path);
    j.Field("created_date", header.created_date);
    j.Field("created_text", DateText(header.created_date));
    j.Key("dependents");
    j.BeginArray();
    for (const Dependent& d : dependents) {
      j.BeginObject();
      j.Field("path", d.path);
      j.Field("generation", static_cast<uint64_t>(d.generation()));
      j.Key("through");
      j.BeginArray();
      for (const std::string& t : d.through) j.String(t);
      j.EndArray();
      j.Field("opens_now", d.opens_now);
      j.EndObject();
    }
    j.EndArray();
    j.EndObject();
    out += j.Text();
    return 0;
  }
  if (dependents.empty()) {
    out += Format("No database in the folders given has %s in its parent chain.\n", path.c_str());
    return 0;
  }
  out += Format("%s (created %s): %zu %s in the parent chain:\n", path.c_str(),
                DateText(header.created_date), dependents.size(),
                dependents.size() == 1 ? "database has it" : "databases have it");
  for (const Dependent& d : dependents) {
    out += "    " + d.path + "  " + Relation(d);
    if (!d.opens_now) out += "; it records other creation times and does not open now";
    out += "\n";
  }
  out += Format("Collecting %s gives it a new creation time: %s will no longer open.\n",
                path.c_str(), dependents.size() == 1 ? "this database" : "these databases");
  return 0;
}

}  // namespace hs::inspect
