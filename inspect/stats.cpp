// stats: what a collection would gain, without writing anything: the objects and bytes of
// each area by kind, reachable against garbage, and the result of the collection with and
// without the sharing pass, made by the collector itself in memory.
#include "inspect/commands.h"
#include "inspect/json.h"
#include "inspect/project.h"
#include "inspect/usage.h"

namespace hs::inspect {
namespace {

const char* const kKindNames[kKinds] = {"plain", "raw", "code", "stack"};

// A line of figures, its label indented by indent and the columns aligned.
std::string Line(const char* label, const Count& c, int indent = 2) {
  return Format("%*s%-*s %10llu objects %12llu bytes\n", indent, "", 12 - indent, label,
                static_cast<unsigned long long>(c.objects),
                static_cast<unsigned long long>(c.bytes));
}

std::string BytesLine(const char* label, uint64_t bytes) {
  return Format("  %-10s %31llu bytes\n", label, static_cast<unsigned long long>(bytes));
}

std::string Change(uint64_t now, uint64_t after) {
  if (after <= now) {
    return Format("%llu fewer than now", static_cast<unsigned long long>(now - after));
  }
  return Format("%llu more than now", static_cast<unsigned long long>(after - now));
}

std::string ProjectionText(const char* command, const std::string& path, const Projection& p,
                           uint64_t now) {
  return Format(
             "%s %s would write %llu bytes: %d pages (%d of the header and page tables, %d "
             "of the i area, %d of the m area); %s\n",
             command, path.c_str(), static_cast<unsigned long long>(p.file_bytes), p.file_pages,
             p.file_pages - p.pages[kAreaI] - p.pages[kAreaM], p.pages[kAreaI], p.pages[kAreaM],
             Change(now, p.file_bytes).c_str()) +
         Line("copies", Count{p.objects_total(), p.bytes_total()}) +
         Line("in i", Count{p.objects[kAreaI], p.bytes[kAreaI]}) +
         Line("in m", Count{p.objects[kAreaM], p.bytes[kAreaM]});
}

void CountJson(JsonWriter& j, const char* key, const Count& c) {
  j.Key(key);
  j.BeginObject();
  j.Field("objects", c.objects);
  j.Field("bytes", c.bytes);
  j.EndObject();
}

void ProjectionJson(JsonWriter& j, const Projection& p, uint64_t now) {
  j.BeginObject();
  j.Field("file_bytes", p.file_bytes);
  j.Field("file_pages", p.file_pages);
  j.Field("i_pages", p.pages[kAreaI]);
  j.Field("m_pages", p.pages[kAreaM]);
  j.Field("bytes_saved", static_cast<int64_t>(now) - static_cast<int64_t>(p.file_bytes));
  j.Field("base", p.base);
  CountJson(j, "copies", Count{p.objects_total(), p.bytes_total()});
  CountJson(j, "i_copies", Count{p.objects[kAreaI], p.bytes[kAreaI]});
  CountJson(j, "m_copies", Count{p.objects[kAreaM], p.bytes[kAreaM]});
}

}  // namespace

int StatsCommand(const Options& o, std::string& out) {
  const Chain chain = Chain::Read(o.args[0]);
  const DbFile& db = chain.db();
  const std::string& path = db.path();
  std::vector<Problem> problems = FileProblems(chain);
  const Usage usage = MeasureUsage(chain, false);
  problems.insert(problems.end(), usage.problems.begin(), usage.problems.end());
  if (!problems.empty()) {
    throw Failure(
        Format("%s has %llu problems, so a collection would not be sound (the first: "
               "%s); hoardsift-inspect check lists them",
               path.c_str(), static_cast<unsigned long long>(problems.size()),
               problems.front().message.c_str()));
  }

  Projection plain, shared;
  {
    LibraryContext context("the collection of " + path + " would fail: ");
    plain = ProjectCollection(path, false);
  }
  {
    LibraryContext context("the collection of " + path + " with -c would fail: ");
    shared = ProjectCollection(path, true);
  }
  const Count merged{plain.objects_total() - shared.objects_total(),
                     plain.bytes_total() - shared.bytes_total()};
  const Count reachable = usage.Reachable();
  uint64_t garbage = 0, unused = 0;
  for (const AreaUsage& u : usage.area) {
    garbage += u.garbage_bytes;
    unused += u.unused_bytes;
  }
  const uint64_t now = db.file_size();

  if (o.json) {
    JsonWriter j;
    j.BeginObject();
    j.Field("database", path);
    j.Field("file_bytes", now);
    j.Field("page_size", db.page_size());
    j.Key("areas");
    j.BeginObject();
    for (int a : {kAreaI, kAreaM}) {
      const AreaUsage& u = usage.area[a];
      j.Key(AreaLetter(a));
      j.BeginObject();
      j.Field("pages", u.used_pages);
      j.Field("bytes", u.used_bytes);
      CountJson(j, "reachable", u.Reachable());
      j.Key("kinds");
      j.BeginObject();
      for (int k = 0; k < kKinds; ++k) CountJson(j, kKindNames[k], u.reachable[k]);
      j.EndObject();
      j.Field("garbage_bytes", u.garbage_bytes);
      j.Field("unused_bytes", u.unused_bytes);
      j.Field("no_file_page_bytes", u.missing_bytes);
      j.EndObject();
    }
    j.EndObject();
    CountJson(j, "reachable", reachable);
    j.Field("garbage_bytes", garbage);
    j.Field("unused_bytes", unused);
    j.Field("deepest_chain", usage.max_depth);
    j.Key("collection");
    ProjectionJson(j, plain, now);
    j.EndObject();
    j.Key("collection_shared");
    ProjectionJson(j, shared, now);
    CountJson(j, "merged", merged);
    j.EndObject();
    j.EndObject();
    out += j.Text();
    return 0;
  }

  out += Format("%s: %llu bytes, pages of %u bytes\n", path.c_str(),
                static_cast<unsigned long long>(now), db.page_size());
  for (int a : {kAreaI, kAreaM}) {
    const AreaUsage& u = usage.area[a];
    out +=
        Format("%s area: %llu %s in use, %llu bytes\n", AreaLetter(a),
               static_cast<unsigned long long>(u.used_pages), u.used_pages == 1 ? "page" : "pages",
               static_cast<unsigned long long>(u.used_bytes));
    out += Line("reachable", u.Reachable());
    for (int k = 0; k < kKinds; ++k) out += Line(kKindNames[k], u.reachable[k], 4);
    out += BytesLine("garbage", u.garbage_bytes);
    out += BytesLine("unused", u.unused_bytes);
    if (u.missing_bytes != 0) out += BytesLine("no page", u.missing_bytes);
  }
  out += "both areas:\n";
  out += Line("reachable", reachable);
  out += BytesLine("garbage", garbage);
  out += Format("deepest chain of references from the root: %llu objects\n\n",
                static_cast<unsigned long long>(usage.max_depth));
  out += ProjectionText("hoardsift", path, plain, now);
  out += ProjectionText("hoardsift -c", path, shared, now);
  out += Line("merged", merged);
  return 0;
}

}  // namespace hs::inspect
