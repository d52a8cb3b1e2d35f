#include "inspect/usage.h"

#include <algorithm>
#include <filesystem>

#include "heap/object.h"

namespace hs::inspect {
namespace {

class UsageObserver : public WalkObserver {
 public:
  UsageObserver(const DbFile& db, Usage& usage, bool pages)
      : db_(db), usage_(usage), pages_(pages) {}

  void Reached(const Walker&, Addr object, Word lw, int area) override {
    const uint64_t bytes = 4 * (uint64_t{LengthOf(lw)} + 1);
    Count& c = usage_.area[area].reachable[KindOf(lw)];
    ++c.objects;
    c.bytes += bytes;
    const uint64_t start = object - 4;
    reach_end_[area] = std::max(reach_end_[area], start + bytes);
    if (pages_) AddToPages(area, start, bytes);
  }
  void Found(const Walker&, const Problem& p) override {
    steps_ += p.steps.size();
    if (steps_ > kMaxPathSteps) {
      throw Failure(
          Format("%s: the paths of its problems hold more than %llu steps in all, too "
                 "many to give whole; check without --json lists them",
                 db_.path().c_str(), static_cast<unsigned long long>(kMaxPathSteps)));
    }
    usage_.problems.push_back(p);
  }

  // The end of the last reachable object of the area.
  uint64_t reach_end(int area) const { return reach_end_[area]; }

 private:
  void AddToPages(int area, uint64_t start, uint64_t bytes) {
    const uint64_t bottom = db_.area(area).bottom;
    const uint64_t ps = db_.page_size();
    std::vector<PageUsage>& pages = usage_.area[area].pages;
    for (uint64_t at = start, end = start + bytes; at < end;) {
      const uint64_t k = (at - bottom) / ps;
      const uint64_t page_end = std::min(end, bottom + (k + 1) * ps);
      // Objects of a damaged database may overlap: a page holds at most its own bytes.
      const uint64_t sum = uint64_t{pages[k].reachable} + (page_end - at);
      pages[k].reachable = static_cast<uint32_t>(std::min<uint64_t>(sum, ps));
      at = page_end;
    }
  }

  const DbFile& db_;
  Usage& usage_;
  bool pages_;
  uint64_t reach_end_[2] = {0, 0};
  uint64_t steps_ = 0;  // of the whole paths of the problems
};

}  // namespace

Count AreaUsage::Reachable() const {
  Count total;
  for (const Count& c : reachable) {
    total.objects += c.objects;
    total.bytes += c.bytes;
  }
  return total;
}

Count Usage::Reachable() const {
  const Count i = area[kAreaI].Reachable();
  const Count m = area[kAreaM].Reachable();
  return Count{i.objects + m.objects, i.bytes + m.bytes};
}

Usage MeasureUsage(const Chain& chain, bool pages, bool whole_paths) {
  const DbFile& db = chain.db();
  const uint64_t ps = db.page_size();
  Usage usage;
  for (int a : {kAreaI, kAreaM}) {
    AreaUsage& u = usage.area[a];
    u.used_bytes = uint64_t{db.area(a).pointer} - db.area(a).bottom;
    u.used_pages = (u.used_bytes + ps - 1) / ps;
    if (!pages) continue;
    if (u.used_pages > kMaxPagesShown) {
      throw Failure(Format("%s: its %s area has %llu pages in use, more than %llu can be shown",
                           db.path().c_str(), AreaLetter(a),
                           static_cast<unsigned long long>(u.used_pages),
                           static_cast<unsigned long long>(kMaxPagesShown)));
    }
    u.pages.resize(u.used_pages);
  }

  Walker walker(chain);
  walker.KeepWholePaths(whole_paths);
  UsageObserver observer(db, usage, pages);
  walker.Run(observer);
  usage.max_depth = walker.max_depth();

  for (int a : {kAreaI, kAreaM}) {
    AreaUsage& u = usage.area[a];
    const uint64_t bottom = db.area(a).bottom;
    const uint64_t unused_start = UnusedStart(db, a, observer.reach_end(a));
    const uint64_t reachable = u.Reachable().bytes;
    // Page by page: what lies on pages without a file page is neither garbage nor unused.
    uint64_t unused = 0, missing = 0;
    for (uint64_t k = 0; k < u.used_pages; ++k) {
      const uint64_t low = bottom + k * ps;
      const uint64_t high = std::min<uint64_t>(low + ps, db.area(a).pointer);
      const bool gone = db.entry(a, static_cast<int32_t>(k)) == NO_PAGE ||
                        db.PageMissing(a, static_cast<int32_t>(k));
      const uint64_t page_unused = high > unused_start ? high - std::max(low, unused_start) : 0;
      if (gone) {
        missing += high - low;
      } else {
        unused += page_unused;
      }
      if (!pages) continue;
      PageUsage& p = u.pages[k];
      p.bytes = static_cast<uint32_t>(high - low);
      p.missing = gone;
      if (gone) continue;
      p.unused = static_cast<uint32_t>(page_unused);
      p.reachable = std::min(p.reachable, p.bytes - p.unused);
      p.garbage = p.bytes - p.unused - p.reachable;
    }
    u.unused_bytes = unused;
    u.missing_bytes = missing;
    u.garbage_bytes = u.used_bytes - std::min(u.used_bytes, reachable + unused + missing);
  }
  return usage;
}

std::string EmptyNote(const Chain& chain, const Usage& usage) {
  if (usage.Reachable().objects != 0) return "";
  const DbFile& db = chain.db();
  const IoRecord& io = db.io();
  const Word root = db.header().root;
  // The root's value by the rules by which the walk takes it (Walker::ObjectValue).
  std::string what;
  if (root == 0) {
    what =
        "root 0, as in the initial file of a new database, such as a target that a failed "
        "run of hoardsift left behind";
  } else if (root == io.nil) {
    what = Format("root 0x%08X, nil", root);
  } else if (IsShortInteger(root)) {
    what = Format("root 0x%08X, a short integer", root);
  } else if (io.io_bottom <= root && root < io.io_top) {
    what = Format("root 0x%08X, in the I/O area", root);
  } else if (chain.InParents(root)) {
    size_t parent = 1;
    while (chain.dbs()[parent].AreaOf(root) < 0) ++parent;
    what =
        Format("root 0x%08X, in the parent database %s", root, chain.dbs()[parent].path().c_str());
  } else if (db.AreaOf(root) < 0) {
    what = Format("root 0x%08X, outside the used parts of its areas", root);
  } else if (root % 4 != 0) {
    what = Format("root 0x%08X, a code pointer", root);
  } else {
    what = Format("root 0x%08X, a malformed object", root);
  }
  return Format("%s is empty: nothing is reachable from its root (%s)", db.path().c_str(),
                what.c_str());
}

namespace {

// The parent of dbs()[child], at parent_path with header parent, created later than the
// child records: collected or rebuilt without it, and with at, lying on the addresses of
// a database below it.
Problem ParentMoved(const Chain& chain, size_t child, const std::string& parent_path,
                    const DatabaseHeader& parent, const MovedParent* at) {
  const DbFile& c = chain.dbs()[child];
  const std::string& p = parent_path;
  const std::string required = DateText(c.header().parent_created);
  const std::string actual = DateText(parent.created_date);
  std::string text =
      Format("%s requires parent %s created at %s, but it was created %sat %s,", c.path().c_str(),
             p.c_str(), required.c_str(),
             parent.created_date > c.header().parent_created ? "later, " : "", actual.c_str());
  if (at != nullptr) {
    text += Format(" and lies on the addresses of %s (0x%08llX),",
                   chain.dbs()[at->overlaps].path().c_str(),
                   static_cast<unsigned long long>(at->address));
  }
  // The folders of the databases that were made against it, for the family run, each
  // once however it is named.
  std::string family;
  std::vector<FileIdentity> folders;
  for (size_t i = 0; i <= child; ++i) {
    const std::filesystem::path up = std::filesystem::path(chain.dbs()[i].path()).parent_path();
    const std::string folder = up.empty() ? std::string(".") : up.string();
    FileIdentity id;
    if (IdentifyFile(folder, &id) &&
        std::find(folders.begin(), folders.end(), id) != folders.end()) {
      continue;
    }
    folders.push_back(id);
    family.append(" ").append(folder);
  }
  text += Format(
      " so it was collected or rebuilt without %s, whose references into it no longer lead to "
      "the objects they were made for. To open %s again, restore %s from a backup taken "
      "before that and collect it with its family: hoardsift-family %s%s",
      c.path().c_str(), chain.db().path().c_str(), p.c_str(), p.c_str(), family.c_str());
  return Problem{ProblemKind::kParentMoved, parent.header, text, "", 0};
}

}  // namespace

std::vector<Problem> FileProblems(const Chain& chain) {
  std::vector<Problem> problems;
  for (size_t child : chain.Mismatches()) {
    const DbFile& c = chain.dbs()[child];
    const DbFile& p = chain.dbs()[child + 1];
    if (p.header().created_date > c.header().parent_created) {
      problems.push_back(ParentMoved(chain, child, p.path(), p.header(), nullptr));
      continue;
    }
    const std::string required = DateText(c.header().parent_created);
    const std::string actual = DateText(p.header().created_date);
    problems.push_back(
        Problem{ProblemKind::kTimestamp, 0,
                Format("%s requires parent %s created at %s, but it was created "
                       "at %s",
                       c.path().c_str(), p.path().c_str(), required.c_str(), actual.c_str()),
                "", 0});
  }
  if (const MovedParent* moved = chain.moved()) {
    problems.push_back(
        ParentMoved(chain, chain.dbs().size() - 1, moved->path, moved->header, moved));
  }
  for (const DbFile& db : chain.dbs()) {
    for (int a : {kAreaI, kAreaM}) {
      for (int32_t k = 0; k < db.area(a).max_pages; ++k) {
        if (!db.PageMissing(a, k)) continue;
        const Word page = db.entry(a, k) & PAGE_NUMBER_MASK;
        problems.push_back(Problem{
            ProblemKind::kMissingPage, db.area(a).bottom + db.page_size() * static_cast<Word>(k),
            Format("%s: page %d of its %s area lies past the end of the file (file page %u, "
                   "offset %llu; the file has %llu bytes)",
                   db.path().c_str(), k, AreaLetter(a), page,
                   static_cast<unsigned long long>(uint64_t{db.page_size()} * page),
                   static_cast<unsigned long long>(db.file_size())),
            "", 0});
      }
    }
  }
  return problems;
}

}  // namespace hs::inspect
