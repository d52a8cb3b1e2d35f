#include "family/collect.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/messages.h"
#include "collector/copy.h"
#include "family/messages.h"
#include "heap/rules.h"
#include "image/file.h"
#include "platform/interrupt.h"
#include "platform/sys.h"
#include "sharing/sharing.h"
#include "store/store.h"

namespace hs::family {

MadeFiles g_made;

namespace {

std::string ParentName(const DatabaseHeader& h) {
  return std::string(h.parent, strnlen(h.parent, sizeof h.parent));
}

// Whether the database opened is the one that the run read before: the persistent fields
// that its plan rests on.
bool SameDatabase(const DatabaseHeader& now, const DatabaseHeader& read) {
  return now.header == read.header && now.root == read.root &&
         now.created_date == read.created_date && now.parent_created == read.parent_created &&
         now.i_area.bottom == read.i_area.bottom && now.i_area.pointer == read.i_area.pointer &&
         now.m_area.bottom == read.m_area.bottom && now.m_area.pointer == read.m_area.pointer &&
         std::memcmp(now.parent, read.parent, sizeof now.parent) == 0;
}

}  // namespace

Collection::Collection(const Family& family, const Settings& settings, bool in_memory)
    : family_(family),
      settings_(settings),
      in_memory_(in_memory),
      tables_(family.members.size()),
      written_(family.members.size()) {}

void Collection::Collect(int m) {
  const Member& member = family_.members[static_cast<size_t>(m)];
  const char* target_name = member.target.c_str();
  SetContext(member.path);
  if (member.parent < 0) {
    Progress("== %s (generation 1)\n", member.path.c_str());
  } else {
    Progress("== %s (generation %d, parent %s)\n", member.path.c_str(), member.generation,
             family_.members[static_cast<size_t>(member.parent)].path.c_str());
  }
  std::fflush(stdout);

  DatabaseHeader* source = OpenMappedDatabaseAlone(member.file.c_str(), OPEN_GC_SOURCE);
  if (!SameDatabase(*source, member.header)) {
    FatalMessage("%s changed while the run was reading it", member.path.c_str());
  }
  if (settings_.v_flag) PrintHeader(source);

  // Objects of the member ancestors move to their copies; those of the top's ancestors stay.
  Moves moves;
  for (int a : AncestorsOf(family_, m)) {
    moves.Add(family_.members[static_cast<size_t>(a)].Ranges(), &tables_[static_cast<size_t>(a)]);
  }
  std::vector<AddressRange> outside;
  for (const Outside& o : family_.outside) {
    outside.push_back(AddressRange{o.header.i_area.bottom, o.header.i_area.pointer});
    outside.push_back(AddressRange{o.header.m_area.bottom, o.header.m_area.pointer});
  }
  const HeapRules rules(IoArea::Of(source->io), SourceRanges::From(source->space),
                        ParentRanges(std::move(outside)), &moves);

  Written& w = written_[static_cast<size_t>(m)];
  SpaceDescriptor layout;
  SpaceAt(family_.bases[static_cast<size_t>(m)], &layout);
  // The result records the member's parent by the name the member records, under which
  // the parent's result will stand, and the creation time of that result.
  const std::string parent_path = ParentName(member.header);
  const int32_t parent_created = member.parent < 0
                                     ? member.header.parent_created
                                     : written_[static_cast<size_t>(member.parent)].created;

  File file = -1;
  struct stat created {};
  if (!in_memory_) {
    // Created and noted while interrupts are held off, so that an interrupt removes every
    // file the run made.
    AllowInterrupts(0);
    file = CreateDatabaseFor(target_name, parent_path.c_str(), parent_created, &layout);
    if (file < 0) FatalMessage("Unable to create %s", target_name);
    if (!IdentifyOpenFile(file, &created, &w.id)) {
      SystemErrorMessage("Can't continue: stat failed on %s", target_name);
    }
    g_made.files.emplace_back(member.target, w.id);
    AllowInterrupts(1);
  }

  const std::vector<Reference>& refs = member.references;
  const auto each_root = [&](RootOp op, FunctionRef<void(size_t, Word)> result) {
    for (size_t i = 0; i < refs.size(); ++i) {
      result(i, op(refs[i].value, refs[i].code ? Role::kSavedPc : Role::kWord));
    }
  };
  MergedObjects merged;
  if (settings_.c_flag) {
    merged = SharingPass(
        [&](RootOp op) {
          op(GetRoot(source), Role::kWord);
          each_root(op, [](size_t, Word) {});
        },
        rules, settings_.s_flag, settings_.v_flag);
  }

  DatabaseHeader* target =
      in_memory_ ? MemoryDatabase(&layout, parent_path.c_str(), parent_created)
                 : OpenMappedDatabaseOn(target_name, file, OPEN_GC_TARGET | OPEN_WRITE);
  // The result must not share the old database's creation time: a child of the old one
  // must not open against it unnoticed.
  if (target->created_date == member.header.created_date) ++target->created_date;
  w.created = target->created_date;
  SpaceDescriptor to_space;
  MakeToSpace(&to_space, target);
  TargetAllocation alloc;
  // The i area's pages go to the file as the copy is done with them.
  std::optional<WriteBehind> behind;
  if (!in_memory_) behind.emplace(target);
  MovedTable& table = tables_[static_cast<size_t>(m)];
  CopyGC(
      [&](RootOp op) {
        SetRoot(target, op(GetRoot(source), Role::kWord));
        each_root(op, [&](size_t i, Word now) { table.Add(refs[i].value, now); });
      },
      rules, GetIoRecord(target), target,
      [&](DatabaseHeader* t, int32_t n) {
        w.Count(1, n);
        return alloc.AllocMutable(t, n);
      },
      [&](DatabaseHeader* t, int32_t n) {
        w.Count(0, n);
        return alloc.AllocImmutable(t, n);
      },
      &to_space, &merged, behind ? &*behind : nullptr);
  table.Seal();

  w.Measure(target);

  if (in_memory_) {
    ReleaseDatabase(target);
  } else {
    CommitMappedDatabase(target, &*behind);
    if (!SyncFolder(member.target)) {
      SystemErrorMessage("Unable to flush the folder of %s", target_name);
    }
    // The result carries the old file's owner, group and mode before it takes its name.
    const OwnerLeft left = RestoreOwner(file, created, member.status.st_uid, member.status.st_gid);
    if (left.owner) {
      Note(image::Format("couldn't reset file owner for %s (was %u, now %u)", target_name,
                         static_cast<unsigned>(member.status.st_uid),
                         static_cast<unsigned>(created.st_uid)));
    }
    if (left.group) {
      Note(image::Format("couldn't reset file group for %s (was %u, now %u)", target_name,
                         static_cast<unsigned>(member.status.st_gid),
                         static_cast<unsigned>(created.st_gid)));
    }
    if (g_sys.fchmod(file, member.status.st_mode) != 0) {
      SystemErrorMessage("Unable to reset file permissions for %s", target_name);
    }
    if (settings_.v_flag) {
      DatabaseHeader* result = OpenMappedDatabaseOn(target_name, file, OPEN_GC_TARGET | OPEN_WRITE);
      PrintHeader(result);
      ReleaseDatabase(result);
    }
    CloseFile(file, target_name, "(closing the collected database)");
  }
  ReleaseDatabase(source);
  SetContext("");
}

}  // namespace hs::family
