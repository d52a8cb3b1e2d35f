// children: the databases in some folders whose parent chain includes a database. A
// collection gives the database a new creation time, and the run-time system opens a
// child only when its parent's creation time is the one the child records: every such
// database stops opening once its ancestor is collected. Files whose chain cannot be
// followed are listed too, and make the exit status 2: any of them may be such a
// database, so the listing is not complete.
#include "image/descendants.h"
#include "inspect/commands.h"
#include "inspect/json.h"

namespace hs::inspect {
namespace {

std::string Relation(const Descendant& d) {
  if (d.generation() == 1) return "child";
  if (d.generation() == 2) return "grandchild, through " + d.through.front();
  return Format("descendant %zu generations down, through ", d.generation()) + d.through.front();
}

// "could not be read: Permission denied", "parent not found: its parent p.db: No such
// file or directory", "could not be read: g.db, the parent of p.db: ...".
std::string Detail(const Unfollowed& u) {
  std::string text = std::string(StatusText(u.status)) + ": ";
  if (u.file != u.path) {
    text +=
        u.through.empty() ? "its parent " + u.file : u.file + ", the parent of " + u.through.back();
    text += ": ";
  }
  return text + u.reason;
}

}  // namespace

int ChildrenCommand(const Options& o, std::string& out) {
  const std::string& path = o.args[0];
  const Descendants found =
      FindDescendants(path, std::vector<std::string>(o.args.begin() + 1, o.args.end()));
  const DatabaseHeader& header = found.header;
  const std::vector<Descendant>& dependents = found.found;
  const std::vector<Unfollowed>& unfollowed = found.unfollowed;
  const int status = unfollowed.empty() ? 0 : 2;

  if (o.json) {
    JsonWriter j;
    j.BeginObject();
    j.Field("database", path);
    j.Field("created_date", header.created_date);
    j.Field("created_text", DateText(header.created_date));
    j.Field("complete", unfollowed.empty());
    j.Key("dependents");
    j.BeginArray();
    for (const Descendant& d : dependents) {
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
    j.Key("unfollowed");
    j.BeginArray();
    for (const Unfollowed& u : unfollowed) {
      j.BeginObject();
      j.Field("path", u.path);
      j.Field("status", StatusText(u.status));
      j.Field("file", u.file);
      j.Field("reason", u.reason);
      j.Key("through");
      j.BeginArray();
      for (const std::string& t : u.through) j.String(t);
      j.EndArray();
      j.EndObject();
    }
    j.EndArray();
    j.EndObject();
    out += j.Text();
    return status;
  }
  if (dependents.empty()) {
    out += Format(unfollowed.empty()
                      ? "No database in the folders given has %s in its parent chain.\n"
                      : "No database that could be followed in the folders given has %s in its "
                        "parent chain.\n",
                  path.c_str());
  } else {
    out += Format("%s (created %s): %zu %s in the parent chain:\n", path.c_str(),
                  DateText(header.created_date), dependents.size(),
                  dependents.size() == 1 ? "database has it" : "databases have it");
    for (const Descendant& d : dependents) {
      out += "    " + d.path + "  " + Relation(d);
      if (!d.opens_now) out += "; it records other creation times and does not open now";
      out += "\n";
    }
    out += Format("Collecting %s gives it a new creation time: %s will no longer open.\n",
                  path.c_str(), dependents.size() == 1 ? "this database" : "these databases");
  }
  if (unfollowed.empty()) return status;
  out += unfollowed.size() == 1
             ? Format("1 file could not be followed up its parent chain; it may have %s in it:\n",
                      path.c_str())
             : Format(
                   "%zu files could not be followed up their parent chains; each may have %s "
                   "in it:\n",
                   unfollowed.size(), path.c_str());
  for (const Unfollowed& u : unfollowed) out += "    " + u.path + "  " + Detail(u) + "\n";
  return status;
}

}  // namespace hs::inspect
