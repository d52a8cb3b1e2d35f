/*
 * Carries a family run from its settings to the renamed results. RunFamily first looks for a
 * journal and, if one stands, only finishes its renames. Otherwise it finds the family, works out
 * references and places, and then either reports a dry run or collects each member into its
 * target, writes the journal and renames. g_made is shared with the message code and OnInterrupt:
 * it holds which results are unfinished and whether renames may have begun, so it has to change in
 * step with the disk.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/messages.h"
#include "base/retry.h"
#include "family/collect.h"
#include "family/family.h"
#include "family/journal.h"
#include "family/liveness.h"
#include "family/members.h"
#include "family/messages.h"
#include "family/placement.h"
#include "image/file.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/sys.h"

namespace hs::family {
namespace {

using image::Format;

// Whether a file of that name stands (not what a link there leads to); ends the run when
// it cannot be told.
bool Stands(const std::string& name) {
  struct stat st;
  // lstat also succeeds on a link whose target is gone, so such a name counts as taken.
  if (RetryOnEintr([&] { return g_sys.lstat(name.c_str(), &st); }) == 0) return true;
  if (errno != ENOENT) SystemErrorMessage("Can't continue: stat failed on %s", name.c_str());
  return false;
}

std::string Absolute(const std::string& path) {
  std::string absolute = path;
  if (!MakeAbsolute(&absolute)) {
    SystemErrorMessage("Can't continue: the current folder of %s cannot be named", path.c_str());
  }
  return absolute;
}

const char* ParentPath(const Family& f, const Member& m) {
  return m.parent < 0 ? "" : f.members[static_cast<size_t>(m.parent)].path.c_str();
}

std::string Figures(const char* label, uint64_t objects, uint64_t bytes) {
  return Format("    %-10s %10llu objects %12llu bytes\n", label,
                static_cast<unsigned long long>(objects), static_cast<unsigned long long>(bytes));
}

// The values are unsigned, so the smaller is taken from the larger: 100 now and 60 after give "40
// fewer than now", and equal sizes give "0 fewer than now".
std::string Change(uint64_t now, uint64_t after) {
  if (after <= now) {
    return Format("%llu fewer than now", static_cast<unsigned long long>(now - after));
  }
  return Format("%llu more than now", static_cast<unsigned long long>(after - now));
}

// The dry run: the family, the order, and what each member's collection would write, made
// by the collector itself in memory.
void DryRun(const Family& f, const Settings& s) {
  std::printf("The family of %s: %zu %s\n", f.members[0].path.c_str(), f.members.size(),
              f.members.size() == 1 ? "database" : "databases");
  for (const Member& m : f.members) {
    if (m.parent < 0) {
      std::printf("  generation %d  %s\n", m.generation, m.path.c_str());
    } else {
      std::printf("  generation %d  %s  (parent %s)\n", m.generation, m.path.c_str(),
                  ParentPath(f, m));
    }
  }
  std::string order;
  for (const Member& m : f.members) order += (order.empty() ? "" : ", ") + m.path;
  std::printf("Order: %s\n", order.c_str());
  std::fflush(stdout);

  Collection collection(f, s, true);
  // The order is the same as in a real run, because a member's references into those collected
  // before it are moved by their tables.
  for (size_t i = 0; i < f.members.size(); ++i) {
    const Member& m = f.members[i];
    collection.Collect(static_cast<int>(i));
    const Written& w = collection.written(static_cast<int>(i));
    const Reach& r = m.reach;
    const uint64_t reached = r.bytes[0] + r.bytes[1];
    const uint64_t now = static_cast<uint64_t>(m.status.st_size);
    std::string text = Format("%s: %llu bytes, at 0x%08X\n", m.path.c_str(),
                              static_cast<unsigned long long>(now), m.header.header);
    text += Figures("reachable", r.objects[0] + r.objects[1], reached);
    text += Format("    %-10s %10llu objects %12llu bytes reachable only through descendants\n",
                   "of them", static_cast<unsigned long long>(r.from_descendants_objects),
                   static_cast<unsigned long long>(r.from_descendants_bytes));
    // The width 31 is 10 digits, " objects " and 12 digits, which lines these bytes up with the
    // figures above.
    text += Format("    %-10s %31llu bytes\n", "garbage",
                   static_cast<unsigned long long>(r.garbage_bytes));
    text += Format("    %-10s %31llu bytes\n", "unused",
                   static_cast<unsigned long long>(r.unused_bytes));
    // The header and page tables get what the areas leave: 10 file pages with 5 in i and 3 in m
    // make 2.
    text += Format(
        "  %s %s would write %llu bytes at 0x%08X: %d pages (%d of the header and page tables, "
        "%d of the i area, %d of the m area); %s\n",
        s.c_flag ? "hoardsift-family -c" : "hoardsift-family", m.target.c_str(),
        static_cast<unsigned long long>(w.file_bytes), w.base, w.file_pages,
        w.file_pages - w.pages[0] - w.pages[1], w.pages[0], w.pages[1],
        Change(now, w.file_bytes).c_str());
    text += Figures("copies", w.objects_total(), w.bytes_total());
    text += Figures("in i", w.objects[0], w.bytes[0]);
    text += Figures("in m", w.objects[1], w.bytes[1]);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  }
  std::printf("Dry run: nothing was written.\n");
}

// Finishes the renames of the journal that a run left.
int Recover(const std::string& journal) {
  std::printf("%s: a run that did not finish left it; finishing the renames it lists\n",
              journal.c_str());
  std::fflush(stdout);
  const std::vector<Rename> renames = ReadJournal(journal);
  // Held off to the end of the run.
  AllowInterrupts(0);
  // The name is set before the flag, since Aftermath reads it as soon as replacing is true.
  g_made.journal = journal;
  g_made.replacing.store(true);
  FinishRenames(journal, renames, true);
  g_made.replacing.store(false);
  std::printf(
      "Finished: every rename of %s is done and the journal removed; nothing was "
      "collected\n",
      journal.c_str());
  return 0;
}

}  // namespace

// These globals outlive a run: a process that runs several times has to clear them, or a later
// failure would name files and members of an earlier one.
void ResetRunState() {
  g_made.files.clear();
  g_made.journal.clear();
  g_made.replacing.store(false);
  SetContext("");
}

int RunFamily(const Settings& s) {
  std::string top_file = s.dbase;
  struct stat st;
  // The journal is named after the file that links lead to, so a link and the file itself find the
  // same journal.
  if (StatRetry(s.dbase.c_str(), &st) != 0 || !FollowLinks(&top_file)) {
    SystemErrorMessage("Can't continue: stat failed on %s", s.dbase.c_str());
  }
  const std::string journal = JournalName(top_file);
  // This comes before the tests for targets: a run stopped among its renames leaves targets
  // standing, and testing those first would refuse the very run that is to finish them.
  if (Stands(journal)) return Recover(journal);
  if (Stands(top_file + "~")) {
    SystemErrorMessage("Can't continue: %s already exists", (top_file + "~").c_str());
  }

  Family family = FindFamily(s);
  for (const std::string& name : {journal + "~"}) {
    if (Stands(name)) SystemErrorMessage("Can't continue: %s already exists", name.c_str());
  }
  // Every target is tested before the first is written, so a name already taken ends the run with
  // no results to remove.
  for (const Member& m : family.members) {
    if (Stands(m.target)) {
      SystemErrorMessage("Can't continue: %s already exists", m.target.c_str());
    }
  }
  if (family.members.size() == 1) {
    Note("no database in the folders given has " + s.dbase + " in its parent chain");
  }
  FindReferences(family, s.n_flag);
  // Done before the first write, so a family that cannot be placed ends the run with nothing on
  // disk changed.
  PlaceFamily(family);
  if (s.n_flag) {
    DryRun(family, s);
    return 0;
  }

  std::vector<Rename> renames;
  // Each entry has the index of its member; the collecting loop fills in the creation time and
  // identity, known only once the result exists.
  for (const Member& m : family.members) {
    Rename r;
    // Absolute names keep the journal's renames independent of the folder in which a later run
    // starts.
    r.from = Absolute(m.target);
    r.to = Absolute(m.file);
    renames.push_back(r);
  }
  Collection collection(family, s, false);
  for (size_t i = 0; i < family.members.size(); ++i) {
    const Member& m = family.members[i];
    collection.Collect(static_cast<int>(i));
    const Written& w = collection.written(static_cast<int>(i));
    renames[i].created = w.created;
    renames[i].inode = w.id.inode;
    renames[i].id = w.id;
    std::printf("Wrote %s: %llu objects in %llu bytes at 0x%08X (%s: %lld bytes)\n",
                m.target.c_str(), static_cast<unsigned long long>(w.objects_total()),
                static_cast<unsigned long long>(w.file_bytes), w.base, m.path.c_str(),
                static_cast<long long>(m.status.st_size));
    std::fflush(stdout);
  }

  // Every result is complete and flushed: from the journal on the members are replaced,
  // and interrupts are held off to the end of the run.
  AllowInterrupts(0);
  g_made.journal = journal;
  WriteJournal(journal, renames);
  // Set only after WriteJournal returns: a failure while the journal is being written is still
  // reported as databases unchanged with results to remove, a later one as a journal to finish.
  g_made.replacing.store(true);
  FinishRenames(journal, renames, false);
  g_made.replacing.store(false);
  // The results now bear the members' names, so none is left to remove under its target name.
  g_made.files.clear();
  // The top is named by its path and left out of the count: a family of 2 prints "1 database", a
  // family of 1 "0 databases".
  std::printf("Collected %s and %zu %s of its family\n", s.dbase.c_str(), family.members.size() - 1,
              family.members.size() == 2 ? "database" : "databases");
  return 0;
}

void OnInterrupt(int /*signal*/) {
  SetInterrupted();
  std::string left;
  // Once renames are under way the journal needs the results that remain, so none is removed.
  if (!g_made.replacing.load()) {
    std::vector<std::pair<std::string, FileIdentity>> kept;
    for (const auto& [name, id] : g_made.files) {
      // A result is removed only if NameState gives 1 for its name and recorded identity; one that
      // stays is named in the message.
      if (NameState(name.c_str(), id) == 1 && g_sys.remove(name.c_str()) == 0) continue;
      left += (left.empty() ? "" : ", ") + name;
      kept.emplace_back(name, id);
    }
    // With only the kept names in the list, the aftermath line does not ask for the removal of
    // files already gone.
    g_made.files = kept;
  }
  if (!left.empty())
    FatalMessage("Interrupted. Quitting. Warning: unable to remove %s", left.c_str());
  FatalMessage("Interrupted. Quitting.");
}

}  // namespace hs::family
